/* send_once.cpp - one attempt of an execution: the request record for the HTTP request
 * engine (method, version, content type, body or parameters in the path, time-out, proxy)
 * and the answer body, whatever the HTTP status, or the cause of getting none. */
#include "query/exchange.h"
#include "query/exchange_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "http/http.h"
#include "net/net.h"
#include "support/nothrow.h"
#include "support/strbuf.h"
#include "support/strops.h"

void (*querySendObserver)(const HttpRequest *request) = nullptr;

namespace
{

constexpr const char *plainType = "text/html";
constexpr const char *multipartType = "multipart/form-data; boundary=";

// The content type of a multipart body: its first line without the leading "--".
char *multipartContentType(const char *paramText)
{
    const char *start = strncmp(paramText, "--", 2) == 0 ? paramText + 2 : paramText;
    const char *end = strstr(start, "\r\n");
    HeapText boundary(strDupN(start, static_cast<int>(end ? end - start : strlen(start))), &free);
    if (!boundary) return nullptr;
    return formatString("%s%s", multipartType, boundary.get());
}

// What the socket layer's code of a failed exchange means to the caller.
int32_t causeOfFailure(int socketError)
{
    switch (socketError) {
    case ECONNREFUSED:
        return QUERY_CAUSE_REFUSED;
    case NET_ETIMEDOUT:
        return QUERY_CAUSE_TIMEOUT;
    case NET_ECONNRESET:
    case NET_ENETRESET:
    case NET_ECONNABORTED:
        return QUERY_CAUSE_RESET;
    case NET_HOST_NOT_FOUND:
        return QUERY_CAUSE_UNRESOLVED;
    default:
        return QUERY_CAUSE_SOCKET;
    }
}

void noteOutcome(QueryCause *cause, const HttpRequest *request, int result, int status,
                 int length)
{
    if (!cause) return;
    cause->seconds = request->timeout;
    cause->httpStatus = result == HTTP_OK ? status : 0;
    cause->socketError = result == HTTP_OK ? 0 : request->failure;
    cause->bytes = 0;
    if (result == HTTP_OK) {
        cause->kind = length > 0 ? QUERY_CAUSE_NONE : QUERY_CAUSE_EMPTY;
    } else if (result == HTTP_ERR_TOO_LARGE) {
        cause->kind = QUERY_CAUSE_TOO_LARGE;
        cause->bytes = request->maxAnswer;
    } else {
        cause->kind = causeOfFailure(request->failure);
    }
}

// A head that passed its bound is no answer: a server that never ends its headers would
// otherwise be read as a body-less answer.
bool headTooLarge(QueryCause *cause, const char *head)
{
    if (head == nullptr || strlen(head) <= QUERY_MAX_HEAD) return false;
    if (cause) {
        cause->kind = QUERY_CAUSE_HEAD_TOO_LARGE;
        cause->bytes = QUERY_MAX_HEAD;
    }
    return true;
}

} // namespace

extern "C" char *querySendAttempt(const QueryServer *server, const char *commandPath,
                                  const char *paramText, int32_t method, int32_t multipart,
                                  QueryCause *cause)
{
    const char *host = server ? server->host : nullptr;
    const int32_t port = server ? server->port : 0;
    if (!host || !*host || !commandPath || !*commandPath || !paramText || port <= 0) return nullptr;
    HttpRequest *raw = nullptr;
    if (httpRequestCreate(&raw) != HTTP_OK) return nullptr;
    std::unique_ptr<HttpRequest, void (*)(HttpRequest *)> request(
        raw, [](HttpRequest *r) { httpRequestFree(&r); });
    if (httpSetServer(raw, host, port) != HTTP_OK) return nullptr;
    // a request that lost its proxy, type or body to a failed copy is not sent at all
    if (server->proxyPort > 0 && server->proxyHost && *server->proxyHost &&
        httpSetProxy(raw, server->proxyHost, server->proxyPort, server->proxyUser,
                     server->proxyPassword) != HTTP_OK)
        return nullptr;
    // whole seconds, one at least, for each wait and for the whole exchange (a server that
    // trickles bytes never falls silent); no time-out of its own keeps the engine's default
    int32_t seconds = server->timeoutMs / 1000;
    if (server->timeoutMs > 0 && seconds < 1) seconds = 1;
    (void)httpSetTimeout(raw, seconds);
    (void)httpSetBounds(raw, std::max(seconds, 0), std::max(server->maxAnswer, 0));

    if (method != 0) {
        (void)httpSetMethod(raw, "POST");
        (void)httpSetVersion(raw, "HTTP/1.1");
        HeapText type(multipart ? multipartContentType(paramText) : strDup(plainType), &free);
        if (!type) return nullptr;
        if (httpSetContentType(raw, type.get()) != HTTP_OK) return nullptr;
        if (*paramText && httpSetBody(raw, paramText) != HTTP_OK) return nullptr;
    }
    HeapText path(formatString("%s%s%s", commandPath[0] == '/' ? "" : "/", commandPath,
                               method != 0 ? "" : paramText),
                  &free);
    if (!path || httpSetPath(raw, path.get()) != HTTP_OK) return nullptr;

    if (querySendObserver) querySendObserver(raw);
    int status = 0, length = 0;
    char *head = nullptr, *body = nullptr;
    const int result = httpRequestSend(raw, &status, &head, &body, &length);
    noteOutcome(cause, raw, result, status, length);
    const bool oversized = headTooLarge(cause, head);
    free(head);
    if (result != HTTP_OK || length <= 0 || oversized) {
        free(body);
        return nullptr;
    }
    return body;
}

extern "C" char *querySendOnce(const char *host, int32_t port, const char *commandPath,
                               const char *paramText, int32_t method, int32_t multipart,
                               int32_t timeoutSeconds, int32_t proxyPort, const char *proxyHost,
                               const char *proxyUser, const char *proxyPassword)
{
    QueryServer server{};
    server.host = host;
    server.port = port;
    // whole seconds, as the attempt counts them; below 1 keeps the engine's default
    server.timeoutMs = timeoutSeconds > INT32_MAX / 1000 ? INT32_MAX : timeoutSeconds * 1000;
    if (timeoutSeconds < 1) server.timeoutMs = 0;
    server.proxyHost = proxyHost;
    server.proxyPort = proxyPort;
    server.proxyUser = proxyUser;
    server.proxyPassword = proxyPassword;
    return querySendAttempt(&server, commandPath, paramText, method, multipart, nullptr);
}
