/* net.h - the socket layer: non-blocking IPv4 TCP with time-outs in whole seconds, whole-buffer
 * sends (optionally rate limited), whole-answer receives, and three complete request/answer
 * exchanges. Error codes are the Windows Sockets numbers the rest of the system speaks. */
#ifndef ALERT_NET_NET_H
#define ALERT_NET_NET_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Results that must be looked at (usable from C and C++). */
#define NET_NODISCARD __attribute__((warn_unused_result))

/* A socket handle is the descriptor; this is the invalid one. */
#define NET_INVALID_SOCKET (-1)

/* Option bits of netOpenSocket. */
#define NET_OPT_NONBLOCKING 1
#define NET_OPT_KEEPALIVE 2
#define NET_OPT_NOLINGER 4 /* clear: linger on for 30 seconds */
#define NET_OPT_REUSEADDR 8
#define NET_OPT_DEBUG 16
/* What every caller in the system passes: non-blocking, keep-alive, reuse, linger 30 s. */
#define NET_OPT_DEFAULT 11

/* Size of every socket's receive buffer. */
#define NET_RECEIVE_BUFFER 6193

/* The socket error codes the layer reports (errno values are mapped onto them). */
#define NET_EINTR 10004
#define NET_EFAULT 10014
#define NET_EINVAL 10022
#define NET_EMFILE 10024
#define NET_EWOULDBLOCK 10035
#define NET_EINPROGRESS_BLOCKING 10036
#define NET_ENOTSOCK 10038
#define NET_EMSGSIZE 10040
#define NET_EOPNOTSUPP 10045
#define NET_EADDRINUSE 10048
#define NET_ENETDOWN 10050
#define NET_ENETRESET 10052
#define NET_ECONNABORTED 10053
#define NET_ECONNRESET 10054
#define NET_ENOBUFS 10055
#define NET_EISCONN 10056
#define NET_ENOTCONN 10057
#define NET_ESHUTDOWN 10058
#define NET_ETIMEDOUT 10060
#define NET_NOTINITIALISED 10093
#define NET_HOST_NOT_FOUND 11001 /* the name has no IPv4 address */

/* Called after every pass of a receive, with the answer so far (NUL-terminated). */
typedef void (*NetProgressCallback)(void *context, const char *buffer, int length);

/* Creates the process-wide resolver lock; call once before anything else. 0 (never fails on
 * this platform; -1 is kept for a socket library that does not start). */
int netStartup(void);
/* Ends what netStartup began. 0, or -1 on a cleanup error. */
int netShutdown(void);

/* New IPv4 TCP socket with a 6193-byte receive buffer and the given NET_OPT_* bits applied
 * (failures of the options are ignored). 0 with *handle set; -1 with *handle -1 when no socket
 * can be created or handle is null. */
NET_NODISCARD int netOpenSocket(int options, int *handle);

/* Sends small writes at once instead of holding them for the acknowledgement of earlier ones
 * (TCP_NODELAY): for commands pipelined behind a message's text. 0, or -1 on an error. */
int netSetNoDelay(int handle);

/* Trims blanks, tabs, CR and LF from both ends of host IN PLACE, resolves it (a dotted IPv4
 * address without look-up; names under the resolver lock, first IPv4 address) and starts a
 * connect. 0 when the connection is established or under way (a failure then shows at the
 * first wait of a send or receive); -1 for a failed look-up (last error NET_HOST_NOT_FOUND),
 * handle -1 or a connect error. */
NET_NODISCARD int netConnect(int handle, char *host, unsigned short port);

/* Sends all length bytes in pieces of at most 4096, waiting (poll) up to timeout seconds for
 * each and giving up after timeout + 1 seconds without progress. rateLimit in bits per second
 * (0 or less: none). 0 when every byte went out; else -1 (time-out, wait failure) or the
 * socket error code of the failed send (for example NET_ECONNRESET). The cause stays the
 * thread's last error: NET_ETIMEDOUT for a time-out, the socket's error for a failed connect
 * (ECONNREFUSED passes through). Never raises SIGPIPE. */
