// The reference server behind a document: a silent one and a 100 MB one leave the call ending,
// the mails going out, the download removed and no descriptor open.
#include "module_fixture.h"
#include "http/fetch.h"

#include <chrono>
#include <stdio.h>

namespace
{
using searchtest::successAnswer;
class ReferenceFaults : public faults::ModuleFixture
{
};
} // namespace

// The page fetch waits its fixed 60 s at each step; the public operation with a short wait
// shows the silent server is let go, and the module's call ends when the server gives up.
TEST_F(ReferenceFaults, SilentServerIsLetGoAtTheTimeOut)
{
    const int before = peers::openDescriptorCount();
    {
        peers::TcpPeer silent([](peers::PeerConnection &c) { c.stall(); });
        char *answer = nullptr;
        int length = 0;
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(httpGetPageTimeout("127.0.0.1", silent.port(), "/slow.pdf", &answer, &length,
                                     nullptr, 0, nullptr, nullptr, 1),
                  0);
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_LT(seconds, 10.0);
        EXPECT_EQ(answer, nullptr);
    }
    EXPECT_EQ(peers::openDescriptorCount(), before);
}

TEST_F(ReferenceFaults, ServerThatStallsThenDropsStillLetsTheMailGo)
{
    searchtest::SearchServer search;
    search.answer(
        successAnswer({{"ann", "ann@example.org", "A", "t", "<attachment>on</attachment>"}}));
    peers::TcpPeer web([](peers::PeerConnection &c) {
        c.readHttpRequest();
        c.send("HTTP/1.0 200 OK\r\n\r\npartial");
        c.sleep(1500);
        c.reset();
    });
    peers::SmtpPeer smtp;
    snprintf(reference, sizeof reference, "http://127.0.0.1:%d/files/slow.pdf", web.port());
    ASSERT_EQ(create(search.port(), smtp.port(), {{"ATTACHFILEFROMREFERENCE", "on"}}), 0);
    process();
    EXPECT_EQ(messagesTo(smtp, "ann@example.org"), 1);
    EXPECT_EQ(fileExists("slow.pdf"), -1);
}

TEST_F(ReferenceFaults, HundredMegabyteDocumentIsFetchedAndRemoved)
{
    searchtest::SearchServer search;
    search.answer(successAnswer({}, 0));
    const size_t size = 100u * 1024 * 1024;
    peers::TcpPeer web([&](peers::PeerConnection &c) {
        c.readHttpRequest();
        c.send("HTTP/1.0 200 OK\r\nContent-Type: application/pdf\r\n\r\n");
        std::string block(1024 * 1024, 'p');
        for (size_t sent = 0; sent < size; sent += block.size())
            if (!c.send(block)) break;
        c.close();
    });
    peers::SmtpPeer smtp;
    snprintf(reference, sizeof reference, "http://127.0.0.1:%d/big.pdf", web.port());
    ASSERT_EQ(create(search.port(), smtp.port(), {{"ATTACHFILEFROMREFERENCE", "on"}}), 0);
    const int before = peers::openDescriptorCount();
    process();
    web.waitFinished(1, 30000);
    EXPECT_EQ(documentLines(), std::vector<std::string>{"5|Document matched 0 agents.\n"});
    EXPECT_EQ(fileExists("big.pdf"), -1) << "the download is removed after the call";
    EXPECT_EQ(smtp.connections(), 0);
    EXPECT_EQ(peers::openDescriptorCount(), before);
}
