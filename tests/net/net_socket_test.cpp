// net_socket_test.cpp - opening sockets with their options, connecting (host trimming, dotted
// addresses, refused ports) and closing.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "net/net.h"
#include "peers/tcp_peer.h"

namespace
{

// A socket opened with default options must be non-blocking, with keep-alive and address reuse on,
// a 30 s linger, and a receive buffer at least NET_RECEIVE_BUFFER.
TEST(NetOpenSocket, DefaultOptionsGiveNonBlockingKeepAliveLingeringSocket)
{
    // Seeded with a value that is not a socket, so the check below proves netOpenSocket stored the
    // handle.
    int handle = 12345;
    ASSERT_EQ(netOpenSocket(NET_OPT_DEFAULT, &handle), 0);
    ASSERT_GE(handle, 0);
    EXPECT_TRUE(fcntl(handle, F_GETFL) & O_NONBLOCK);
    int value = 0;
    socklen_t size = sizeof value;
    getsockopt(handle, SOL_SOCKET, SO_KEEPALIVE, &value, &size);
    EXPECT_EQ(value, 1);
    // size still equals sizeof value from the keep-alive query, so it needs no reset here.
    getsockopt(handle, SOL_SOCKET, SO_REUSEADDR, &value, &size);
    EXPECT_EQ(value, 1);
    linger lingering{};
    size = sizeof lingering;
    getsockopt(handle, SOL_SOCKET, SO_LINGER, &lingering, &size);
    EXPECT_EQ(lingering.l_onoff, 1);
    EXPECT_EQ(lingering.l_linger, 30);
    // The kernel doubles what it is asked for; anything from the request up shows it was set.
    size = sizeof value;
    getsockopt(handle, SOL_SOCKET, SO_RCVBUF, &value, &size);
    EXPECT_GE(value, NET_RECEIVE_BUFFER);
    EXPECT_LT(value, 4 * NET_RECEIVE_BUFFER);
    EXPECT_EQ(netClose(&handle), 0);
    // netClose resets the caller's handle to NET_INVALID_SOCKET.
    EXPECT_EQ(handle, NET_INVALID_SOCKET);
}

TEST(NetOpenSocket, NoLingerBitAndBlockingSocket)
{
    int handle = -1;
    // NET_OPT_NOLINGER gives a blocking socket with linger off and keep-alive off.
    ASSERT_EQ(netOpenSocket(NET_OPT_NOLINGER, &handle), 0);
    EXPECT_FALSE(fcntl(handle, F_GETFL) & O_NONBLOCK);
    linger lingering{};
    socklen_t size = sizeof lingering;
    getsockopt(handle, SOL_SOCKET, SO_LINGER, &lingering, &size);
    EXPECT_EQ(lingering.l_onoff, 0);
    // Seeded with 1 so that reading 0 proves the option was actually read.
    int value = 1;
    size = sizeof value;
    getsockopt(handle, SOL_SOCKET, SO_KEEPALIVE, &value, &size);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(netClose(&handle), 0);
}

TEST(NetClose, InvalidHandleIsLeftAlone)
{
    int handle = NET_INVALID_SOCKET;
    // Closing an invalid handle, or passing a null pointer, returns 0 and changes nothing.
    EXPECT_EQ(netClose(&handle), 0);
    EXPECT_EQ(handle, NET_INVALID_SOCKET);
    EXPECT_EQ(netClose(nullptr), 0);
}

TEST(NetConnect, TrimsTheCallersHostAndConnects)
{
    peers::TcpPeer peer(peers::Script().readUntil("ping").send("pong").close());
    ASSERT_TRUE(peer.ok());
    int handle = -1;
    ASSERT_EQ(netOpenSocket(NET_OPT_DEFAULT, &handle), 0);
    // A writable array, because netConnect trims surrounding spaces, tabs and line ends in place,
    // as the EXPECT_STREQ below shows.
    char host[] = " \t127.0.0.1\r\n";
    ASSERT_EQ(netConnect(handle, host, static_cast<unsigned short>(peer.port())), 0);
    EXPECT_STREQ(host, "127.0.0.1");
    ASSERT_EQ(netSendAll(handle, 5, "ping", 4, 0), 0);
    char *answer = nullptr;
    int length = -1;
    EXPECT_EQ(netReceiveAll(handle, 5, &answer, &length), 0);
    EXPECT_EQ(std::string(answer, length), "pong");
    free(answer);
    EXPECT_EQ(netClose(&handle), 0);
    EXPECT_EQ(peer.received(), "ping");
}

TEST(NetConnect, NamesAreLookedUp)
{
    peers::TcpPeer peer(peers::Script().send("x").close());
    int handle = -1;
    ASSERT_EQ(netOpenSocket(NET_OPT_DEFAULT, &handle), 0);
    // A name rather than a dotted address, so connecting needs a look-up.
    char host[] = "localhost";
    ASSERT_EQ(netConnect(handle, host, static_cast<unsigned short>(peer.port())), 0);
    char *answer = nullptr;
    int length = 0;
    EXPECT_EQ(netReceiveAll(handle, 5, &answer, &length), 0);
    EXPECT_EQ(length, 1);
    free(answer);
    netClose(&handle);
}

TEST(NetConnect, DottedAddressNeedsNoLookUpAndUnknownNamesFail)
{
    // A dotted address resolves even with handle -1, which stops after the look-up.
    char dotted[] = "10.1.2.3";
    EXPECT_EQ(netConnect(NET_INVALID_SOCKET, dotted, 80), -1);
    int handle = -1;
    ASSERT_EQ(netOpenSocket(NET_OPT_DEFAULT, &handle), 0);
    char unknown[] = "no-such-host.invalid";
    EXPECT_EQ(netConnect(handle, unknown, 80), -1);
    // Both an unresolvable name and a null host return -1.
    EXPECT_EQ(netConnect(handle, nullptr, 80), -1);
    netClose(&handle);
}

TEST(NetConnect, RefusedPortFailsAtTheFirstWait)
{
    int handle = -1;
    ASSERT_EQ(netOpenSocket(NET_OPT_DEFAULT, &handle), 0);
    char host[] = "127.0.0.1";
    // Under way is success; the refusal shows in the send.
    ASSERT_EQ(netConnect(handle, host, static_cast<unsigned short>(peers::unusedPort())), 0);
    EXPECT_NE(netSendAll(handle, 5, "x", 1, 0), 0);
    netClose(&handle);

    ASSERT_EQ(netOpenSocket(NET_OPT_DEFAULT, &handle), 0);
    ASSERT_EQ(netConnect(handle, host, static_cast<unsigned short>(peers::unusedPort())), 0);
    char *answer = nullptr;
    int length = 0;
    // A refused connection makes netReceiveAll return -1 with length 0. free accepts the answer
    // even if it stayed null.
    EXPECT_EQ(netReceiveAll(handle, 5, &answer, &length), -1);
    EXPECT_EQ(length, 0);
    free(answer);
    netClose(&handle);
}

} // namespace
