// net_send_test.cpp - whole-buffer sends: a reset peer gives an error code instead of a
// signal, a peer that never reads makes the send time out, and the rate limit paces.
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "net/net.h"
#include "peers/tcp_peer.h"

namespace
{

using peers::Script;
using peers::TcpPeer;

int connectTo(int port)
{
    int handle = -1;
    EXPECT_EQ(netOpenSocket(NET_OPT_DEFAULT, &handle), 0);
    char host[] = "127.0.0.1";
    EXPECT_EQ(netConnect(handle, host, static_cast<unsigned short>(port)), 0);
    return handle;
}

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(NetSendAll, PeerResetGivesAnErrorCodeNotSigpipe)
{
    // With the default SIGPIPE action a send without MSG_NOSIGNAL would end this process.
    struct sigaction previous {
    };
    struct sigaction byDefault {
    };
    byDefault.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &byDefault, &previous);

    TcpPeer peer(Script().reset());
    int handle = connectTo(peer.port());
    ASSERT_TRUE(peer.waitFinished(1));
    const std::string data(1 << 20, 'x');
    int result = 0;
    for (int i = 0; i < 5 && result == 0; ++i) {
        result = netSendAll(handle, 2, data.data(), static_cast<int>(data.size()), 0);
    }
    EXPECT_TRUE(result == NET_ECONNRESET || result == EPIPE) << result;
    netClose(&handle);
    sigaction(SIGPIPE, &previous, nullptr);
}

TEST(NetSendAll, PeerThatNeverReadsTimesOut)
{
    TcpPeer peer([](peers::PeerConnection &connection) { connection.sleep(10000); });
    int handle = connectTo(peer.port());
    const std::string data(32 << 20, 'y');
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(netSendAll(handle, 1, data.data(), static_cast<int>(data.size()), 0), -1);
    EXPECT_LT(secondsSince(start), 6.0);
    // Unsent bytes and a peer that still does not read: the close must not linger for 30 s.
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(netClose(&handle), 0);
    EXPECT_LT(secondsSince(start), 5.0);
    peer.stop();
}

TEST(NetSendAll, NothingToSendIsDoneAtOnce)
{
    EXPECT_EQ(netSendAll(NET_INVALID_SOCKET, 1, "", 0, 0), 0);
    EXPECT_EQ(netSendAll(NET_INVALID_SOCKET, 1, nullptr, 5, 0), -1);
}

TEST(NetSendAll, RateLimitPacesTheSend)
{
    // 4000 bytes at 8000 bits per second: about four seconds.
    TcpPeer peer(Script().readBytes(4000, 15000).close());
    int handle = connectTo(peer.port());
    const std::string data(4000, 'r');
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(netSendAll(handle, 5, data.data(), 4000, 8000), 0);
    double seconds = secondsSince(start);
    EXPECT_GE(seconds, 2.9);
    EXPECT_LT(seconds, 8.0);
    netClose(&handle);
    ASSERT_TRUE(peer.waitFinished(1));
    EXPECT_EQ(peer.received(), data);
}

TEST(NetSendAll, RateLimitedEndMarkerLineGoesOutInOnePiece)
{
    // At 160 bits per second pacing would cut the first piece after 20 bytes; the line holding
    // the end marker is pulled into that piece instead, so the receiver has it at once.
    const std::string data = "aaaaaaaaa\n#ZNEENDDATA 12345678901234567890\n";
    std::atomic<bool> lineAtOnce{false};
    TcpPeer peer([&lineAtOnce](peers::PeerConnection &connection) {
        lineAtOnce = connection.readUntil("1234567890", 1000);
        connection.readUntil("7890\n", 10000);
    });
    int handle = connectTo(peer.port());
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(netSendAll(handle, 5, data.data(), static_cast<int>(data.size()), 160), 0);
    EXPECT_LT(secondsSince(start), 8.0);
    ASSERT_TRUE(peer.waitFinished(1, 10000));
    EXPECT_TRUE(lineAtOnce);
    EXPECT_EQ(peer.received(), data);
    netClose(&handle);
}

} // namespace
