// tcp_peer_test.cpp - the loopback test peer itself, as later protocol tests use it: a line
// dialogue with a read position, per-connection scripts, stop while stalled.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <string>

#include <gtest/gtest.h>

#include "peers/tcp_peer.h"

namespace
{

using peers::PeerConnection;
using peers::Script;
using peers::TcpPeer;

// Plain blocking connection to the peer. SO_RCVTIMEO limits each recv to 5 s, so a peer that never
// sends cannot hang the test.
int connectBlocking(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    timeval wait{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    return fd;
}

// One recv of up to 256 bytes. It returns "" on close, on error or when the 5 s receive time-out
// expires.
std::string readSome(int fd)
{
    char buffer[256];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

TEST(TcpPeer, LineDialogueReadsEachLineOnce)
{
    std::vector<std::string> lines;
    // readLine hands over each line without its line end, while received() keeps the raw bytes.
    TcpPeer peer([&lines](PeerConnection &connection) {
        connection.send("220 ready\r\n");
        std::string line;
        while (connection.readLine(&line)) {
            lines.push_back(line);
            connection.send(line == "QUIT" ? "221 bye\r\n" : "250 ok\r\n");
            if (line == "QUIT") {
                break;
            }
        }
    });
    int fd = connectBlocking(peer.port());
    EXPECT_EQ(readSome(fd), "220 ready\r\n");
    // Two commands in one segment still give two lines.
    send(fd, "HELO a\r\nMAIL FROM:<x@y>\r\n", 25, 0);
    std::string replies = readSome(fd);
    // The two replies total 16 bytes. If they arrive in separate segments, a second read collects
    // the rest.
    if (replies.size() < 16) {
        replies += readSome(fd);
    }
    EXPECT_EQ(replies, "250 ok\r\n250 ok\r\n");
    // A bare LF also ends a line, so the handler still sees "QUIT".
    send(fd, "QUIT\n", 5, 0);
    EXPECT_EQ(readSome(fd), "221 bye\r\n");
    EXPECT_EQ(readSome(fd), "") << "closed after the handler";
    close(fd);
    ASSERT_TRUE(peer.waitFinished(1));
    EXPECT_EQ(lines, (std::vector<std::string>{"HELO a", "MAIL FROM:<x@y>", "QUIT"}));
    EXPECT_EQ(peer.received(), "HELO a\r\nMAIL FROM:<x@y>\r\nQUIT\n");
}

TEST(TcpPeer, ScriptsPerConnectionAndStopWhileStalled)
{
    // The first connection gets the first script. Every later connection reuses the last script,
    // which is why "later" is expected twice.
    TcpPeer peer(
        std::vector<Script>{Script().send("first").close(), Script().send("later").stall()});
    for (const char *expected : {"first", "later", "later"}) {
        int fd = connectBlocking(peer.port());
        EXPECT_EQ(readSome(fd), expected);
        close(fd);
    }
    EXPECT_TRUE(peer.waitAccepted(3));
    EXPECT_EQ(peer.accepted(), 3);
    // A fourth connection, left stalled by the last script.
    int stalled = connectBlocking(peer.port());
    EXPECT_EQ(readSome(stalled), "later");
    peer.stop(); // returns although the fourth connection stalls
    // After stop, the stalled connection has been closed, so the read returns "".
    EXPECT_EQ(readSome(stalled), "");
    close(stalled);
}

TEST(TcpPeer, ResetIsSeenByTheClient)
{
    TcpPeer peer(Script().readUntil("go").reset());
    int fd = connectBlocking(peer.port());
    send(fd, "go", 2, 0);
    char byte;
    // errno is cleared so that ECONNRESET, if seen, comes from this recv.
    errno = 0;
    EXPECT_EQ(recv(fd, &byte, 1, 0), -1);
    EXPECT_EQ(errno, ECONNRESET);
    close(fd);
}

} // namespace
