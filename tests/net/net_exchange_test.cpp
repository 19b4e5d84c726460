// net_exchange_test.cpp - whole exchanges and receives against loopback peers: answers that
// end by close, by silence or by limit; peers that never answer, close at once or reset; no
// socket left open afterwards.
#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/net.h"
#include "peers/tcp_peer.h"

namespace
{

using peers::Script;
using peers::TcpPeer;

// Outcome of one netExchange call. result starts at 99 so a call that never stores a result cannot
// pass as 0; present records whether the buffer came back non-null; terminated records whether a
// zero byte follows the answer.
struct Answer {
    int result = 99;
    std::string text;
    bool terminated = false;
    bool present = false;
    double seconds = 0;
};

Answer exchange(int port, int timeout, const std::string &request)
{
    Answer answer;
    // Seeded with a non-null value so the test can tell that netExchange sets the buffer to
    // nullptr itself on failure, rather than leaving it as it was.
    char *buffer = reinterpret_cast<char *>(1);
    // -1 so the check that a failure reports length 0 proves netExchange actually wrote the
    // length.
    int length = -1;
    auto start = std::chrono::steady_clock::now();
    answer.result = netExchange("127.0.0.1", port, timeout, request.data(),
                                static_cast<int>(request.size()), &buffer, &length);
    answer.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    answer.present = buffer != nullptr;
    if (buffer != nullptr) {
        answer.text.assign(buffer, static_cast<size_t>(length));
        // The answer must be followed by a zero byte, so the buffer holds at least length + 1
        // bytes.
        answer.terminated = buffer[length] == '\0';
        free(buffer);
    } else {
        // A failed exchange must report an empty answer: no buffer and length 0.
        EXPECT_EQ(length, 0);
    }
    return answer;
}

std::string pattern(size_t size)
{
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        // Every byte depends on its position, and the i / 4096 term shifts each 4096-byte block,
        // so a repeated or misplaced block shows as a mismatch. Example: i = 0, 1, 2 gives 'a',
        // 'h', 'o'.
        text[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    }
    return text;
}

TEST(NetExchange, WholeAnswerOfAnyLengthUntilTheClose)
{
    // Sizes run from one byte to 1 MiB, with 63 and 64 on either side of a small boundary. The
    // peer reads the request up to the blank line, sends the body, then closes.
    for (size_t size : {size_t{1}, size_t{63}, size_t{64}, size_t{4096}, size_t{1} << 20}) {
        const std::string body = pattern(size);
        TcpPeer peer(Script().readUntil("\r\n\r\n").send(body).close());
        Answer answer = exchange(peer.port(), 5, "GET / HTTP/1.0\r\n\r\n");
        EXPECT_EQ(answer.result, 0) << size;
        // EXPECT_TRUE on == rather than EXPECT_EQ, so a failure does not print two strings of up
        // to 1 MiB.
        EXPECT_TRUE(answer.text == body) << size;
        EXPECT_TRUE(answer.terminated);
        EXPECT_EQ(peer.received(), "GET / HTTP/1.0\r\n\r\n");
    }
}

TEST(NetExchange, LargeRequestArrivesWhole)
{
    // A 10000-byte request ending in a blank line, so the peer's readUntil sees the end only after
    // the whole request has arrived.
    const std::string request = pattern(10000) + "\r\n\r\n";
    TcpPeer peer(Script().readUntil("\r\n\r\n").send("ok").close());
    Answer answer = exchange(peer.port(), 5, request);
    EXPECT_EQ(answer.result, 0);
    EXPECT_EQ(answer.text, "ok");
    EXPECT_TRUE(peer.received() == request);
}

TEST(NetExchange, PartThenSilenceGivesThePartAfterTheTimeOut)
{
    // The peer sends part of an answer and then holds the connection open without sending more, so
    // only the 1 s time-out can end the receive.
    TcpPeer peer(Script().readUntil("\n").send("HTTP/1.0 200 OK\r\n\r\nhalf").stall());
    Answer answer = exchange(peer.port(), 1, "x\n");
    EXPECT_EQ(answer.result, 0);
    EXPECT_EQ(answer.text, "HTTP/1.0 200 OK\r\n\r\nhalf");
    // The window from 0.9 s to 4 s shows that the time-out ended the receive, and that the call
    // neither returned early nor waited far longer.
    EXPECT_GE(answer.seconds, 0.9);
    EXPECT_LT(answer.seconds, 4.0);
}

TEST(NetExchange, SilentPeerFailsAfterTheTimeOutAndLeavesNoSocket)
{
    // Open sockets are counted before the peer exists, so any socket the exchange leaves open
    // shows up as a difference at the end.
    const int before = peers::openSocketCount();
    Answer answer;
    {
        TcpPeer peer(Script().stall());
        answer = exchange(peer.port(), 1, "hello\n");
        EXPECT_TRUE(peer.waitAccepted(1));
        EXPECT_EQ(peer.received(), "hello\n");
    }
    EXPECT_EQ(answer.result, -1);
    EXPECT_FALSE(answer.present);
    EXPECT_GE(answer.seconds, 0.9);
    EXPECT_LT(answer.seconds, 4.0);
    EXPECT_EQ(peers::openSocketCount(), before);
}

TEST(NetExchange, EmptyAnswerFailsButReceiveSucceeds)
{
    // Reads one line, then closes without answering. The same script serves the second connection
    // made below.
    TcpPeer peer(Script().readUntil("\n").close());
    Answer answer = exchange(peer.port(), 5, "x\n");
    // netExchange treats an empty answer as failure. netReceiveAll, on the same kind of peer,
    // returns 0 with an empty answer.
    EXPECT_EQ(answer.result, -1);
    EXPECT_FALSE(answer.present);

    int handle = -1;
    ASSERT_EQ(netOpenSocket(NET_OPT_DEFAULT, &handle), 0);
    char host[] = "127.0.0.1";
    ASSERT_EQ(netConnect(handle, host, static_cast<unsigned short>(peer.port())), 0);
    ASSERT_EQ(netSendAll(handle, 5, "y\n", 2, 0), 0);
    char *buffer = nullptr;
    int length = -1;
    EXPECT_EQ(netReceiveAll(handle, 5, &buffer, &length), 0);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(length, 0);
    // Even with length 0, the buffer holds the terminating zero.
    EXPECT_EQ(buffer[0], '\0');
    free(buffer);
    netClose(&handle);
}

TEST(NetExchange, RefusedConnectionAndResetFail)
{
    // Nothing listens on this port. Finishing in under 2 s, against a 5 s time-out, shows that the
    // refusal ends the call at once.
    Answer refused = exchange(peers::unusedPort(), 5, "x\n");
    EXPECT_NE(refused.result, 0);
    EXPECT_FALSE(refused.present);
    EXPECT_LT(refused.seconds, 2.0);

    // The peer resets the connection instead of answering, which must also fail well before the
    // time-out.
    TcpPeer peer(Script().readUntil("\n").reset());
    Answer reset = exchange(peer.port(), 5, "x\n");
    EXPECT_NE(reset.result, 0);
    EXPECT_FALSE(reset.present);
    EXPECT_LT(reset.seconds, 2.0);
}

TEST(NetExchange, ResetAfterDataKeepsWhatArrived)
{
    // The 200 ms sleep lets "partial" reach the client before the reset, so the bytes that arrived
    // count as a successful answer.
    TcpPeer peer(Script().readUntil("\n").send("partial").sleep(200).reset());
    Answer answer = exchange(peer.port(), 5, "x\n");
    EXPECT_EQ(answer.result, 0);
    EXPECT_EQ(answer.text, "partial");
}

// Record kept by onProgress. lastLength starts at -1, so a first call with length 0 still counts
// as growth.
struct Progress {
    int calls = 0;
    int lastLength = -1;
    bool grew = true;
};

// Progress callback. It counts the calls and clears grew when a length is smaller than the one
// before, or when the buffer lacks its terminating zero.
void onProgress(void *context, const char *buffer, int length)
{
    auto *progress = static_cast<Progress *>(context);
    ++progress->calls;
    if (length < progress->lastLength || buffer[length] != '\0') {
        progress->grew = false;
    }
    progress->lastLength = length;
}

TEST(NetExchangeWithProgress, LimitEndsTheReceiveAndProgressSeesEveryPass)
{
    const std::string body = pattern(50000);
    // The peer stalls after sending 50000 bytes, so only the 10000-byte limit can end the receive
    // before the 5 s time-out.
    TcpPeer peer(Script().readUntil("\n").send(body).stall());
    char *buffer = nullptr;
    int length = 0;
    Progress progress;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(netExchangeWithProgress("127.0.0.1", peer.port(), 5, 10000, "x\n", 2, &buffer,
                                      &length, onProgress, &progress, 0),
              0);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 3.0) << "the limit, not the time-out, ends the receive";
    EXPECT_GE(length, 10000);
    // With a progress callback, the test allows the length to go up to 4095 bytes past the limit,
    // but never below it.
    EXPECT_LE(length, 10000 + 4095);
    EXPECT_EQ(std::string(buffer, length), body.substr(0, length));
    // At least three progress calls, each with a length no smaller than the last, and the last one
    // reporting the final length.
    EXPECT_GE(progress.calls, 3);
    EXPECT_TRUE(progress.grew);
    EXPECT_EQ(progress.lastLength, length);
    free(buffer);
}

