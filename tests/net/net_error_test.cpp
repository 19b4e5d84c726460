// net_error_test.cpp - the socket error texts, the errno mapping and the per-thread last
// error.
#include <errno.h>
#include <stdlib.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "net/net.h"

namespace
{

// netErrorText hands back heap memory, so the text is copied and then freed; a null result becomes
// "<null>" so the comparison fails visibly instead of building a std::string from null.
std::string textOf(int code)
{
    char *text = netErrorText(code);
    std::string copy = text != nullptr ? text : "<null>";
    free(text);
    return copy;
}

// The expected texts must match byte for byte, including the trailing blank some of them carry;
// -1, codes missing from the table and a raw errno value such as ECONNRESET all give "Unknown".
TEST(NetErrorText, TextsAreExactTrailingBlanksIncluded)
{
    struct Case {
        int code;
        const char *text;
    };
    const Case cases[] = {
        {0, "None"},
        {10004, "The (blocking) call was canceled using WSACancelBlockingCall."},
        {10024, "No more socket descriptors are available. "},
        {10035, "The socket is marked as nonblocking and the receive operation would block."},
        {10054, "Connection reset."},
        {10055, "No buffer space is available. "},
        {10056, "The socket is already connected. "},
        {10057, "The socket is not connected."},
        {10060, "The connection has been dropped because of a network failure or because the "
                "peer system failed to respond."},
        {10093, "A successful WSAStartup must occur before using this function."},
        {10061, "Unknown"},
        {11001, "Unknown"},
        {-1, "Unknown"},
        {ECONNRESET, "Unknown"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(textOf(c.code), c.text) << c.code;
    }
    // Only the first 40 characters and the final period of this long text are pinned, so its
    // middle wording can change without failing.
    EXPECT_EQ(textOf(10048).substr(0, 40), "The socket's local address is already in");
    EXPECT_EQ(textOf(10048).back(), '.');
}

TEST(NetErrorText, ErrnoValuesMapOntoSocketCodes)
{
    struct Case {
        int error;
        int code;
    };
    // EWOULDBLOCK, EAGAIN and EINPROGRESS all collapse onto the same code, while ECONNREFUSED is
    // expected back unchanged rather than mapped.
    const Case cases[] = {
        {EWOULDBLOCK, 10035},  {EAGAIN, 10035},
        {EINPROGRESS, 10035},  {EINTR, 10004},
        {EFAULT, 10014},       {EINVAL, 10022},
        {EMFILE, 10024},       {ENOTSOCK, 10038},
        {EMSGSIZE, 10040},     {EADDRINUSE, 10048},
        {ENETDOWN, 10050},     {ENETRESET, 10052},
        {ECONNABORTED, 10053}, {ECONNRESET, 10054},
        {ENOBUFS, 10055},      {EISCONN, 10056},
        {ENOTCONN, 10057},     {ESHUTDOWN, 10058},
        {ETIMEDOUT, 10060},    {ECONNREFUSED, ECONNREFUSED},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(netErrorFromErrno(c.error), c.code) << c.error;
    }
}

// A new thread starts with 0 even though the main thread has set a value.
TEST(NetLastError, IsPerThreadAndResetByReading)
{
    netSetLastError(10054);
    std::thread other([] {
        EXPECT_EQ(netLastError(), 0);
        netSetLastError(10060);
        EXPECT_EQ(netLastError(), 10060);
    });
    other.join();
    // The main thread's value survives the other thread's write; the second read gives 0 because
    // the first one cleared it.
    EXPECT_EQ(netLastError(), 10054);
    EXPECT_EQ(netLastError(), 0);
}

} // namespace
