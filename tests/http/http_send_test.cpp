// http_send_test.cpp - httpRequestSend against loopback peers: the exact request texts (direct,
// through a proxy, with credentials, HTTP/1.1 with "Connection: close"), the answer split, and
// failures.
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "http/http.h"
#include "peers/tcp_peer.h"

namespace
{

using namespace std::string_literals;
using peers::Script;
using peers::TcpPeer;

// The null flags record whether httpRequestSend left head and body null, which the failure tests
// check.
struct Result {
    int code = 99;
    int status = -1;
    std::string head;
    std::string body;
    bool headNull = true;
    bool bodyNull = true;
};

struct Request {
    HttpRequest *request = nullptr;
    Request(const char *host, int port, const char *path)
    {
        EXPECT_EQ(httpRequestCreate(&request), 0);
        EXPECT_EQ(httpSetServer(request, host, port), 0);
        if (path != nullptr) {
            EXPECT_EQ(httpSetPath(request, path), 0);
        }
        httpSetTimeout(request, 5);
    }
    ~Request() { httpRequestFree(&request); }

    Result send()
    {
        Result result;
        // Both start non-null so that a null afterwards proves the send wrote it.
        char *head = reinterpret_cast<char *>(1);
        char *body = reinterpret_cast<char *>(1);
        int length = -1;
        result.code = httpRequestSend(request, &result.status, &head, &body, &length);
        result.headNull = head == nullptr;
        result.bodyNull = body == nullptr;
        if (head != nullptr) {
            result.head = head;
        }
        if (body != nullptr) {
            result.body.assign(body, static_cast<size_t>(length));
            // At least 20 NUL bytes must follow the body, so callers may scan a little past the
            // end or treat the body as a C string.
            for (int i = 0; i < 20; ++i) {
                EXPECT_EQ(body[length + i], '\0');
            }
        }
        free(head);
        free(body);
        return result;
    }
};

// There is no Content-Length, so the body is whatever arrives before the peer closes.
const char *const okAnswer = "HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n\r\n<answer/>";

Script answering(const std::string &answer)
{
    return Script().readHttpRequest().send(answer).close();
}

TEST(HttpRequestSend, GetIsExactlyRequestLinePragmaHostAndBlankLine)
{
    TcpPeer server(answering(okAnswer));
    Request r("127.0.0.1", server.port(), "/ACTION=Query");
    Result got = r.send();
    EXPECT_EQ(got.code, 0);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.head, "HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n\r\n");
    EXPECT_EQ(got.body, "<answer/>");
    // A direct request uses the origin-form path, a Host line without the port, and no
    // Proxy-Connection line, unlike the page fetch.
    EXPECT_EQ(server.received(), "GET /ACTION=Query HTTP/1.0\r\n"
                                 "Pragma: No-Cache\r\n"
                                 "Host: 127.0.0.1\r\n"
                                 "\r\n");
}

TEST(HttpRequestSend, Http11PostCarriesTypeLengthBodyAndConnectionClose)
{
    // A keep-alive server that would hold the connection open: "Connection: close" makes it
    // close after the answer, so the send ends at once instead of after the time-out.
    TcpPeer server([](peers::PeerConnection &connection) {
        connection.readHttpRequest();
        connection.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        if (connection.received().find("\r\nConnection: close\r\n") == std::string::npos) {
            connection.stall();
        }
    });
    Request r("127.0.0.1", server.port(), "/ACTION=Query");
    httpSetMethod(r.request, "POST");
    httpSetVersion(r.request, "HTTP/1.1");
    httpSetContentType(r.request, "text/html");
    httpSetBody(r.request, "&MaxResults=5000&Print=All&DatabaseMatch=Agent&Text=a%20b");
    auto start = std::chrono::steady_clock::now();
    Result got = r.send();
    // Returning in under 3 seconds, with a 5-second limit, shows the send ended because the peer
    // closed.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 3.0);
    EXPECT_EQ(got.code, 0);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "ok");
    EXPECT_EQ(server.received(), "POST /ACTION=Query HTTP/1.1\r\n"
                                 "Pragma: No-Cache\r\n"
                                 "Host: 127.0.0.1\r\n"
                                 "Connection: close\r\n"
                                 "Content-type: text/html\r\n"
                                 "Content-Length: 57\r\n"
                                 "\r\n"
                                 "&MaxResults=5000&Print=All&DatabaseMatch=Agent&Text=a%20b");
}

