/* http_internal.h - what the request engine's files share: the system-library path.
 * Not part of the public interface. */
#ifndef ALERT_CLIENT_HTTP_INTERNAL_H
#define ALERT_CLIENT_HTTP_INTERNAL_H

#include "client/http.h"

/* Sends request through the system HTTP library (libcurl). 0 with *answer a new heap buffer
 * (raw response head with its line ends, then the body; NUL-terminated) and *length its byte
 * count; -2 on any failure (outputs null and 0). */
int httpSystemExchange(const HttpRequest *request, char **answer, int *length);

#endif
