/* exchange.h - one execution of a COMMAND on a CONNECTION: the two encodings of a command's
 * parameters, one HTTP attempt through the request engine, and queryExecute with its retries,
 * time-outs, optional encryption and optional answer cache. */
#ifndef ALERT_CLIENT_EXCHANGE_H
#define ALERT_CLIENT_EXCHANGE_H

#include <stdint.h>

#include "query/query.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Attempts of an execution when the connection has no "NQIO RETRIES". */
#define QUERY_DEFAULT_RETRIES 5
/* Smallest time-out, in milliseconds, that an execution writes back into the connection. */
#define QUERY_MIN_TIMEOUT_MS 1000

/* Sends command over connection and parses the answer into *answer, which must be null.
 * Writes back into the connection: "NQIO RETRIES" (when at least 1), "NQIO TIMEOUT" (at least
 * 1000 unless negative; an absent one becomes "1000"), the proxy fields, and the answer cache
 * (created on first need when "NQIO CACHE SIZE" is above 0). A multipart command gets
 * "NQIO METHOD" set to "true". Up to "NQIO RETRIES" attempts (5 when absent, at least 1), each
 * a new connection with a time-out of "NQIO TIMEOUT" / 1000 seconds (60 when that is below 1).
 * 0 with the answer tree (possibly an error answer, or the client's own error answer when an
 * encrypted answer cannot be decrypted); -9 with the unparsable-answer tree; -1 with *answer
 * unchanged for bad arguments, a missing host, port or command, a failed encryption, an
 * unsupported encryption type, or no answer after every attempt; -3 when no tree could be
 * built at all. */
int32_t queryExecute(QueryObject *connection, QueryObject *command, QueryObject **answer);

/* The command's parameters as "&name=value" pairs in list order, names and values
 * URL-escaped. Entries with an empty name or value are skipped, and so are "NQIO COMMAND",
 * "NQIO METHOD", "NQIO DONTCACHE" and "NQIO MULTIPART" (any letter case). "NQIO IDXDATA"
 * appends its value as it is and ends the walk. A new heap string, "" when nothing is
 * encoded or the command is null; null when memory runs out (no partial text is given). */
char *queryEncodeParams(const QueryObject *command);

/* The command's parameters as a multipart/form-data body with the boundary of 39 "-" and the
 * current time in seconds, closed by "--boundary--\r\n". Entries with an empty name or value
 * are skipped, and so are "NQIO COMMAND", "NQIO METHOD" and "NQIO MULTIPART"; names and
 * values are not escaped. A new heap string; null when memory runs out (no partial text is
 * given). */
char *queryEncodeMultipart(const QueryObject *command);

/* One attempt: builds the request for the HTTP request engine (POST when method is 1, with
 * "HTTP/1.1", the content type and the parameters as body; GET with the parameters after the
 * command path) and sends it. timeoutSeconds below 1 keeps the engine's 60 seconds; the proxy
 * is used when proxyPort is above 0 and proxyHost non-empty. The answer body as a new heap
 * string, or null when an argument is missing (host, command path, parameter text, port not
 * above 0), the exchange failed or the body is empty. The HTTP status is not examined. */
char *querySendOnce(const char *host, int32_t port, const char *commandPath, const char *paramText,
                    int32_t method, int32_t multipart, int32_t timeoutSeconds, int32_t proxyPort,
                    const char *proxyHost, const char *proxyUser, const char *proxyPassword);

#ifdef __cplusplus
}
#endif

#endif
