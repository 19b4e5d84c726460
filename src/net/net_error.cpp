/* net_error.cpp - the thread's last socket error, the mapping of errno values onto the Windows
 * Sockets numbers the system reports, and the text of each code. */
#include "net/net.h"

#include <errno.h>
#include <string.h>

#include <array>
#include <utility>

#include "net/net_internal.h"
#include "support/strops.h"

namespace
{

// Each thread has its own last error, so codes from concurrent exchanges do not mix; netLastError
// hands the code out once and resets it to 0.
thread_local int lastError = 0;

// netErrorFromErrno searches this table in order and the first match wins. EAGAIN and EINPROGRESS
// both read as NET_EWOULDBLOCK, so a connect still under way is handled like a would-block, which
// the callers retry instead of failing on. Where EAGAIN equals EWOULDBLOCK, the second entry never
// matches.
constexpr std::array<std::pair<int, int>, 19> errnoCodes{{
    {EWOULDBLOCK, NET_EWOULDBLOCK},
    {EAGAIN, NET_EWOULDBLOCK},
    {EINPROGRESS, NET_EWOULDBLOCK},
    {EINTR, NET_EINTR},
    {EFAULT, NET_EFAULT},
    {EINVAL, NET_EINVAL},
    {EMFILE, NET_EMFILE},
    {ENOTSOCK, NET_ENOTSOCK},
    {EMSGSIZE, NET_EMSGSIZE},
    {EADDRINUSE, NET_EADDRINUSE},
    {ENETDOWN, NET_ENETDOWN},
    {ENETRESET, NET_ENETRESET},
    {ECONNABORTED, NET_ECONNABORTED},
    {ECONNRESET, NET_ECONNRESET},
    {ENOBUFS, NET_ENOBUFS},
    {EISCONN, NET_EISCONN},
    {ENOTCONN, NET_ENOTCONN},
    {ESHUTDOWN, NET_ESHUTDOWN},
    {ETIMEDOUT, NET_ETIMEDOUT},
}};

struct CodeText {
    int code;
    const char *text;
};

// Callers show these to users and compare them, so they stay byte for byte, trailing blanks
// included. A failed look-up (NET_HOST_NOT_FOUND) has no text of its own: it reads "Unknown",
// and the query client names that cause in its own words.
constexpr CodeText codeTexts[] = {
    {0, "None"},
    {NET_EINTR, "The (blocking) call was canceled using WSACancelBlockingCall."},
    {NET_EFAULT,
     "The buf parameter is not totally contained in a valid part of the user address space."},
    {NET_EINVAL, "The socket has not been bound with bind."},
    {NET_EMFILE, "No more socket descriptors are available. "},
    {NET_EWOULDBLOCK, "The socket is marked as nonblocking and the receive operation would block."},
    {NET_EINPROGRESS_BLOCKING, "A blocking Windows Sockets operation is in progress."},
    {NET_ENOTSOCK, "The descriptor is not a socket."},
    {NET_EMSGSIZE,
     "The datagram was too large to fit into the specified buffer and was truncated."},
    {NET_EOPNOTSUPP, "MSG_OOB was specified, but the socket is not of type SOCK_STREAM."},
    {NET_EADDRINUSE,
     "The socket's local address is already in use and the socket was not marked to allow "
     "address reuse with SO_REUSEADDR. This error usually occurs during execution of the bind "
     "function, but could be delayed until this function if the bind was to a partially "
     "wild-card address (involving ADDR_ANY) and if a specific address needs to be committed "
     "at the time of this function."},
    {NET_ENETDOWN,
     "The Windows Sockets implementation has detected that the network subsystem has failed."},
    {NET_ENETRESET, "The connection has been broken due to the remote host resetting."},
    {NET_ECONNABORTED, "The virtual circuit was aborted due to timeout or other failure."},
    {NET_ECONNRESET, "Connection reset."},
    {NET_ENOBUFS, "No buffer space is available. "},
    {NET_EISCONN, "The socket is already connected. "},
    {NET_ENOTCONN, "The socket is not connected."},
    {NET_ESHUTDOWN,
     "The socket has been shut down; it is not possible to recv on a socket after shutdown has "
     "been invoked with how set to 0 or 2."},
    {NET_ETIMEDOUT,
     "The connection has been dropped because of a network failure or because the peer system "
     "failed to respond."},
    {NET_NOTINITIALISED, "A successful WSAStartup must occur before using this function."},
};

} // namespace

extern "C" int netLastError(void)
{
    // Reading clears the stored code, so a caller that only wants to look must store it back with
    // netSetLastError, as netSendAll and receiveUntil do after an exception.
    int code = lastError;
    lastError = 0;
    return code;
}

extern "C" void netSetLastError(int code)
{
    lastError = code;
}

extern "C" int netErrorFromErrno(int error)
{
    // This is a linear search of errnoCodes. Values it does not list, such as ECONNREFUSED, come
    // back as their raw errno number and match none of the NET_* codes.
    for (const auto &entry : errnoCodes) {
        if (entry.first == error) {
            return entry.second;
        }
    }
    return error;
}

extern "C" char *netErrorText(int code)
{
    // Returns a new heap copy that the caller frees. Code 0 gives "None", and every code missing
    // from codeTexts, NET_HOST_NOT_FOUND among them, gives "Unknown".
    for (const auto &entry : codeTexts) {
        if (entry.code == code) {
            return strDup(entry.text);
        }
    }
    return strDup("Unknown");
}

namespace netdetail
{

int storeErrno(int error)
{
    // Maps and stores in one step and returns the mapped code, so send and receive can compare it
    // directly with NET_EWOULDBLOCK to decide whether to retry.
    lastError = netErrorFromErrno(error);
    return lastError;
}

} // namespace netdetail