// An answer past its limit ends the receive at once with 0 and the answer cut at the limit;
// one within it comes whole when the peer closes; without a limit everything comes.
TEST(NetExchangeWithProgress, AnswerPastItsLimitEndsWithTheAnswerUpToIt)
{
    // One receive scenario: bytes the peer sends, whether it then closes, the limit passed in, and
    // the length the answer must have.
    const struct Case {
        const char *name;
        size_t sent;
        bool peerCloses; // else it holds the connection open, silent
        int limit;
        int length;
    } cases[] = {
        {"far past the limit", 50000, false, 10000, 10000},
        {"one byte past it", 10001, false, 10000, 10000},
        {"exactly the limit", 10000, false, 10000, 10000},
        {"a limit inside the first piece", 5000, false, 100, 100},
        {"a limit of one byte", 4097, false, 1, 1},
        {"within the limit", 5000, true, 10000, 5000},
        {"no limit", 50000, true, 0, 50000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body = pattern(c.sent);
        Script script = Script().readUntil("\n").send(body);
        // A peer that stalls can only be ended by the limit. Case "exactly the limit" (10000 sent,
        // limit 10000) shows that reaching the limit, without going past it, already ends the
        // receive.
        TcpPeer peer(c.peerCloses ? script.close() : script.stall());
        char *buffer = nullptr;
        int length = -1;
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(netExchangeWithProgress("127.0.0.1", peer.port(), 5, c.limit, "x\n", 2, &buffer,
                                          &length, nullptr, nullptr, 0),
                  0);
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // All cases must finish well under the 5 s time-out.
        EXPECT_LT(seconds, 3.0) << "the limit or the close ends it, not the time-out";
        ASSERT_NE(buffer, nullptr);
        EXPECT_EQ(length, c.length);
        EXPECT_TRUE(std::string(buffer, static_cast<size_t>(length)) ==
                    body.substr(0, static_cast<size_t>(c.length)));
        // Even when the answer is cut at the limit, a zero byte follows it.
        EXPECT_EQ(buffer[length], '\0');
        free(buffer);
    }
}

// Unlike netExchange, netExchangeWithProgress with limit 0 returns 0 for a peer that closes
// without answering, giving a non-null empty buffer.
TEST(NetExchangeWithProgress, EmptyAnswerIsSuccessHere)
{
    TcpPeer peer(Script().readUntil("\n").close());
    char *buffer = nullptr;
    int length = -1;
    EXPECT_EQ(netExchangeWithProgress("127.0.0.1", peer.port(), 5, 0, "x\n", 2, &buffer, &length,
                                      nullptr, nullptr, 0),
              0);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(length, 0);
    free(buffer);
}

TEST(NetExchangeUpload, SendsHeadFileRangeAndTail)
{
    const std::string content = pattern(30000);
    FILE *file = tmpfile();
    ASSERT_NE(file, nullptr);
    fwrite(content.data(), 1, content.size(), file);
    // The upload reads the file from its current position. After this seek to 100, the expected
    // body is content.substr(100, 20000).
    fseek(file, 100, SEEK_SET);
    const std::string head = "PUT /x HTTP/1.0\r\n\r\n";
    const std::string tail = "\r\n#ZNEENDDATA\r\n";
    // The peer reads up to the end marker in the tail, then answers "stored" and closes.
    TcpPeer peer(Script().readUntil("#ZNEENDDATA\r\n").send("stored").close());
    char *buffer = nullptr;
    int length = 0;
    EXPECT_EQ(netExchangeUpload("127.0.0.1", peer.port(), 5, 0, head.data(),
                                static_cast<int>(head.size()), file, 20000, 777, tail.data(),
                                static_cast<int>(tail.size()), &buffer, &length, nullptr, nullptr,
                                0),
              0);
    EXPECT_EQ(std::string(buffer, length), "stored");
    free(buffer);
    // The peer must have received the head, exactly 20000 file bytes from offset 100, and the
    // tail, in that order.
    EXPECT_TRUE(peer.received() == head + content.substr(100, 20000) + tail);

    // A file shorter than the count fails the upload.
    rewind(file);
    // A peer that reads until the client closes, so a client giving up partway is not blocked by
    // it.
    TcpPeer second(Script().readUntilClosed());
    // 40000 bytes are requested from a 30000-byte file read from its start, so the file runs out
    // and the upload returns -1.
    EXPECT_EQ(netExchangeUpload("127.0.0.1", second.port(), 5, 0, head.data(),
                                static_cast<int>(head.size()), file, 40000, 4096, tail.data(),
                                static_cast<int>(tail.size()), &buffer, &length, nullptr, nullptr,
                                0),
              -1);
    // buffer still held the pointer freed above; the failed upload must set it to nullptr.
    EXPECT_EQ(buffer, nullptr);
    fclose(file);
}

} // namespace
