// The reference server behind a document: a silent one and a 100 MB one leave the call ending,
// the mails going out, the download removed and no descriptor open.
#include "module_fixture.h"
#include "http/fetch.h"

#include <dirent.h>
#include <string.h>
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <stdio.h>
#include <unistd.h>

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
    // the search server's side of its connection closes just after the call ends
    for (int i = 0; i < 100 && peers::openDescriptorCount() != before; i++)
        usleep(20 * 1000);
    EXPECT_EQ(peers::openDescriptorCount(), before);
}

// References that trickle, never answer, are too large, answer 404 (with "200 OK" in the
// body), or are no HTTP address: the call ends within the
// download deadline, the mail goes without attachment, and one line names the user and why.
TEST_F(ReferenceFaults, MisbehavingReferencesEndInTimeWithTheMissingAttachmentLogged)
{
    searchtest::SearchServer search;
    search.answer(
        successAnswer({{"ann", "ann@example.org", "A", "t", "<attachment>on</attachment>"}}));
    struct Case {
        const char *name;
        std::function<void(peers::PeerConnection &)> serve;
        const char *path;
        std::string reason;
    } cases[] = {
        {"trickle",
         [](peers::PeerConnection &c) {
             c.readHttpRequest();
             c.send("HTTP/1.0 200 OK\r\n\r\n");
             for (int i = 0; i < 40 && c.send("x"); i++)
                 c.sleep(200);
             c.close();
         },
         "/slow.pdf", "no complete answer within 2 seconds"},
        {"silent", [](peers::PeerConnection &c) { c.stall(); }, "/never.pdf",
         "no complete answer within 2 seconds"},
        {"too large",
         [](peers::PeerConnection &c) {
             c.readHttpRequest();
             c.send("HTTP/1.0 200 OK\r\n\r\n");
             std::string block(256 * 1024, 'p');
             for (int i = 0; i < 800 && c.send(block); i++) {
             }
             c.close();
         },
         "/big.pdf", "the document is larger than 1048576 bytes"},
        {"404",
         [](peers::PeerConnection &c) {
             c.readHttpRequest();
             c.send("HTTP/1.0 404 Not Found\r\n\r\n<p>200 OK</p>");
             c.close();
         },
         "/gone.pdf", "the server answered with status 404"},
    };
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const long peakBefore = before.ru_maxrss;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        peers::TcpPeer web(c.serve);
        peers::SmtpPeer smtp;
        snprintf(reference, sizeof reference, "http://127.0.0.1:%d%s", web.port(), c.path);
        ASSERT_EQ(create(search.port(), smtp.port(),
                         {{"ATTACHFILEFROMREFERENCE", "on"},
                          {"DOWNLOADTIMEOUT", "2"},
                          {"ATTACHMENTMAXIMUMSIZE", "1048576"}}),
                  0);
        auto start = std::chrono::steady_clock::now();
        process();
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_LT(seconds, 6.0) << "the deadline bounds the download";
        EXPECT_EQ(messagesTo(smtp, "ann@example.org"), 1);
        EXPECT_EQ(countStartingWith("Warning, no attachment for ann: " + c.reason + "."), 1);
        ASSERT_EQ(smtp.messages().size(), 1u);
        EXPECT_EQ(smtp.messages()[0].find("Content-Disposition"), std::string::npos);
        destroy();
    }
    // the 200 MB reference was read no further than its cap
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    EXPECT_LT(usage.ru_maxrss - peakBefore, 64L * 1024) << "KiB more at the peak";
    peers::SmtpPeer smtp;
    snprintf(reference, sizeof reference, "file:///etc/passwd");
    ASSERT_EQ(create(search.port(), smtp.port(), {{"ATTACHFILEFROMREFERENCE", "on"}}), 0);
    process();
    EXPECT_EQ(countStartingWith("Warning, no attachment for ann: the reference is no HTTP "
                                "address."),
              1);
}

// A disk that takes only part of the document (a file size limit stands in for a full disk):
// the short file is removed and never attached, and the line says why.
TEST_F(ReferenceFaults, AShortWriteAttachesNothing)
{
    searchtest::SearchServer search;
    search.answer(
        successAnswer({{"ann", "ann@example.org", "A", "t", "<attachment>on</attachment>"}}));
    peers::TcpPeer web([](peers::PeerConnection &c) {
        c.readHttpRequest();
        c.send("HTTP/1.0 200 OK\r\n\r\n" + std::string(256 * 1024, 'd'));
        c.close();
    });
    peers::SmtpPeer smtp;
    snprintf(reference, sizeof reference, "http://127.0.0.1:%d/report.pdf", web.port());
    ASSERT_EQ(create(search.port(), smtp.port(), {{"ATTACHFILEFROMREFERENCE", "on"}}), 0);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    small.rlim_cur = 64 * 1024;
    signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    process();
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, SIG_DFL);
    EXPECT_EQ(countStartingWith("Warning, no attachment for ann: the file alert-download-"), 1);
    ASSERT_EQ(smtp.messages().size(), 1u);
    EXPECT_EQ(smtp.messages()[0].find("Content-Disposition"), std::string::npos);
    EXPECT_EQ(smtp.messages()[0].find("dddd"), std::string::npos) << "nothing of the file";
    // only this process's files: test programs running side by side share the folder
    const std::string mine = "alert-download-" + std::to_string(getpid()) + "-";
    DIR *folder = opendir(".");
    ASSERT_NE(folder, nullptr);
    while (dirent *entry = readdir(folder))
        EXPECT_NE(strncmp(entry->d_name, mine.c_str(), mine.size()), 0)
            << "the short file was left: " << entry->d_name;
    closedir(folder);
    destroy();
}
