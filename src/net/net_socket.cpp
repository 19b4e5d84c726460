/* net_socket.cpp - start-up and the resolver lock, opening a socket with its options,
 * resolving and connecting, closing, and the one-socket wait every send and receive uses. */
#include "net/net.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <mutex>

#include "net/net_internal.h"
#include "support/strops.h"

namespace
{

// getaddrinfo is thread-safe here, but the lock stays so that look-ups are serialised as the
// rest of the system expects (and a resolver without thread safety would still be safe).
std::mutex resolverLock;

// The first IPv4 address of host, looked up under the resolver lock. False when none.
bool resolve(const char *host, in_addr *address)
{
    if (inet_pton(AF_INET, host, address) == 1) {
        return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    std::lock_guard<std::mutex> guard(resolverLock);
    addrinfo *found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) {
        return false;
    }
    *address = reinterpret_cast<sockaddr_in *>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return true;
}

void applyOptions(int fd, int options)
{
    if (options & NET_OPT_NONBLOCKING) {
        int flags = fcntl(fd, F_GETFL, 0);
        if (flags >= 0) {
            fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        }
    }
    linger lingering{};
    if (!(options & NET_OPT_NOLINGER)) {
        lingering.l_onoff = 1;
        lingering.l_linger = 30;
    }
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lingering, sizeof lingering);
    int on = 1;
    if (options & NET_OPT_KEEPALIVE) {
        setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    }
    if (options & NET_OPT_REUSEADDR) {
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    if (options & NET_OPT_DEBUG) {
        setsockopt(fd, SOL_SOCKET, SO_DEBUG, &on, sizeof on);
    }
}

bool isConnectFailure(int error)
{
    switch (error) {
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ETIMEDOUT:
    case EADDRNOTAVAIL:
    case EACCES:
    case EPERM:
        return true;
    default:
        return false;
    }
}

} // namespace

extern "C" int netStartup(void)
{
    return 0;
}

extern "C" int netShutdown(void)
{
    return 0;
}

extern "C" int netOpenSocket(int options, int *handle)
{
    if (handle == nullptr) {
        return -1;
    }
    *handle = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (*handle < 0) {
        netdetail::storeErrno(errno);
        *handle = NET_INVALID_SOCKET;
        return -1;
    }
    int size = NET_RECEIVE_BUFFER;
    setsockopt(*handle, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    applyOptions(*handle, options);
    return 0;
}

extern "C" int netSetNoDelay(int handle)
{
    int on = 1;
    return setsockopt(handle, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0 ? 0 : -1;
}

extern "C" int netConnect(int handle, char *host, unsigned short port)
{
    if (host == nullptr) {
        return -1;
    }
    strTrim(host);
    in_addr address{};
    if (!resolve(host, &address)) {
        netSetLastError(NET_HOST_NOT_FOUND);
        return -1;
    }
    if (handle == NET_INVALID_SOCKET) {
        return -1;
    }
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    target.sin_addr = address;
    if (connect(handle, reinterpret_cast<sockaddr *>(&target), sizeof target) == 0) {
        return 0;
    }
    if (netdetail::storeErrno(errno) == NET_EWOULDBLOCK) {
        return 0;
    }
    return -1;
}

extern "C" int netClose(int *handle)
{
    if (handle == nullptr || *handle == NET_INVALID_SOCKET) {
        return 0;
    }
    int fd = *handle;
    *handle = NET_INVALID_SOCKET;
    shutdown(fd, SHUT_WR);
    // A non-blocking socket closes at once on Windows whatever its linger time; on Linux a
    // lingering close() waits up to 30 s for a peer that stopped reading. Switching lingering
    // off here lets the kernel finish the close alone, so no caller ever blocks in it.
    linger off{};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
    if (close(fd) != 0) {
        netdetail::storeErrno(errno);
        return -1;
    }
    return 0;
}

namespace netdetail
{

int64_t secondsToMs(int seconds)
{
    return seconds < 0 ? 0 : static_cast<int64_t>(seconds) * 1000;
}

WaitResult waitSocket(int fd, bool forWrite, int64_t timeoutMs, int *pendingError)
{
    *pendingError = 0;
    const int64_t deadline = clockNowMs() + timeoutMs;
    pollfd entry{};
    entry.fd = fd;
    entry.events = forWrite ? POLLOUT : POLLIN;
    for (;;) {
        int64_t left = deadline - clockNowMs();
        if (left < 0) {
            left = 0;
        }
        entry.revents = 0;
        int ready = poll(&entry, 1, left > INT_MAX ? INT_MAX : static_cast<int>(left));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            storeErrno(errno);
            return WaitError;
        }
        if (ready == 0) {
            if (left > INT_MAX) {
                continue;
            }
            return WaitTimeout;
        }
        break;
    }
    if (entry.revents & POLLNVAL) {
        storeErrno(EBADF);
        return WaitException;
    }
    // A failed connect is the socket's exception, as select reports it. Any other pending
    // error (a reset) leaves the socket ready, and the send or receive reports it.
    if (entry.revents & POLLERR) {
        int pending = 0;
        socklen_t size = sizeof pending;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &size);
        if (pending == 0 || isConnectFailure(pending) || !(entry.revents & entry.events)) {
            storeErrno(pending != 0 ? pending : ENOTCONN);
            return WaitException;
        }
        *pendingError = pending;
        return WaitReady;
    }
    if (entry.revents & entry.events) {
        return WaitReady;
    }
    // Hang-up without the wanted direction ready (a write wait on a closed connection).
    storeErrno(ENOTCONN);
    return WaitException;
}

} // namespace netdetail
