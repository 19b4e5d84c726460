// http_proxy_test.cpp - requests through a real proxy (tinyproxy with Basic authentication) on
// the socket path and on the system-library path (both special proxy names), with the 407
// retry, the bypass of local names and the time-out.
#include <stdlib.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "http/http.h"
#include "peers/process_peer.h"
#include "peers/tcp_peer.h"

namespace
{

using peers::Script;
using peers::TcpPeer;

// code starts at 99, a value httpRequestSend is not expected to return, so an unset result stands
// out.
struct Result {
    int code = 99;
    int status = -1;
    std::string head;
    std::string body;
};

// The head is copied as a C string and the body by length, so NUL bytes in the body survive. Both
// buffers are released with free whatever came back.
Result send(HttpRequest *request)
{
    Result result;
    char *head = nullptr;
    char *body = nullptr;
    int length = 0;
    result.code = httpRequestSend(request, &result.status, &head, &body, &length);
    if (head != nullptr) {
        result.head = head;
    }
    if (body != nullptr) {
        result.body.assign(body, static_cast<size_t>(length));
    }
    free(head);
    free(body);
    return result;
}

// Owns one HttpRequest for a test. It sets the server, the path and a 5-second limit, and the
// destructor frees the record.
struct Request {
    HttpRequest *request = nullptr;
    Request(const char *host, int port, const char *path)
    {
        EXPECT_EQ(httpRequestCreate(&request), 0);
        EXPECT_EQ(httpSetServer(request, host, port), 0);
        EXPECT_EQ(httpSetPath(request, path), 0);
        httpSetTimeout(request, 5);
    }
    ~Request() { httpRequestFree(&request); }
};

// The Content-Length of 14 is exactly the length of "<hits>3</hits>", so the server's answer is
// self-consistent.
const char *const serverAnswer =
    "HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 14\r\n\r\n<hits>3</hits>";

// Environment variables set for one test and restored afterwards.
class ScopedEnvironment
{
  public:
    // Saves whether the variable existed and its old value before changing it. A null value unsets
    // the variable.
    void set(const char *name, const char *value)
    {
        const char *old = getenv(name);
        saved_.push_back({name, old != nullptr, old != nullptr ? old : ""});
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnvironment()
    {
        // Restoring in reverse order means a name set twice ends with the value it had before the
        // first set.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->had) {
                setenv(it->name.c_str(), it->value.c_str(), 1);
            } else {
                unsetenv(it->name.c_str());
            }
        }
    }

  private:
    struct Saved {
        std::string name;
        bool had;
        std::string value;
    };
    std::vector<Saved> saved_;
};

class ThroughTinyproxy : public ::testing::Test
{
  protected:
    // Skips without the proxy program, starts a proxy requiring alice/s3cret, and clears the proxy
    // variables. The environment is restored when the fixture is destroyed.
    void SetUp() override
    {
        if (!peers::commandAvailable("tinyproxy")) {
            GTEST_SKIP() << "tinyproxy is not installed (./alert.sh test installs it)";
        }
        proxy_ = std::make_unique<peers::TinyProxy>("alice", "s3cret");
        ASSERT_TRUE(proxy_->ok()) << proxy_->log();
        // The proxy must reach the loopback server, whatever the environment says.
        environment_.set("no_proxy", nullptr);
        environment_.set("NO_PROXY", nullptr);
        environment_.set("http_proxy", nullptr);
    }
    std::unique_ptr<peers::TinyProxy> proxy_;
    ScopedEnvironment environment_;
};