NET_NODISCARD int netSendAll(int handle, int timeout, const char *data, int length, int rateLimit);

/* Sends count bytes of file from its current position in chunks of chunkSize (or rateLimit/8
 * when larger) with netSendAll, pacing to rateLimit bits per second. 0; -1 on a short read or
 * no memory; otherwise the failed netSendAll's result. */
NET_NODISCARD int netSendFile(int handle, int timeout, FILE *file, int count, int chunkSize,
                              int rateLimit);

/* Reads until the peer closes, falls silent for timeout seconds, or fails. *buffer is a new
 * NUL-terminated heap buffer (NUL not counted in *length) handed back in every case except no
 * memory (then null and 0). 0 when at least one read completed without error (so a peer that
 * closes at once gives 0 with length 0); -1 otherwise. A read error is kept as the thread's
 * last error (netLastError), a time-out as NET_ETIMEDOUT. */
NET_NODISCARD int netReceiveAll(int handle, int timeout, char **buffer, int *length);
/* As netReceiveAll; also ends once *length reaches limit (when limit > 0), with 0 and the
 * answer cut at the limit (no read asks for more than it leaves), and calls progress (when
 * set) after every pass, with or without new data. */
NET_NODISCARD int netReceiveWithProgress(int handle, int timeout, char **buffer, int *length,
                                         int limit, NetProgressCallback progress, void *context);

/* Shuts down sending and closes. 0 (also for -1, which is left alone), or -1 if close failed;
 * *handle becomes -1 in every case. */
int netClose(int *handle);

/* The calling thread's last socket error code; the stored code is reset to 0. */
int netLastError(void);
void netSetLastError(int code);
/* The socket error code for an errno value (unknown values pass through unchanged). */
int netErrorFromErrno(int error);
/* New heap string with the text of a socket error code ("Unknown" for codes without one);
 * null only when memory is exhausted. */
char *netErrorText(int code);

/* Opens (NET_OPT_DEFAULT), connects, sends request, receives the whole answer and closes, with
 * timeout seconds per step. 0 with a non-empty answer in *answer (new heap buffer,
 * NUL-terminated, the NUL not counted) and *answerLength; otherwise the first failing step's
 * result (-1 for an empty answer) with *answer null and *answerLength 0. host is copied, never
 * changed. */
NET_NODISCARD int netExchange(const char *host, int port, int timeout, const char *request,
                              int requestLength, char **answer, int *answerLength);
/* As netExchange with an answer limit (0 or less: none), a progress callback (may be null) and
 * a rate limit for the send. 0 with the answer, which may be empty; otherwise the first
 * failing step's result, *answer null and *answerLength 0. */
NET_NODISCARD int netExchangeWithProgress(const char *host, int port, int timeout, int limit,
                                          const char *request, int requestLength, char **answer,
                                          int *answerLength, NetProgressCallback progress,
                                          void *context, int rateLimit);
/* As netExchange (timeout seconds per step, answer limit as netExchangeWithProgress) that also
 * ends totalMs after it began, however the peer trickles its bytes: -1 then, with *answer null
 * and *answerLength 0. totalMs 0 or less: no such bound. */
NET_NODISCARD int netExchangeBounded(const char *host, int port, int timeout, int totalMs,
                                     int limit, const char *request, int requestLength,
                                     char **answer, int *answerLength);
/* As netExchangeWithProgress, sending head, then fileBytes of file (from its current position,
 * chunkSize at a time), then tail. */
NET_NODISCARD int netExchangeUpload(const char *host, int port, int timeout, int limit,
                                    const char *head, int headLength, FILE *file, int fileBytes,
                                    int chunkSize, const char *tail, int tailLength, char **answer,
                                    int *answerLength, NetProgressCallback progress, void *context,
                                    int rateLimit);

#ifdef __cplusplus
}
#endif

#endif
