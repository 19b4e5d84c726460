/* exchange_internal.h - what the exchange's files share with each other and with their tests:
 * a look at each request just before it is sent. Not part of the public interface. */
#ifndef ALERT_CLIENT_EXCHANGE_INTERNAL_H
#define ALERT_CLIENT_EXCHANGE_INTERNAL_H

#include "http/http.h"

#include <stdint.h>

/* When set, called with every request querySendOnce is about to send (tests read the
 * time-out and proxy the attempt carries). Set it only while no execution runs. */
#ifdef __cplusplus
extern "C" {
#endif
extern void (*querySendObserver)(const HttpRequest *request);

struct QueryServer;
struct QueryCause;
/* One attempt of querySendOnce on a server record; when the attempt gets no answer body,
 * *cause (when not null) says why; on an answer it holds the HTTP status. */
char *querySendAttempt(const struct QueryServer *server, const char *commandPath,
                       const char *paramText, int32_t method, int32_t multipart,
                       struct QueryCause *cause);
#ifdef __cplusplus
}
#endif

#endif
