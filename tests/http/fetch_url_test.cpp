// fetch_url_test.cpp - splitting reference URLs into host, port and path, including input
// that is not a URL at all.
#include <stdlib.h>

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "http/fetch.h"

namespace
{

// Holds urlSplit's outputs. hostNull and pathNull record whether it left each pointer null, which
// the failure tests rely on.
struct Split {
    int result = -1;
    std::string host;
    int port = -1;
    std::string path;
    bool hostNull = true;
    bool pathNull = true;
};

Split split(const char *url)
{
    Split out;
    // Both pointers start non-null, so a null after the call shows urlSplit wrote it. Afterwards
    // each is either null or a heap string the caller releases with free.
    char *host = reinterpret_cast<char *>(1);
    char *path = reinterpret_cast<char *>(1);
    out.result = urlSplit(url, &host, &out.port, &path);
    out.hostNull = host == nullptr;
    out.pathNull = path == nullptr;
    if (host != nullptr) {
        out.host = host;
    }
    if (path != nullptr) {
        out.path = path;
    }
    free(host);
    free(path);
    return out;
}

TEST(UrlSplit, ReferencesSplitIntoHostPortAndPath)
{
    struct Case {
        const char *url;
        const char *host;
        int port;
        const char *path;
    };
    // The default port is 80 for http and 443 for https. Scheme letters may be any case, and the
    // host keeps its case. An empty port gives 0, digits stop at the first non-digit (12ab gives
    // 12), and an overflowing port is held at 2147483647. The host may be empty, and a URL without
    // a slash gives an empty path.
    const Case cases[] = {
        {"http://www.example.org/docs/a.html", "www.example.org", 80, "/docs/a.html"},
        {"http://www.example.org:8080/docs/a.html", "www.example.org", 8080, "/docs/a.html"},
        {"http://www.example.org:8080", "www.example.org", 8080, ""},
        {"http://www.example.org", "www.example.org", 80, ""},
        {"https://secure.example.org/x", "secure.example.org", 443, "/x"},
        {"HTTPS://secure.example.org:8443/x", "secure.example.org", 8443, "/x"},
        {"HTTP://WWW.EXAMPLE.ORG/Docs/A.html", "WWW.EXAMPLE.ORG", 80, "/Docs/A.html"},
        {"http://h/search?q=a/b&x=1", "h", 80, "/search?q=a/b&x=1"},
        {"http://10.0.0.7:81/", "10.0.0.7", 81, "/"},
        {"http://h:/p", "h", 0, "/p"},
        {"http://h:12ab/p", "h", 12, "/p"},
        {"http://h:99999999999999/p", "h", 2147483647, "/p"},
        {"http:///p", "", 80, "/p"},
    };
    for (const Case &c : cases) {
        Split got = split(c.url);
        EXPECT_EQ(got.result, 1) << c.url;
        EXPECT_EQ(got.host, c.host) << c.url;
        EXPECT_EQ(got.port, c.port) << c.url;
        EXPECT_EQ(got.path, c.path) << c.url;
        // The path is an empty string, never null, even when the URL has no path.
        EXPECT_FALSE(got.pathNull) << c.url;
    }
}

TEST(UrlSplit, NonUrlsFailWithNothingToRelease)
{
    // Inputs that fail: no scheme, another scheme, a single slash, empty text, a bare scheme word,
    // or a scheme without a colon.
    for (const char *url : {"www.example.org/docs", "ftp://h/p", "http:/h/p", "", "http",
                            "mailto:someone@example.org"}) {
        Split got = split(url);
        EXPECT_EQ(got.result, 0) << url;
        EXPECT_TRUE(got.hostNull) << url;
        EXPECT_TRUE(got.pathNull) << url;
    }
    char *host = nullptr;
    char *path = nullptr;
    int port = 0;
    // A null URL or any null output pointer returns 0.
    EXPECT_EQ(urlSplit(nullptr, &host, &port, &path), 0);
    EXPECT_EQ(urlSplit("http://h/p", nullptr, &port, &path), 0);
    EXPECT_EQ(urlSplit("http://h/p", &host, nullptr, &path), 0);
    EXPECT_EQ(urlSplit("http://h/p", &host, &port, nullptr), 0);
}

TEST(UrlSplit, HttpNotAtTheStartCountsFromTheUrlsStart)
{
    // The path starts at the first "/" at or after the host's length plus 7 from the start of
    // the whole text, wherever "http" was found.
    Split got = split("see http://ab/cd/ef");
    // Trace: "http" is at offset 4 and the host "ab" has length 2, so the slash search starts at
    // index 2+7=9. Index 9 is the first "/" of "//ab", hence the path "//ab/cd/ef".
    EXPECT_EQ(got.result, 1);
    EXPECT_EQ(got.host, "ab");
    EXPECT_EQ(got.path, "//ab/cd/ef");
    // The port digits end the text, and no slash follows at or after index 8, so the path is
    // empty.
    got = split("HTTP://x:81");
    EXPECT_EQ(got.result, 1);
    EXPECT_EQ(got.port, 81);
    EXPECT_EQ(got.path, "");
}

TEST(UrlSplit, RandomBytesNeverCrash)
{
    // A fixed seed makes every round repeat identically, so a failure can be reproduced.
    std::mt19937 random(7);
    const std::string pieces[] = {"http", "HTTPS", "://", ":", "/",    "?", "8080",
                                  "h",    "\r\n",  " ",   "%", "\xff", ""};
    for (int round = 0; round < 20000; ++round) {
        std::string url;
        int parts = static_cast<int>(random() % 8);
        for (int i = 0; i < parts; ++i) {
            if (random() % 3 == 0) {
                // Random bytes are 1 to 255, never NUL, so url.c_str() carries the whole generated
                // text to urlSplit.
                url += static_cast<char>(1 + random() % 255);
            } else {
                url += pieces[random() % std::size(pieces)];
            }
        }
        Split got = split(url.c_str());
        // On success the host cannot be longer than the input, and the path is empty or starts
        // with "/". On failure both outputs must be null.
        if (got.result == 1) {
            EXPECT_LE(got.host.size(), url.size());
            EXPECT_TRUE(got.path.empty() || got.path[0] == '/');
        } else {
            EXPECT_TRUE(got.hostNull && got.pathNull);
        }
    }
}

} // namespace
