/* fetch.h - the page fetch: splitting a reference URL into host, port and path, and one
 * HTTP/1.0 GET (optionally through a proxy with Basic authorization) handing back the raw
 * answer. */
#ifndef ALERT_NET_FETCH_H
#define ALERT_NET_FETCH_H

#ifdef __cplusplus
extern "C" {
#endif

/* Seconds every fetch waits at each step. */
#define FETCH_TIMEOUT 60

/* Splits url: the host follows the first "://" after the first "http" (any case) up to the
 * next "/", cut at ":"; the port is 443 for a url beginning "https", else 80, or the number
 * after a ":" of the host part; the path runs from the first "/" after the host to the end
 * (query included; "" when there is none). 1 with *host and *path new heap strings; 0 with
 * both null (nothing to free) for an absent argument, no "http"/"://", or a url too short
 * for its host. */
int urlSplit(const char *url, char **host, int *port, char **path);

/* Sends "GET http://host:port/path HTTP/1.0" with "Proxy-Connection: Keep-Alive" and
 * "Pragma: No-Cache" (and "Proxy-Authorization: Basic" when user and password are both
 * non-empty) to the proxy when proxyHost is non-empty, else to the host; on proxyPort when not
 * 0, else port; waiting FETCH_TIMEOUT seconds per step. 1 with *answer a new NUL-terminated
 * buffer of the raw answer (head and body; 20 spare bytes) and *length its byte count; 0
 * (outputs untouched) for an absent host, path or answer reference, a host or path holding
 * blanks or control bytes (nothing is sent), or a failed or empty exchange. */
int httpGetPage(const char *host, int port, const char *path, char **answer, int *length,
                const char *proxyHost, int proxyPort, const char *user, const char *password);
/* As httpGetPage with the per-step time-out in seconds. */
int httpGetPageTimeout(const char *host, int port, const char *path, char **answer, int *length,
                       const char *proxyHost, int proxyPort, const char *user, const char *password,
                       int timeout);

#ifdef __cplusplus
}
#endif

#endif