TEST_F(ThroughTinyproxy, SocketPathPostWithBasicCredentials)
{
    TcpPeer server(Script().readHttpRequest().send(serverAnswer).close());
    Request r("127.0.0.1", server.port(), "/ACTION=Query");
    httpSetMethod(r.request, "POST");
    httpSetVersion(r.request, "HTTP/1.1");
    httpSetContentType(r.request, "text/html");
    httpSetBody(r.request, "&Text=hello%20world");
    // A plain proxy host selects the socket path, and the credentials are meant for the proxy
    // alone.
    httpSetProxy(r.request, "127.0.0.1", proxy_->port(), "alice", "s3cret");
    Result got = send(r.request);
    ASSERT_EQ(got.code, 0) << proxy_->log();
    EXPECT_EQ(got.status, 200) << got.head;
    EXPECT_EQ(got.body, "<hits>3</hits>");
    const std::string seen = server.received();
    // The server sees the origin form, so the proxy rewrote the absolute request line. Only
    // "HTTP/1." is checked because the proxy may change the version.
    EXPECT_EQ(seen.rfind("POST /ACTION=Query HTTP/1.", 0), 0u) << seen;
    EXPECT_NE(seen.find("\r\n\r\n&Text=hello%20world"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("Proxy-Authorization"), std::string::npos) << "the proxy consumes it";
}

TEST_F(ThroughTinyproxy, SocketPathWithoutCredentialsGetsTheProxysRefusal)
{
    TcpPeer server(Script().readHttpRequest().send(serverAnswer).close());
    Request r("127.0.0.1", server.port(), "/ACTION=Query");
    // With no credentials the proxy refuses. The send still returns 0 with the proxy's 407 status,
    // and the server is never reached.
    httpSetProxy(r.request, "127.0.0.1", proxy_->port(), nullptr, nullptr);
    Result got = send(r.request);
    EXPECT_EQ(got.code, 0);
    EXPECT_EQ(got.status, 407);
    EXPECT_EQ(server.accepted(), 0);
}

TEST_F(ThroughTinyproxy, NamedProxyRetriesWithCredentialsAfter407)
{
    TcpPeer server(Script().readHttpRequest().send(serverAnswer).close());
    Request r("127.0.0.1", server.port(), "/ACTION=Query&Text=x");
    // The special prefix followed by a host switches the record to the system-library path, shown
    // by systemLibrary becoming 1.
    const std::string name = std::string(HTTP_CERNPROXY) + "127.0.0.1";
    ASSERT_EQ(httpSetProxy(r.request, name.c_str(), proxy_->port(), "alice", "s3cret"), 0);
    ASSERT_EQ(r.request->systemLibrary, 1);
    // The first attempt meets the proxy's 407, and this path then retries with the stored
    // credentials. The caller sees only the final 200 answer.
    Result got = send(r.request);
    ASSERT_EQ(got.code, 0) << proxy_->log();
    EXPECT_EQ(got.status, 200) << got.head;
    EXPECT_EQ(got.head.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << got.head;
    EXPECT_EQ(got.body, "<hits>3</hits>");
    const std::string seen = server.received();
    EXPECT_EQ(seen.rfind("GET /ACTION=Query&Text=x HTTP/1.", 0), 0u) << seen;
    // The system-library path adds its own fixed User-Agent and Accept lines, unlike the socket
    // path.
    EXPECT_NE(seen.find("User-Agent: Microsoft\r\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("Accept: */*\r\n"), std::string::npos) << seen;

    // Without credentials the 407 answer itself comes back.
    Request bare("127.0.0.1", server.port(), "/");
    httpSetProxy(bare.request, name.c_str(), proxy_->port(), nullptr, nullptr);
    Result refused = send(bare.request);
    EXPECT_EQ(refused.code, 0);
    EXPECT_EQ(refused.status, 407);
    // Still one accepted connection: the bare request was stopped at the proxy and never reached
    // the server.
    EXPECT_EQ(server.accepted(), 1);
}

TEST_F(ThroughTinyproxy, AutomaticProxyComesFromTheEnvironment)
{
    TcpPeer server(Script().readHttpRequest().send(serverAnswer).close());
    const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy_->port());
    // The automatic proxy name with port 0 takes the proxy address from http_proxy, which is
    // restored after the test.
    environment_.set("http_proxy", proxyUrl.c_str());
    Request r("127.0.0.1", server.port(), "/ACTION=Query");
    httpSetMethod(r.request, "POST");
    httpSetContentType(r.request, "text/html");
    httpSetBody(r.request, "&Text=abc");
    ASSERT_EQ(httpSetProxy(r.request, "quiln_autoproxy", 0, "alice", "s3cret"), 0);
    Result got = send(r.request);
    ASSERT_EQ(got.code, 0) << proxy_->log();
    EXPECT_EQ(got.status, 200) << got.head;
    EXPECT_EQ(got.body, "<hits>3</hits>");
    const std::string seen = server.received();
    EXPECT_EQ(seen.rfind("POST /ACTION=Query HTTP/1.", 0), 0u) << seen;
    // The header is spelled "Content-type" with a lowercase t, as this code writes it.
    EXPECT_NE(seen.find("Content-type: text/html\r\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("\r\n\r\n&Text=abc"), std::string::npos) << seen;
    // The proxy really was used: it logged the connection to the server.
    EXPECT_NE(proxy_->log().find(std::to_string(server.port())), std::string::npos);
}

TEST(HttpSystemLibrary, LocalNamesBypassTheProxy)
{
    TcpPeer server(Script().readHttpRequest().send(serverAnswer).close());
    // The target is localhost, so the request goes straight to the server even though the proxy
    // port has no listener. It uses the origin form and HTTP/1.0.
    Request r("localhost", server.port(), "/x");
    const std::string name = std::string(HTTP_CERNPROXY) + "127.0.0.1";
    httpSetProxy(r.request, name.c_str(), peers::unusedPort(), nullptr, nullptr);
    Result got = send(r.request);
    EXPECT_EQ(got.code, 0);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(server.received().rfind("GET /x HTTP/1.0\r\n", 0), 0u) << server.received();
}

TEST(HttpSystemLibrary, FailuresGiveExchangeError)
{
    // The marker only in another letter case names no proxy.
    TcpPeer server(Script().readHttpRequest().send(serverAnswer).close());
    Request unnamed("127.0.0.1", server.port(), "/x");
    // httpSetProxy still picks the system-library path for a lowercase name, as the record tests
    // show, so the failure is the -2 exchange error rather than a setter code.
    httpSetProxy(unnamed.request, "quiln_cernproxy127.0.0.1", server.port(), nullptr, nullptr);
    EXPECT_EQ(send(unnamed.request).code, -2);

    const std::string name = std::string(HTTP_CERNPROXY) + "127.0.0.1";
    Request refused("127.0.0.1", 80, "/x");
    // Nothing listens on the proxy port, so the exchange fails with -2 before port 80 matters.
    httpSetProxy(refused.request, name.c_str(), peers::unusedPort(), nullptr, nullptr);
    EXPECT_EQ(send(refused.request).code, -2);

    TcpPeer silent(Script().stall());
    Request quiet("127.0.0.1", 80, "/x");
    // A 1-second limit against a silent proxy must end the exchange with -2 well within 5 seconds.
    httpSetTimeout(quiet.request, 1);
    httpSetProxy(quiet.request, name.c_str(), silent.port(), nullptr, nullptr);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(send(quiet.request).code, -2);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5.0);
}

} // namespace
