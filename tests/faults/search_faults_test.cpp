// A search server that misbehaves in every way a peer can: each case ends the process call in
// bounded time with the failure counted and logged as written, no mail sent, and no descriptor
// left open after the task and the peer are gone.
#include "module_fixture.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>

namespace
{
using searchtest::Agent;
using searchtest::successAnswer;

const std::string kHead = "HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n\r\n";

struct SearchCase {
    const char *name;
    std::function<void(peers::PeerConnection &)> serve; // null: nobody listens
    const char *cause; // what the line after "not found" says; null: either outcome of a
                       // deep answer
    int failures;      // AlertQueryFailures after the call
    const char *orCause = nullptr; // a second cause the timing of the peer may give
    std::map<std::string, std::string> keys = {}; // changed task keys
    double maxSeconds = 20.0;                     // the call ends before this
};

// Sends the bytes one at a time, each after a pause, until they are gone or the client is.
void trickle(peers::PeerConnection &c, const std::string &bytes, int pauseMs)
{
    for (char byte : bytes) {
        c.sleep(pauseMs);
        if (!c.send(std::string(1, byte))) return;
    }
}

std::string paddedHead(size_t bytes)
{
    std::string head = "HTTP/1.0 200 OK\r\n";
    while (head.size() < bytes)
        head += "X-Padding: " + std::string(1000, 'p') + "\r\n";
    return head + "Content-Type: text/xml\r\n\r\n";
}

std::string nested(int depth)
{
    std::string xml = "<?xml version=\"1.0\"?><quilresponse><action>SUGGESTONTEXT</action>"
                      "<response>SUCCESS</response><responsedata>";
    xml.reserve(xml.size() + (size_t)depth * 7 + 100);
    for (int i = 0; i < depth; i++)
        xml += "<a>";
    for (int i = 0; i < depth; i++)
        xml += "</a>";
    return xml + "</responsedata></quilresponse>";
}

class SearchFaults : public faults::ModuleFixture
{
};
} // namespace

TEST_F(SearchFaults, EveryFaultEndsTheCallCountedAndLoggedWithoutLeaks)
{
    const std::string good = successAnswer({{"ann", "ann@example.org", "A"}});
    const SearchCase cases[] = {
        {"refused", nullptr, "connection refused", 1},
        {"reset mid-answer",
         [&](peers::PeerConnection &c) {
             c.readHttpRequest();
             c.send(kHead + good.substr(0, good.size() / 2));
             c.reset();
         },
         // the half answer arrives before the reset, or the reset discards it
         "connection reset", 1, "answer not XML (HTTP status 200)"},
        {"stall past the time-out", [](peers::PeerConnection &c) { c.stall(); },
         "no answer within 1 s", 1},
        // the time-out bounds the whole answer: half of one is none
        {"head, then silence",
         [](peers::PeerConnection &c) {
             c.readHttpRequest();
             c.send(kHead + "<?xml version=\"1.0\"?><quilresponse>");
             c.stall();
         },
         "no answer within 1 s", 1},
        {"garbage",
         [](peers::PeerConnection &c) {
             c.readHttpRequest();
             std::string junk(4096, '\0');
             for (size_t i = 0; i < junk.size(); i++)
                 junk[i] = (char)(i * 131 + 7);
             c.send(junk);
             c.close();
         },
         "answer not XML (no HTTP status line)", 1},
        {"garbage after a good head",
         [](peers::PeerConnection &c) {
             c.readHttpRequest();
             c.send(kHead + "<quilresponse><response>SUCCESS</resp\xff\xfe<<<&&&;\x01");
             c.close();
         },
         "answer not XML (HTTP status 200)", 1},
        {"100,000-deep nesting",
         [](peers::PeerConnection &c) {
             c.readHttpRequest();
             c.send(kHead + nested(100000));
             c.close();
         },
         nullptr, -1},
        {"empty answer",
         [](peers::PeerConnection &c) {
             c.readHttpRequest();
             c.close();
         },
         "connection closed without an answer", 1},
        // the whole exchange is bounded, not each wait: a server that never falls silent is
        // cut at the time-out all the same
        {"one byte every 50 ms",
         [&](peers::PeerConnection &c) {
             c.readHttpRequest();
             trickle(c, kHead + good, 50);
         },
         "no answer within 3 s",
         1,
         nullptr,
         {{"KOVATIMEOUT", "3000"}},
         4.5},
        {"answer past KOVAMAXIMUMANSWERSIZE",
         [&](peers::PeerConnection &c) {
             c.readHttpRequest();
             std::string big = good;
             big.insert(big.find("<responsedata>"), std::string(2 << 20, ' '));
             c.send(kHead + big);
             c.close();
         },
         "answer larger than 1048576 bytes",
         1,
         nullptr,
         {{"KOVAMAXIMUMANSWERSIZE", "1048576"}}},
        {"headers past 64 KB",
         [&](peers::PeerConnection &c) {
             c.readHttpRequest();
             c.send(paddedHead(100000) + good);
             c.close();
         },
         "answer headers larger than 65536 bytes", 1},
    };
    peers::SmtpPeer smtp;
    const int before = peers::openDescriptorCount();
    for (const SearchCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<peers::TcpPeer> search;
        int port = peers::unusedPort();
        if (c.serve) {
            search.reset(new peers::TcpPeer(c.serve));
            port = search->port();
        }
        ASSERT_EQ(create(port, smtp.port(), c.keys), 0);
        auto start = std::chrono::steady_clock::now();
        process();
        auto seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_LT(seconds, c.maxSeconds) << "the call must end near its time-out";
        std::vector<std::string> lines = documentLines();
        const std::string where = "4|Error, KOVAServer 127.0.0.1:" + std::to_string(port) + ": ";
        if (c.cause != nullptr) {
            std::vector<std::string> expected = {"5|Error, KOVAServer not found.\n",
                                                 where + c.cause + ".\n"};
            if (c.orCause != nullptr && lines != expected) expected[1] = where + c.orCause + ".\n";
            EXPECT_EQ(lines, expected);
            EXPECT_EQ(alertTask()->queryFailures, c.failures);
        } else {
            // a deep but well-formed answer is either refused with its cause or read as no match
            ASSERT_GE(lines.size(), 1u);
            EXPECT_TRUE(lines[0] == "5|Error, KOVAServer not found.\n" ||
                        lines[0] == "5|Error, KOVAServer responded with an error.\n")
                << lines[0];
            EXPECT_EQ(lines.size(), lines[0] == "5|Error, KOVAServer not found.\n" ? 2u : 1u);
        }
        EXPECT_EQ(alertTask()->matches, 0);
        destroy();
        search.reset();
    }
    EXPECT_EQ(smtp.connections(), 0);
    EXPECT_EQ(peers::openDescriptorCount(), before);
}

