// fetch_page_test.cpp - the page fetch's exact request (straight and through a proxy with
// credentials), refusal of hosts and paths that would add request lines, failures, and real
// peers: Python's http.server and tinyproxy with Basic authentication.
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "http/fetch.h"
#include "peers/process_peer.h"
#include "peers/tcp_peer.h"

namespace
{

using peers::Script;
using peers::TcpPeer;

// The scripted peers send this answer, and a fetch returns it whole, status line and headers
// included, so the straight-request test can compare the page text with it byte for byte.
const char *const pageAnswer = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nthe page";

// Holds what one fetch gave back: the return code, a copy of the answer bytes, and whether any
// answer buffer came back at all. A failed fetch therefore shows as set == false with empty text.
struct Page {
    int result = -1;
    std::string text;
    bool set = false;
};

// Calls httpGetPageTimeout with outputs that start null and -1. It copies exactly length bytes, so
// bytes after a NUL are kept too, and releases the buffer with free. The defaults mean no proxy,
// no credentials and a 5-second limit.
Page fetch(const char *host, int port, const char *path, const char *proxyHost = nullptr,
           int proxyPort = 0, const char *user = nullptr, const char *password = nullptr,
           int timeout = 5)
{
    Page page;
    char *answer = nullptr;
    int length = -1;
    page.result = httpGetPageTimeout(host, port, path, &answer, &length, proxyHost, proxyPort, user,
                                     password, timeout);
    if (answer != nullptr) {
        page.set = true;
        page.text.assign(answer, static_cast<size_t>(length));
        // The byte one past the reported length must be a terminator, so callers may also treat
        // the answer as a C string.
        EXPECT_EQ(answer[length], '\0');
        free(answer);
    }
    return page;
}

TEST(HttpGetPage, StraightRequestIsExactlyTheAbsoluteGet)
{
    // The peer reads up to the blank line, answers and closes. received() is therefore exactly the
    // request the fetch wrote.
    TcpPeer peer(Script().readUntil("\r\n\r\n").send(pageAnswer).close());
    Page page = fetch("127.0.0.1", peer.port(), "/docs/a.html?x=1");
    EXPECT_EQ(page.result, 1);
    EXPECT_EQ(page.text, pageAnswer);
    EXPECT_EQ(peer.received(), "GET http://127.0.0.1:" + std::to_string(peer.port()) +
                                   "/docs/a.html?x=1 HTTP/1.0\r\n"
                                   "Proxy-Connection: Keep-Alive\r\n"
                                   "Pragma: No-Cache\r\n"
                                   "\r\n");
}

TEST(HttpGetPage, ProxyGetsTheRequestWithBasicCredentials)
{
    TcpPeer proxy(Script().readUntil("\r\n\r\n").send(pageAnswer).close());
    Page page = fetch("docs.example.org", 8080, "/a", "127.0.0.1", proxy.port(), "alice", "s3cret");
    EXPECT_EQ(page.result, 1);
    EXPECT_EQ(proxy.received(), "GET http://docs.example.org:8080/a HTTP/1.0\r\n"
                                "Proxy-Connection: Keep-Alive\r\n"
                                "Pragma: No-Cache\r\n"
                                "Proxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n"
                                "\r\n");
}

TEST(HttpGetPage, CredentialsNeedBothUserAndPassword)
{
    // Each pair lacks one credential, either empty or null. In every case the request carries no
    // Proxy-Authorization line, yet the fetch still succeeds.
    for (auto [user, password] : {std::pair<const char *, const char *>{"alice", ""},
                                  {"alice", nullptr},
                                  {"", "s3cret"},
                                  {nullptr, "s3cret"}}) {
        TcpPeer proxy(Script().readUntil("\r\n\r\n").send(pageAnswer).close());
        Page page = fetch("h", 80, "/a", "127.0.0.1", proxy.port(), user, password);
        EXPECT_EQ(page.result, 1);
        EXPECT_EQ(proxy.received().find("Proxy-Authorization"), std::string::npos);
    }
}

TEST(HttpGetPage, ProxyPortZeroUsesThePagePort)
{
    TcpPeer proxy(Script().readUntil("\r\n\r\n").send(pageAnswer).close());
    // With proxy port 0 the fetch connects to the proxy host on the page port, which here is the
    // peer's port. The request line still names docs.example.org.
    Page page = fetch("docs.example.org", proxy.port(), "/a", "127.0.0.1", 0);
    EXPECT_EQ(page.result, 1);
    EXPECT_EQ(proxy.received().rfind("GET http://docs.example.org:", 0), 0u);
    // An empty proxy host means no proxy.
    TcpPeer direct(Script().readUntil("\r\n\r\n").send(pageAnswer).close());
    EXPECT_EQ(fetch("127.0.0.1", direct.port(), "/b", "", peers::unusedPort()).result, 0)
        << "the proxy port still applies to the page host";
}

TEST(HttpGetPage, HostOrPathWithBlanksOrControlBytesSendsNothing)
{
    TcpPeer peer(Script().readUntil("\r\n\r\n").send(pageAnswer).close());
    const std::string port = std::to_string(peer.port());
    struct Case {
        const char *host;
        const char *path;
    };
    // Each case puts a CR, LF, space, tab or DEL byte into the path or the host, any of which
    // could split or extend the request line.
    const Case cases[] = {
        {"127.0.0.1", "/a HTTP/1.0\r\nX-Injected: 1\r\n\r\nGET /b"},
        {"127.0.0.1", "/a\nb"},
        {"127.0.0.1", "/a b"},
        {"127.0.0.1", "/a\tb"},
        {"127.0.0.1", "/a\x7f"},
        {"127.0.0.1\r\nX: y", "/a"},
        {"127.0.0.1 ", "/a"},
    };
    for (const Case &c : cases) {
        Page page = fetch(c.host, peer.port(), c.path);
        EXPECT_EQ(page.result, 0);
        EXPECT_FALSE(page.set);
    }
    // No case opened a connection: the refusal happens before connecting. That leaves the one peer
    // free to serve the final, valid fetch.
    EXPECT_EQ(peer.accepted(), 0);
    // Bytes above 0x7f are not control bytes.
    EXPECT_EQ(fetch("127.0.0.1", peer.port(), "/caf\xc3\xa9").result, 1);
}

TEST(HttpGetPage, FailuresLeaveTheOutputsAlone)
{
    // After every failing call below, these two outputs must still hold exactly these values.
    char *answer = reinterpret_cast<char *>(0x10);
    int length = 77;
    // A null host, null path or null answer pointer each return 0. httpGetPage is the form without
    // a time-limit argument.
    EXPECT_EQ(httpGetPage(nullptr, 80, "/", &answer, &length, nullptr, 0, nullptr, nullptr), 0);
    EXPECT_EQ(httpGetPage("h", 80, nullptr, &answer, &length, nullptr, 0, nullptr, nullptr), 0);
    EXPECT_EQ(httpGetPage("h", 80, "/", nullptr, &length, nullptr, 0, nullptr, nullptr), 0);
    // Nothing listens on an unused port, so the connection is refused.
    EXPECT_EQ(httpGetPageTimeout("127.0.0.1", peers::unusedPort(), "/", &answer, &length, nullptr,
                                 0, nullptr, nullptr, 5),
              0);
    // This peer closes without sending anything. The fetch treats an empty answer as failure,
    // whereas httpRequestSend reports an empty answer as success.
    TcpPeer empty(Script().readUntil("\r\n\r\n").close());
    EXPECT_EQ(httpGetPageTimeout("127.0.0.1", empty.port(), "/", &answer, &length, nullptr, 0,
                                 nullptr, nullptr, 5),
              0);
    EXPECT_EQ(answer, reinterpret_cast<char *>(0x10));
    EXPECT_EQ(length, 77);
}

TEST(HttpGetPage, SilentServerFailsAfterTheTimeOut)
{
    // The peer accepts the connection but never answers, so only the time limit can end the fetch.
    TcpPeer peer(Script().stall());
    auto start = std::chrono::steady_clock::now();
    Page page = fetch("127.0.0.1", peer.port(), "/", nullptr, 0, nullptr, nullptr, 1);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(page.result, 0);
    // The lower bound is a little under the 1-second limit and the upper bound leaves room for
    // slow machines. An early return or a wait on a longer built-in limit would both fail.
    EXPECT_GE(seconds, 0.9);
    EXPECT_LT(seconds, 4.0);
}

// Python's server maps an absolute request target onto its directory tree, so the document
// is served from <root>/http:/127.0.0.1:<port>/ when asked for directly.
class RealPeers : public ::testing::Test
{
  protected:
    // Skips when python3 is missing. Otherwise it makes a temporary root, picks a free port,
    // creates the directory the absolute request maps to, writes the document there and starts the
    // server.
    void SetUp() override
    {
        if (!peers::commandAvailable("python3")) {
            GTEST_SKIP() << "python3 is not installed (./alert.sh test installs it)";
        }
        root_ = peers::makeTempDirectory("pages");
        ASSERT_FALSE(root_.empty());
        port_ = peers::unusedPort();
        const std::string mapped = root_ + "/http:/127.0.0.1:" + std::to_string(port_);
        ASSERT_EQ(system(("mkdir -p '" + mapped + "'").c_str()), 0);
        // The same document goes at the root and under the mapped directory, so it is served
        // whichever way the request target is mapped.
        for (const std::string &dir : {root_, mapped}) {
            std::ofstream(dir + "/doc.txt") << document;
        }
        server_ = std::make_unique<peers::ProcessPeer>(
            std::vector<std::string>{"python3", "-m", "http.server", std::to_string(port_),
                                     "--bind", "127.0.0.1", "--directory", root_},
            port_);
        ASSERT_TRUE(server_->ok()) << "python3 -m http.server did not start";
    }
    void TearDown() override
    {
        server_.reset();
        // TearDown also runs after a skip in SetUp, when root_ was never filled in. The check
        // keeps removeTree away from an empty path.
        if (!root_.empty()) {
            peers::removeTree(root_);
        }
    }
    static constexpr const char *document = "a reference document\nwith two lines\n";
    std::string root_;
    int port_ = 0;
    std::unique_ptr<peers::ProcessPeer> server_;
};

// The size comparison comes first so that text.size() - tail.size() cannot wrap around for a short
// text.
bool endsWith(const std::string &text, const std::string &tail)
{
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST_F(RealPeers, PageFromPythonHttpServer)
{
    // The fetch sends the absolute form, which the server resolves into the mapped directory
    // prepared in SetUp.
    Page page = fetch("127.0.0.1", port_, "/doc.txt");
    ASSERT_EQ(page.result, 1);
    EXPECT_EQ(page.text.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << page.text;
    // The page is the server's own head followed by the exact document after the blank line.
    EXPECT_TRUE(endsWith(page.text, std::string("\r\n\r\n") + document)) << page.text;
}

TEST_F(RealPeers, PageThroughTinyproxyWithBasicAuthentication)
{
    if (!peers::commandAvailable("tinyproxy")) {
        GTEST_SKIP() << "tinyproxy is not installed (./alert.sh test installs it)";
    }
    peers::TinyProxy proxy("alice", "s3cret");
    ASSERT_TRUE(proxy.ok()) << proxy.log();

    // The fetch talks only to the proxy, which forwards to the local server using the page host
    // and port from the request line.
    Page page = fetch("127.0.0.1", port_, "/doc.txt", "127.0.0.1", proxy.port(), "alice", "s3cret");
    ASSERT_EQ(page.result, 1) << proxy.log();
    EXPECT_NE(page.text.find(" 200 OK\r\n"), std::string::npos) << page.text;
    EXPECT_TRUE(endsWith(page.text, document)) << page.text;

    Page refused =
        fetch("127.0.0.1", port_, "/doc.txt", "127.0.0.1", proxy.port(), "alice", "wrong");
    // A refusal from the proxy still returns 1, because the fetch reports only that an answer
    // arrived. The status has to be read from the text.
    ASSERT_EQ(refused.result, 1) << "an error page is still a page";
    // tinyproxy answers wrong credentials with 401 (missing ones with 407).
    EXPECT_TRUE(refused.text.rfind("HTTP/1.0 401 ", 0) == 0 ||
                refused.text.rfind("HTTP/1.0 407 ", 0) == 0)
        << refused.text;
    // The document is absent, so the proxy did not forward the refused request.
    EXPECT_EQ(refused.text.find(document), std::string::npos);
}

} // namespace
