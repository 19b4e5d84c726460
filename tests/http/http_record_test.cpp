// http_record_test.cpp - the HttpRequest record: defaults, setter limits and codes, the path
// clean-up and the special proxy names.
#include <string>

#include <gtest/gtest.h>

#include "http/http.h"

namespace
{

// Owns one record for a test and frees it on exit.
struct Record {
    HttpRequest *request = nullptr;
    Record() { EXPECT_EQ(httpRequestCreate(&request), 0); }
    ~Record() { httpRequestFree(&request); }
};

TEST(HttpRecord, DefaultsAndRelease)
{
    Record r;
    ASSERT_NE(r.request, nullptr);
    // Server and proxy hosts default to empty strings, not null. The path stays null until it is
    // set, which httpRequestSend rejects with -3.
    EXPECT_STREQ(r.request->method, "GET");
    EXPECT_STREQ(r.request->version, "HTTP/1.0");
    EXPECT_EQ(r.request->timeout, 60);
    EXPECT_STREQ(r.request->serverHost, "");
    EXPECT_STREQ(r.request->proxyHost, "");
    EXPECT_EQ(r.request->path, nullptr);
    EXPECT_EQ(r.request->systemLibrary, 0);
    // Freeing sets the caller's pointer to null. A second free on that null pointer, and a null
    // argument, are both accepted quietly.
    httpRequestFree(&r.request);
    EXPECT_EQ(r.request, nullptr);
    httpRequestFree(&r.request);
    httpRequestFree(nullptr);
    EXPECT_EQ(httpRequestCreate(nullptr), -1);
}

TEST(HttpRecord, SettersRefuseAbsentAndEmptyTexts)
{
    Record r;
    HttpRequest *q = r.request;
    // Null or empty text, a timeout of zero or below, and a null record all give -3. A refused
    // setter leaves the earlier value in place, as the method and timeout checks show.
    EXPECT_EQ(httpSetServer(q, nullptr, 80), -3);
    EXPECT_EQ(httpSetServer(q, "", 80), -3);
    EXPECT_EQ(httpSetProxy(q, "", 3128, "u", "p"), -3);
    EXPECT_EQ(httpSetMethod(q, ""), -3);
    EXPECT_EQ(httpSetVersion(q, nullptr), -3);
    EXPECT_EQ(httpSetPath(q, ""), -3);
    EXPECT_EQ(httpSetBody(q, ""), -3);
    EXPECT_EQ(httpSetContentType(q, nullptr), -3);
    EXPECT_EQ(httpSetTimeout(q, 0), -3);
    EXPECT_EQ(httpSetTimeout(q, -5), -3);
    EXPECT_EQ(httpSetServer(nullptr, "h", 80), -3);
    EXPECT_STREQ(q->method, "GET");
    EXPECT_EQ(q->timeout, 60);
    EXPECT_EQ(httpSetTimeout(q, 1), 0);
    EXPECT_EQ(q->timeout, 1);
}

TEST(HttpRecord, LongTextsAreCut)
{
    Record r;
    // A 600-byte host is kept as its first 511 bytes, and a 300-byte method or version as its
    // first 255. Truncation still returns 0.
    const std::string host(600, 'h');
    const std::string word(300, 'w');
    EXPECT_EQ(httpSetServer(r.request, host.c_str(), 8080), 0);
    EXPECT_EQ(std::string(r.request->serverHost), host.substr(0, 511));
    EXPECT_EQ(r.request->serverPort, 8080);
    EXPECT_EQ(httpSetProxy(r.request, host.c_str(), 1, nullptr, nullptr), 0);
    EXPECT_EQ(std::string(r.request->proxyHost), host.substr(0, 511));
    EXPECT_EQ(httpSetMethod(r.request, word.c_str()), 0);
    EXPECT_EQ(std::string(r.request->method), word.substr(0, 255));
    EXPECT_EQ(httpSetVersion(r.request, word.c_str()), 0);
    EXPECT_EQ(std::string(r.request->version), word.substr(0, 255));
}

TEST(HttpRecord, PathDropsLeadingGetAndTrailingVersion)
{
    struct Case {
        const char *given;
        const char *kept;
    };
    // Only an uppercase leading "GET " is dropped. A trailing " HTTP/1.0" or " HTTP/1.1" is cut
    // together with everything after it, such as injected header lines, but " HTTP/2" stays.
    const Case cases[] = {
        {"/ACTION=Query", "/ACTION=Query"}, {"GET /ACTION=Query HTTP/1.0", "/ACTION=Query"},
        {"/a HTTP/1.1\r\nHost: x", "/a"},   {"get /a", "get /a"},
        {"GET /a HTTP/2", "/a HTTP/2"},
    };
    for (const Case &c : cases) {
        Record r;
        EXPECT_EQ(httpSetPath(r.request, c.given), 0);
        EXPECT_STREQ(r.request->path, c.kept) << c.given;
    }
}

TEST(HttpRecord, BodyTypeAndCredentialsAreReplaced)
{
    Record r;
    // Body and content type are replaced on each call, not appended.
    EXPECT_EQ(httpSetBody(r.request, "first"), 0);
    EXPECT_EQ(httpSetBody(r.request, "second"), 0);
    EXPECT_STREQ(r.request->body, "second");
    EXPECT_EQ(httpSetContentType(r.request, "text/html"), 0);
    EXPECT_EQ(httpSetContentType(r.request, "text/plain"), 0);
    EXPECT_STREQ(r.request->contentType, "text/plain");
    EXPECT_EQ(httpSetProxy(r.request, "p", 3128, "u", "pw"), 0);
    EXPECT_STREQ(r.request->proxyUser, "u");
    EXPECT_STREQ(r.request->proxyPassword, "pw");
    // An empty user clears both stored credentials to null, together with a null password.
    EXPECT_EQ(httpSetProxy(r.request, "p", 3128, "", nullptr), 0);
    EXPECT_EQ(r.request->proxyUser, nullptr);
    EXPECT_EQ(r.request->proxyPassword, nullptr);
}

TEST(HttpRecord, SpecialProxyNamesChooseTheSystemLibrary)
{
    struct Case {
        const char *host;
        int flag;
    };
    // The automatic name must match in full, in any letter case. The CERN marker only has to start
    // the name, and anything may follow it. A shortened marker, or one not at the start, gives an
    // ordinary proxy.
    const Case cases[] = {
        {"QUILN_AUTOPROXY", 1},   {"quiln_autoproxy", 1},     {"QUILN_AUTOPROXYx", 0},
        {"QUILN_CERNPROXY", 1},   {"QUILN_CERNPROXYhost", 1}, {"quiln_cernproxyhost", 1},
        {"proxy.example.org", 0}, {"QUILN_CERN", 0},          {"xQUILN_CERNPROXY", 0},
    };
    for (const Case &c : cases) {
        Record r;
        EXPECT_EQ(httpSetProxy(r.request, c.host, 8080, nullptr, nullptr), 0);
        EXPECT_EQ(r.request->systemLibrary, c.flag) << c.host;
    }
    Record r;
    ASSERT_EQ(httpSetProxy(r.request, "QUILN_AUTOPROXY", 0, nullptr, nullptr), 0);
    // Setting an ordinary proxy afterwards resets systemLibrary to 0, so the flag always follows
    // the latest proxy name.
    ASSERT_EQ(httpSetProxy(r.request, "proxy", 3128, nullptr, nullptr), 0);
    EXPECT_EQ(r.request->systemLibrary, 0);
}

} // namespace