TEST(HttpRequestSend, ProxyGetsTheAbsoluteFormAndTheHostWithoutPort)
{
    TcpPeer proxy(answering(okAnswer));
    Request r("h", 9000, "/ACTION=Query");
    httpSetProxy(r.request, "127.0.0.1", proxy.port(), nullptr, nullptr);
    Result got = r.send();
    EXPECT_EQ(got.code, 0);
    // Through a proxy the request line carries the absolute form with the server's port. The Host
    // line still has no port.
    EXPECT_EQ(proxy.received(), "GET http://h:9000/ACTION=Query HTTP/1.0\r\n"
                                "Pragma: No-Cache\r\n"
                                "Host: h\r\n"
                                "\r\n");
}

TEST(HttpRequestSend, ProxyCredentialsGoAsBasicAuthorization)
{
    struct Case {
        const char *user;
        const char *password;
        const char *line;
    };
    const Case cases[] = {
        {"u", nullptr, "Proxy-Authorization: Basic dTo=\r\n"},
        {"alice", "s3cret", "Proxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n"},
        {nullptr, "s3cret", ""},
    };
    for (const Case &c : cases) {
        TcpPeer proxy(answering(okAnswer));
        Request r("h", 9000, "/q");
        httpSetProxy(r.request, "127.0.0.1", proxy.port(), c.user, c.password);
        EXPECT_EQ(r.send().code, 0);
        EXPECT_EQ(proxy.received(), std::string("GET http://h:9000/q HTTP/1.0\r\n"
                                                "Pragma: No-Cache\r\n") +
                                        c.line + "Host: h\r\n\r\n");
    }
}

TEST(HttpRequestSend, ProxyPortZeroUsesTheServerPortAndAbsolutePathsStay)
{
    TcpPeer proxy(answering(okAnswer));
    // Proxy port 0 means the proxy is dialled on the server port, here the peer's. A path that
    // already starts with the scheme in any case is sent unchanged, not prefixed again.
    Request r("h", proxy.port(), "HTTP://other:1/x");
    httpSetProxy(r.request, "127.0.0.1", 0, nullptr, nullptr);
    EXPECT_EQ(r.send().code, 0);
    EXPECT_EQ(proxy.received(), "GET HTTP://other:1/x HTTP/1.0\r\n"
                                "Pragma: No-Cache\r\n"
                                "Host: h\r\n\r\n");
}

TEST(HttpRequestSend, AnswerShapes)
{
    struct Case {
        const char *answer;
        int status;
        const char *head;
        const char *body;
    };
    // The head ends at the first blank line, written with CRLF or with LF. The status is the
    // number after the spaces following the version. With no blank line the whole answer is body
    // and the status is 0.
    const Case cases[] = {
        {"HTTP/1.0 200 OK\n\nbody", 200, "HTTP/1.0 200 OK\n\n", "body"},
        {"HTTP/1.1 404 Not Found\r\nA: b\r\n\r\nx\n\ny", 404,
         "HTTP/1.1 404 Not Found\r\nA: b\r\n\r\n", "x\n\ny"},
        {"just a body without an empty line", 0, "", "just a body without an empty line"},
        {"HTTP/1.1 500 Oops\r\n\r\n", 500, "HTTP/1.1 500 Oops\r\n\r\n", ""},
        {"HTTP/1.1    302 Found\r\n\r\nmoved", 302, "HTTP/1.1    302 Found\r\n\r\n", "moved"},
    };
    for (const Case &c : cases) {
        TcpPeer server(answering(c.answer));
        Request r("127.0.0.1", server.port(), "/");
        Result got = r.send();
        EXPECT_EQ(got.code, 0) << c.answer;
        EXPECT_EQ(got.status, c.status) << c.answer;
        EXPECT_EQ(got.head, c.head) << c.answer;
        EXPECT_EQ(got.body, c.body) << c.answer;
    }
}

TEST(HttpRequestSend, EmptyAnswerIsSuccessWithEmptyBody)
{
    // The peer closes without answering, yet the send succeeds with status 0. Its body is an empty
    // heap string, not null.
    TcpPeer server(Script().readHttpRequest().close());
    Request r("127.0.0.1", server.port(), "/");
    Result got = r.send();
    EXPECT_EQ(got.code, 0);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.head, "");
    EXPECT_EQ(got.body, "");
    EXPECT_FALSE(got.bodyNull);
}