TEST_F(SearchFaults, FiftyMegabyteAnswerIsReadAndMailedOnce)
{
    std::string answer = successAnswer({{"ann", "ann@example.org", "A"}});
    const std::string filler = "<filler>" + std::string(50 * 1024 * 1024, 'x') + "</filler>";
    answer.insert(answer.find("<quil:numhits>"), filler);
    peers::TcpPeer search([&](peers::PeerConnection &c) {
        c.readHttpRequest();
        c.send(kHead + answer);
        c.close();
    });
    peers::SmtpPeer smtp;
    ASSERT_EQ(create(search.port(), smtp.port(), {{"KOVATIMEOUT", "20000"}}), 0);
    const int before = peers::openDescriptorCount();
    process();
    EXPECT_EQ(documentLines(),
              (std::vector<std::string>{"5|Document matched 1 agent.\n",
                                        "5|Creating Alert Mail for ann@example.org.\n",
                                        "5|Sending emails.\n"}));
    EXPECT_EQ(messagesTo(smtp, "ann@example.org"), 1);
    smtp.waitClosed(1);
    search.waitFinished(1);
    EXPECT_EQ(peers::openDescriptorCount(), before);
}

TEST_F(SearchFaults, DeepNestingInsideAnAgentRecordStillMailsItOnce)
{
    std::string extra;
    for (int i = 0; i < 100000; i++)
        extra += "<x>";
    for (int i = 0; i < 100000; i++)
        extra += "</x>";
    const std::string answer = successAnswer({{"ann", "ann@example.org", "A", "t", extra}});
    peers::TcpPeer search([&](peers::PeerConnection &c) {
        c.readHttpRequest();
        c.send(kHead + answer);
        c.close();
    });
    peers::SmtpPeer smtp;
    ASSERT_EQ(create(search.port(), smtp.port(), {{"KOVATIMEOUT", "20000"}}), 0);
    process();
    EXPECT_EQ(documentLines(),
              (std::vector<std::string>{"5|Document matched 1 agent.\n",
                                        "5|Creating Alert Mail for ann@example.org.\n",
                                        "5|Sending emails.\n"}));
    EXPECT_EQ(messagesTo(smtp, "ann@example.org"), 1);
}
