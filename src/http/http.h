/* http.h - the HTTP request engine: an HttpRequest record filled by setters, sent over one TCP
 * connection (or through the system HTTP library for the two special proxy names), and the
 * answer split into status, head and body. */
#ifndef ALERT_CLIENT_HTTP_H
#define ALERT_CLIENT_HTTP_H

#ifdef __cplusplus
extern "C" {
#endif

/* Engine results. */
#define HTTP_OK 0
#define HTTP_ERR_CREATE (-1)   /* the record cannot be allocated */
#define HTTP_ERR_EXCHANGE (-2) /* the exchange failed */
#define HTTP_ERR_ARGUMENT (-3) /* absent or empty argument; no server host, port or path */
#define HTTP_OUT_OF_MEMORY (-5) /* out of memory while formatting */
#define HTTP_ERR_TOO_LARGE (-6) /* the answer passed the limit of httpSetBounds */

#define HTTP_HOST_MAX 511
#define HTTP_WORD_MAX 255
#define HTTP_DEFAULT_TIMEOUT 60

/* Proxy host names that route the request through the system HTTP library. */
#define HTTP_AUTOPROXY "QUILN_AUTOPROXY"
#define HTTP_CERNPROXY "QUILN_CERNPROXY"

typedef struct HttpRequest {
    char serverHost[HTTP_HOST_MAX + 1];
    int serverPort;
    char proxyHost[HTTP_HOST_MAX + 1]; /* "" = no proxy */
    int proxyPort;
    char *proxyUser;                 /* heap string or null */
    char *proxyPassword;             /* heap string or null */
    char method[HTTP_WORD_MAX + 1];  /* "GET" */
    char version[HTTP_WORD_MAX + 1]; /* "HTTP/1.0" */
    char *path;                      /* the request target */
    char *body;
    char *contentType;
    int systemLibrary; /* set by httpSetProxy for the special proxy names */
    int timeout;       /* seconds, 60 */
    int failure;       /* socket error code of the last failed exchange (NET_*), else 0 */
    int totalSeconds;  /* the whole exchange, however the server trickles; 0: no bound */
    int maxAnswer;     /* bytes of the whole answer; 0: no bound */
} HttpRequest;

/* New record with the defaults in *request: 0, or -1 (and null) when it cannot be allocated
 * or request is null. */
int httpRequestCreate(HttpRequest **request);
/* Releases the record and its texts; *request becomes null. Null holders are accepted. */
void httpRequestFree(HttpRequest **request);

/* Each setter returns 0, or -3 (record unchanged) for a null record or an absent or empty
 * text. Host texts are cut to 511 characters, method and version to 255. */
int httpSetServer(HttpRequest *request, const char *host, int port);
/* Copies user and password when non-empty (else clears them). Sets the system-library flag
 * when host is "QUILN_AUTOPROXY" (any case) or begins with "QUILN_CERNPROXY" (any case). */
int httpSetProxy(HttpRequest *request, const char *host, int port, const char *user,
                 const char *password);
/* -3 unless seconds >= 1. */
int httpSetTimeout(HttpRequest *request, int seconds);
/* Bounds the whole exchange to totalSeconds and the answer (head and body) to maxAnswer bytes;
 * 0 leaves either unbounded. The system-library path keeps them too (its answer then fails as
 * an exchange). -3 for a null record or a negative bound. */
int httpSetBounds(HttpRequest *request, int totalSeconds, int maxAnswer);
int httpSetMethod(HttpRequest *request, const char *method);
int httpSetVersion(HttpRequest *request, const char *version);
/* A leading "GET " is dropped and the text is cut before the first " HTTP/1.". */
int httpSetPath(HttpRequest *request, const char *path);
int httpSetBody(HttpRequest *request, const char *body);
int httpSetContentType(HttpRequest *request, const char *contentType);

/* Sends the request and waits for the whole answer (until the peer closes or is silent for
 * the time-out). On 0: *head (everything before the body, the blank line included; "" for an
 * all-body answer) and *body (NUL-terminated, 20 spare zero bytes) are new heap strings,
 * *bodyLength the body's byte count and *status the number after "HTTP/x.x " (0 without a
 * status line). Any status counts as success; an empty answer gives 0 with an empty body.
 * -3 for a record without server host, port or path (or a null output); -2 when the exchange
 * failed or passed its total bound, with the socket layer's cause in request->failure (0 when
 * it gave none); -6 when the answer passed its size bound (reading stops there); -5 when the
 * answer cannot be copied. On failure *head and *body are null. An
 * HTTP/1.1 request also carries "Connection: close". */
int httpRequestSend(HttpRequest *request, int *status, char **head, char **body, int *bodyLength);

/* Splits a raw answer as httpRequestSend does (exposed for the system-library path and
 * tests). 0, or -5 on no memory (outputs then null). */
int httpSplitAnswer(const char *answer, int length, int *status, char **head, char **body,
                    int *bodyLength);

#ifdef __cplusplus
}
#endif

#endif