TEST(HttpRequestSend, FailuresAndMissingParts)
{
    // A refused connection gives -2 and leaves both outputs null, so nothing needs releasing.
    Request refused("127.0.0.1", peers::unusedPort(), "/");
    Result got = refused.send();
    EXPECT_EQ(got.code, -2);
    EXPECT_TRUE(got.headNull);
    EXPECT_TRUE(got.bodyNull);

    TcpPeer silent(Script().stall());
    Request quiet("127.0.0.1", silent.port(), "/");
    httpSetTimeout(quiet.request, 1);
    EXPECT_EQ(quiet.send().code, -2);

    // A missing path, port 0, an unset server host and a null record all give -3, checked before
    // any connection is tried.
    Request noPath("127.0.0.1", 80, nullptr);
    EXPECT_EQ(noPath.send().code, -3);
    Request noPort("127.0.0.1", 0, "/");
    EXPECT_EQ(noPort.send().code, -3);
    HttpRequest *empty = nullptr;
    ASSERT_EQ(httpRequestCreate(&empty), 0);
    httpSetPath(empty, "/");
    int status = 0;
    char *head = nullptr;
    char *body = nullptr;
    int length = 0;
    EXPECT_EQ(httpRequestSend(empty, &status, &head, &body, &length), -3);
    EXPECT_EQ(httpRequestSend(nullptr, &status, &head, &body, &length), -3);
    httpRequestFree(&empty);
}

TEST(HttpSplitAnswer, SplitRulesOnTheRawBytes)
{
    struct Case {
        std::string answer;
        int status;
        size_t headLength;
    };
    // Traces: "A\r\n\r\nB..." splits after 5 bytes and "A\n\nB..." after 3, so the earlier blank
    // line of either kind wins. "HTTP/1.1 20" has no blank line but still yields status 20. A
    // leading "xx " does not stop the status being found.
    const Case cases[] = {
        {"A\r\n\r\nB\n\nC", 0, 5},
        {"A\n\nB\r\n\r\nC", 0, 3},
        {"\n\nabc", 0, 2},
        {"HTTP/1.0 200 OK\r\n\r\na\0b"s, 200, 19},
        {"HTTP/1.1", 0, 0},
        {"HTTP/1.1 20", 20, 0},
        {"", 0, 0},
        {"xx HTTP/1.1 201 Created\r\n\r\n", 201, 27},
    };
    for (const Case &c : cases) {
        int status = -1;
        char *head = nullptr;
        char *body = nullptr;
        int length = -1;
        ASSERT_EQ(httpSplitAnswer(c.answer.data(), static_cast<int>(c.answer.size()), &status,
                                  &head, &body, &length),
                  0);
        EXPECT_EQ(status, c.status) << c.answer;
        EXPECT_EQ(strlen(head), c.headLength) << c.answer;
        EXPECT_EQ(static_cast<size_t>(length), c.answer.size() - c.headLength) << c.answer;
        // The body is the exact remainder after the head, NUL bytes included, and its length is
        // the total minus the head length.
        EXPECT_EQ(std::string(body, length), c.answer.substr(c.headLength)) << c.answer;
        free(head);
        free(body);
    }
}

TEST(HttpSplitAnswer, RandomAnswersSplitIntoHeadAndBody)
{
    std::mt19937 random(11);
    // The pieces include a NUL and a number too large for an int, so the status rule is tested on
    // overflowing digits.
    const std::string pieces[] = {"HTTP/", "1.1 ", "200", "\r\n", "\n",
                                  "\r",    " ",    "OK",  "\0"s,  "99999999999999999999"};
    for (int round = 0; round < 20000; ++round) {
        std::string answer;
        int parts = static_cast<int>(random() % 10);
        for (int i = 0; i < parts; ++i) {
            if (random() % 4 == 0) {
                answer += static_cast<char>(random() % 256);
            } else {
                answer += pieces[random() % std::size(pieces)];
            }
        }
        int status = -1;
        char *head = nullptr;
        char *body = nullptr;
        int length = -1;
        ASSERT_EQ(httpSplitAnswer(answer.data(), static_cast<int>(answer.size()), &status, &head,
                                  &body, &length),
                  0);
        // The head is a C string: a NUL inside it shortens it for the caller.
        std::string headText(head);
        EXPECT_EQ(answer.compare(0, headText.size(), headText), 0);
        EXPECT_EQ(std::string(body, length), answer.substr(answer.size() - length));
        // Even with overflowing or garbled digits the status is never negative.
        EXPECT_GE(status, 0);
        free(head);
        free(body);
    }
}

} // namespace
