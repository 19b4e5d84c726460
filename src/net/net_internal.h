/* net_internal.h - what the socket layer's files share: the clock, the one-socket wait on
 * poll() and the per-thread last error. Not part of the public interface. */
#ifndef ALERT_NET_NET_INTERNAL_H
#define ALERT_NET_NET_INTERNAL_H

#include <stdint.h>

#include "support/clock.h"
#include "net/net.h"

namespace netdetail
{

enum WaitResult { WaitError = -1, WaitTimeout = 0, WaitReady = 1, WaitException = 2 };
/* Waits up to timeoutMs for the socket to become readable (or writable when forWrite) or to
 * show an exception (a failed connect, or a hang-up the wanted direction cannot report; its
 * error is then stored as the last error). A ready socket with another pending error (a
 * reset) gives WaitReady with that errno value in *pendingError (else 0), for the send or
 * receive to report as its own failure. */
WaitResult waitSocket(int fd, bool forWrite, int64_t timeoutMs, int *pendingError);

/* Stores the mapped code of errno value error as the thread's last error; returns the code. */
int storeErrno(int error);

/* Seconds to milliseconds without overflow for any int. */
int64_t secondsToMs(int seconds);

/* netReceiveWithProgress that also ends at deadlineMs (of nowMs; 0: none): -1 then, with
 * whatever arrived still in *buffer. */
int receiveUntil(int handle, int timeout, int64_t deadlineMs, char **buffer, int *length,
                 int limit, NetProgressCallback progress, void *context);

} // namespace netdetail

#endif
