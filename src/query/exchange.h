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
/* Bytes of an answer's head (status line and headers) beyond which the answer is refused. */
#define QUERY_MAX_HEAD 65536

/* One search server as a caller configures it; texts are borrowed from the caller. An
 * execution on it reads the record and never writes into it. */
typedef struct QueryServer {
    const char *host;
    int32_t port;
    int32_t timeoutMs;   /* per attempt, connect to last byte, counted in whole seconds, one at
                            least */
    int32_t retries;     /* attempts, one at least */
    const char *proxyHost; /* null or empty: no proxy; the two special names: system library */
    int32_t proxyPort;
    const char *proxyUser;
    const char *proxyPassword;
    int32_t encrypt;     /* commands go encrypted (Block TEA) and answers are decrypted */
    uint32_t keyWords[4]; /* the key; it ends at the first 0 word */
    int32_t cacheSize;   /* answers kept on the cache holder; 0: no cache */
    int32_t maxAnswer;   /* bytes of a whole answer, head included; 0: no bound */
    int32_t recordsApart; /* the answer is parsed as queryParseAnswerRecords parses it */
} QueryServer;

/* Why an execution got no usable answer, from the lowest layer that knew. */
enum QueryCauseKind {
    QUERY_CAUSE_NONE = 0,
    QUERY_CAUSE_REFUSED,       /* nobody listens at the address */
    QUERY_CAUSE_TIMEOUT,       /* no answer within the time-out */
    QUERY_CAUSE_RESET,         /* the peer reset the connection */
    QUERY_CAUSE_NOT_XML,       /* an answer came, but it is not XML */
    QUERY_CAUSE_UNRESOLVED,    /* the host name has no address */
    QUERY_CAUSE_EMPTY,         /* the peer closed without answering */
    QUERY_CAUSE_SOCKET,        /* another socket error (socketError) */
    QUERY_CAUSE_HTTP_STATUS,   /* an XML answer came with an HTTP status of 300 or more */
    QUERY_CAUSE_TOO_LARGE,     /* the answer passed the server's maxAnswer (bytes) */
    QUERY_CAUSE_HEAD_TOO_LARGE /* the answer's head passed QUERY_MAX_HEAD (bytes) */
};

typedef struct QueryCause {
    int32_t kind;        /* QueryCauseKind */
    int32_t socketError; /* the socket layer's code (NET_* or errno value), 0 when none */
    int32_t httpStatus;  /* status of the last answer, 0 when none came */
    int32_t seconds;     /* the time-out of an attempt */
    int32_t bytes;       /* the bound an answer passed, for the two size causes */
} QueryCause;

/* The cause as one short phrase ("connection refused", "no answer within 2 s", "answer not
 * XML (HTTP status 500)", "answer larger than 1024 bytes", ...), a new heap string; "" for no
 * cause; null on no memory. */
char *queryCauseText(const QueryCause *cause);

/* Sends command to server and parses the answer into *answer, which must be null. The answer
 * cache, when server->cacheSize is above 0, lives on cacheHolder (a CONNECTION; none without
 * it). Results as queryExecute. *cause (when not null) is cleared, then says why an execution
 * that returns -1 after sending, or -9, got no usable answer, or, for a result of 0, that the
 * answer came with an HTTP status of 300 or more (an error page of the server or of a proxy);
 * it holds the last HTTP status in every case. */
int32_t queryExecuteServer(const QueryServer *server, QueryObject *cacheHolder,
                           QueryObject *command, QueryObject **answer, QueryCause *cause);

/* Sends command over connection and parses the answer into *answer, which must be null.
 * Writes back into the connection: "NQIO RETRIES" (when at least 1), "NQIO TIMEOUT" (at least
 * 1000 unless negative; an absent one becomes "1000"), the proxy fields, and the answer cache
 * (created on first need when "NQIO CACHE SIZE" is above 0). A multipart command gets
 * "NQIO METHOD" set to "true". Up to "NQIO RETRIES" attempts (5 when absent, at least 1), each
 * a new connection with a time-out of "NQIO TIMEOUT" / 1000 seconds (60 when that is below 1).
 * 0 with the answer tree (possibly an error answer, or the client's own error answer when an
 * encrypted answer cannot be decrypted); -9 with the unparsable-answer tree; -1 with *answer
 * unchanged for bad arguments, a missing host, port or command, a failed encryption, an
 * unsupported encryption type, and when no attempt got an answer; -3 when no tree could be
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
