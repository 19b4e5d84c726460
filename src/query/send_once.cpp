/* send_once.cpp - one attempt of an execution: the request record for the HTTP request
 * engine (method, version, content type, body or parameters in the path, time-out, proxy)
 * and the answer body, whatever the HTTP status. */
#include "query/exchange.h"
#include "query/exchange_internal.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "http/http.h"
#include "support/strbuf.h"
#include "support/strings.h"

void (*querySendObserver)(const HttpRequest *request) = nullptr;

namespace
{

using Text = std::unique_ptr<char, decltype(&free)>;

constexpr const char *plainType = "text/html";
constexpr const char *multipartType = "multipart/form-data; boundary=";

// The content type of a multipart body: its first line without the leading "--".
char *multipartContentType(const char *paramText)
{
    const char *start = strncmp(paramText, "--", 2) == 0 ? paramText + 2 : paramText;
    const char *end = strstr(start, "\r\n");
    Text boundary(strDupN(start, static_cast<int>(end ? end - start : strlen(start))), &free);
    if (!boundary) return nullptr;
    return formatString("%s%s", multipartType, boundary.get());
}

} // namespace

extern "C" char *querySendOnce(const char *host, int32_t port, const char *commandPath,
                               const char *paramText, int32_t method, int32_t multipart,
                               int32_t timeoutSeconds, int32_t proxyPort, const char *proxyHost,
                               const char *proxyUser, const char *proxyPassword)
{
    if (!host || !*host || !commandPath || !*commandPath || !paramText || port <= 0) return nullptr;
    HttpRequest *raw = nullptr;
    if (httpRequestCreate(&raw) != HTTP_OK) return nullptr;
    std::unique_ptr<HttpRequest, void (*)(HttpRequest *)> request(
        raw, [](HttpRequest *r) { httpRequestFree(&r); });
    if (httpSetServer(raw, host, port) != HTTP_OK) return nullptr;
    // a request that lost its proxy, type or body to a failed copy is not sent at all
    if (proxyPort > 0 && proxyHost && *proxyHost &&
        httpSetProxy(raw, proxyHost, proxyPort, proxyUser, proxyPassword) != HTTP_OK)
        return nullptr;
    (void)httpSetTimeout(raw, timeoutSeconds); // below 1 keeps the engine's default

    if (method != 0) {
        (void)httpSetMethod(raw, "POST");
        (void)httpSetVersion(raw, "HTTP/1.1");
        Text type(multipart ? multipartContentType(paramText) : strDup(plainType), &free);
        if (!type) return nullptr;
        if (httpSetContentType(raw, type.get()) != HTTP_OK) return nullptr;
        if (*paramText && httpSetBody(raw, paramText) != HTTP_OK) return nullptr;
    }
    Text path(formatString("%s%s%s", commandPath[0] == '/' ? "" : "/", commandPath,
                           method != 0 ? "" : paramText),
              &free);
    if (!path || httpSetPath(raw, path.get()) != HTTP_OK) return nullptr;

    if (querySendObserver) querySendObserver(raw);
    int status = 0, length = 0;
    char *head = nullptr, *body = nullptr;
    const int result = httpRequestSend(raw, &status, &head, &body, &length);
    free(head);
    if (result != HTTP_OK || length <= 0) {
        free(body);
        return nullptr;
    }
    return body;
}
