/* http_send.cpp - httpRequestSend: the exact request text, the exchange over the socket layer
 * (or the system library for the special proxy names) and the split of the answer into
 * status, head and body. */
#include "http/http.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "http/http_internal.h"
#include "support/encode.h"
#include "net/net.h"
#include "support/nothrow.h"
#include "support/strbuf.h"
#include "support/strops.h"

namespace
{

// Every request built here carries this line right after the request line.
constexpr const char *pragmaLine = "Pragma: No-Cache\r\n";
// The engine reads until the peer closes; a keep-alive HTTP/1.1 server would otherwise hold
// every request for the whole time-out.
constexpr const char *closeLine = "Connection: close\r\n";
// These zero bytes follow each body handed out, so the body stays NUL-terminated.
constexpr int spareZeros = 20;

using Builder = std::unique_ptr<StringBuilder, decltype(&stringBuilderFree)>;

// Appends the Proxy-Authorization line; false on no memory.
bool appendProxyAuthorization(StringBuilder *text, const HttpRequest *request)
{
    // A null password is formatted as empty, so the user "u" alone is encoded as "u:", giving
    // "dTo=".
    HeapText credentials(formatString("%s:%s", request->proxyUser,
                                      request->proxyPassword ? request->proxyPassword : ""),
                         &free);
    if (!credentials) {
        return false;
    }
    HeapText encoded(base64Encode(credentials.get(), static_cast<int>(strlen(credentials.get()))),
                     &free);
    if (!encoded) {
        return false;
    }
    stringBuilderAppend(text, "Proxy-Authorization: Basic ");
    stringBuilderAppend(text, encoded.get());
    stringBuilderAppend(text, "\r\n");
    // Append failures are left for the single stringBuilderFailed check in buildRequest.
    return true;
}

// The whole request text, or null on no memory.
StringBuilder *buildRequest(const HttpRequest *request)
{
    Builder text(stringBuilderCreate(""), &stringBuilderFree);
    if (!text) {
        return nullptr;
    }
    stringBuilderAppend(text.get(), request->method);
    stringBuilderAppend(text.get(), " ");
    if (request->proxyHost[0] == '\0' || httpStartsNoCase(request->path, "HTTP://")) {
        stringBuilderAppendFormat(text.get(), "%s %s\r\n", request->path, request->version);
    } else {
        stringBuilderAppendFormat(text.get(), "http://%s:%d%s %s\r\n", request->serverHost,
                                  request->serverPort, request->path, request->version);
    }
    stringBuilderAppend(text.get(), pragmaLine);
    // A failed encoding drops the whole request as no memory, rather than sending it without
    // credentials.
    if (request->proxyUser != nullptr && request->proxyUser[0] != '\0' &&
        !appendProxyAuthorization(text.get(), request)) {
        return nullptr;
    }
    stringBuilderAppendFormat(text.get(), "Host: %s\r\n", request->serverHost);
    // The test on the ninth byte limits this to exactly "HTTP/1.1" (any case), not a longer
    // version text with that prefix.
    if (httpStartsNoCase(request->version, "HTTP/1.1") && request->version[8] == '\0') {
        stringBuilderAppend(text.get(), closeLine);
    }
    if (request->contentType != nullptr) {
        stringBuilderAppendFormat(text.get(), "Content-type: %s\r\n", request->contentType);
    }
    // Content-Length is the body's strlen, and the body follows the blank line that ends the head.
    if (request->body == nullptr) {
        stringBuilderAppend(text.get(), "\r\n");
    } else {
        stringBuilderAppendFormat(text.get(), "Content-Length: %zu\r\n\r\n", strlen(request->body));
        stringBuilderAppend(text.get(), request->body);
    }
    if (stringBuilderFailed(text.get())) {
        return nullptr;
    }
    return text.release();
}

// Decimal number at text (leading blanks skipped), saturating; 0 when none.
int statusNumber(std::string_view text)
{
    size_t i = 0;
    // Only spaces are skipped: " 200 OK" gives 200, and "OK" gives 0.
    while (i < text.size() && text[i] == ' ') {
        ++i;
    }
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > INT_MAX) {
            return INT_MAX;
        }
    }
    return static_cast<int>(value);
}

} // namespace

namespace
{

// Where the body of a received answer starts (0: it has no head), and its status.
size_t bodyStartOf(std::string_view raw, int *status)
{
    // The head ends at whichever of "\n\n" and "\r\n\r\n" comes first. "HTTP/1.0 200 OK\r\n\r\nhi"
    // has its "\r\n\r\n" at 15, so the body starts at 19. With neither found, the whole answer is
    // body.
    const size_t bare = raw.find("\n\n");
    const size_t full = raw.find("\r\n\r\n");
    size_t bodyStart = 0;
    if (bare != std::string_view::npos && (full == std::string_view::npos || full > bare)) {
        bodyStart = bare + 2;
    } else if (full != std::string_view::npos) {
        bodyStart = full + 4;
    }
    // The status is read 8 bytes after the first "HTTP/", past "HTTP/x.x": "HTTP/1.1 404 No" gives
    // 404. *status is left as it was when nothing follows that point.
    const size_t version = raw.find("HTTP/");
    if (version != std::string_view::npos && version + 8 < raw.size()) {
        *status = statusNumber(raw.substr(version + 8));
    }
    return bodyStart;
}

// httpSplitAnswer on the received buffer itself, which it takes over and which becomes the
// body: an answer of many megabytes is never held twice.
int splitReceived(char *received, int length, int *status, char **head, char **body,
                  int *bodyLength)
{
    // answer owns the buffer from here on, so every early return below frees it.
    HeapText answer(received, &free);
    std::string_view raw(received != nullptr && length > 0 ? received : "",
                         received != nullptr && length > 0 ? static_cast<size_t>(length) : 0);
    const size_t bodyStart = bodyStartOf(raw, status);
    const size_t count = raw.size() - bodyStart;
    // httpSplitAnswer copies what it needs, and answer frees the buffer afterwards; a body too
    // large for the int count makes it return -5.
    if (received == nullptr || count > static_cast<size_t>(INT_MAX) - spareZeros) {
        return httpSplitAnswer(received, length, status, head, body, bodyLength);
    }
    HeapText headCopy(strDupN(raw.data(), static_cast<int>(bodyStart)), &free);
    if (!headCopy) {
        return HTTP_OUT_OF_MEMORY;
    }
    // The ranges overlap, so memmove is needed to slide the body to the buffer's start.
    memmove(received, received + bodyStart, count);
    // the buffer holds at least length + 1 bytes; only a head shorter than the spare grows it
    char *sized = static_cast<char *>(realloc(received, count + spareZeros));
    if (sized == nullptr) {
        // A failed realloc leaves the old block in place, so answer still frees it.
        return HTTP_OUT_OF_MEMORY;
    }
    // Ownership is let go only after realloc succeeds, because a successful realloc may already
    // have released the old block.
    answer.release();
    memset(sized + count, 0, spareZeros);
    *head = headCopy.release();
    *body = sized;
    *bodyLength = static_cast<int>(count);
    return HTTP_OK;
}

} // namespace

extern "C" int httpSplitAnswer(const char *answer, int length, int *status, char **head,
                               char **body, int *bodyLength)
{
    if (status == nullptr || head == nullptr || body == nullptr || bodyLength == nullptr) {
        return HTTP_ERR_ARGUMENT;
    }
    *head = nullptr;
    *body = nullptr;
    *bodyLength = 0;
    *status = 0;
    // A null answer or a length of 0 or below counts as empty: status 0, head "", a body of 20
    // zero bytes and length 0.
    std::string_view raw(answer != nullptr && length > 0 ? answer : "",
                         answer != nullptr && length > 0 ? static_cast<size_t>(length) : 0);
    const size_t bodyStart = bodyStartOf(raw, status);
    const size_t count = raw.size() - bodyStart;
    // This guard keeps count plus the spare bytes and the int count within range.
    if (count > static_cast<size_t>(INT_MAX) - spareZeros) {
        return HTTP_OUT_OF_MEMORY;
    }
    HeapText headCopy(strDupN(raw.data(), static_cast<int>(bodyStart)), &free);
    HeapText bodyCopy(static_cast<char *>(calloc(count + spareZeros, 1)), &free);
    if (!headCopy || !bodyCopy) {
        return HTTP_OUT_OF_MEMORY;
    }
    if (count > 0) {
        memcpy(bodyCopy.get(), raw.data() + bodyStart, count);
    }
    *head = headCopy.release();
    *body = bodyCopy.release();
    *bodyLength = static_cast<int>(count);
    return HTTP_OK;
}

namespace
{

// Over the socket layer; a bounded request reads one byte past its size bound, so that an
// answer that passes it is seen to.
int exchange(const HttpRequest *request, const char *host, int port, const StringBuilder *text,
             char **received, int *receivedLength)
{
    if (request->totalSeconds <= 0 && request->maxAnswer <= 0) {
        return netExchangeWithProgress(host, port, request->timeout, 0, text->data, text->length,
                                       received, receivedLength, nullptr, nullptr, 0);
    }
    // A bound of 1000 reads up to 1001 bytes, so httpRequestSend sees the answer pass the bound;
    // INT_MAX cannot take the extra byte and passes 0. totalMs saturates at INT_MAX.
    int limit = request->maxAnswer > 0 && request->maxAnswer < INT_MAX ? request->maxAnswer + 1 : 0;
    int totalMs = request->totalSeconds > INT_MAX / 1000 ? INT_MAX : request->totalSeconds * 1000;
    return netExchangeBounded(host, port, request->timeout, totalMs, limit, text->data,
                              text->length, received, receivedLength);
}

} // namespace

extern "C" int httpRequestSend(HttpRequest *request, int *status, char **head, char **body,
                               int *bodyLength)
{
    if (request == nullptr || status == nullptr || head == nullptr || body == nullptr ||
        bodyLength == nullptr) {
        return HTTP_ERR_ARGUMENT;
    }
    *head = nullptr;
    *body = nullptr;
    *bodyLength = 0;
    *status = 0;
    // The outputs were cleared first, so a -3 here still leaves them null and 0.
    if (request->serverHost[0] == '\0' || request->serverPort == 0 || request->path == nullptr ||
        request->path[0] == '\0') {
        return HTTP_ERR_ARGUMENT;
    }

    // The system-library path reaches the server itself, so host and port only serve the socket
    // path. A proxy port below 1 falls back to the server port.
    const bool direct = request->proxyHost[0] == '\0' || request->systemLibrary;
    const char *host = direct ? request->serverHost : request->proxyHost;
    int port = direct ? request->serverPort
                      : (request->proxyPort < 1 ? request->serverPort : request->proxyPort);

    char *received = nullptr;
    int receivedLength = 0;
    // failure is reset on each send; the system-library path leaves it at 0.
    request->failure = 0;
    if (request->systemLibrary) {
        if (httpSystemExchange(request, &received, &receivedLength) != 0) {
            return HTTP_ERR_EXCHANGE;
        }
    } else {
        Builder text(buildRequest(request), &stringBuilderFree);
        if (!text) {
            return HTTP_OUT_OF_MEMORY;
        }
        if (exchange(request, host, port, text.get(), &received, &receivedLength) != 0) {
            // The error is read right after the failed exchange, before free or any other call can
            // change it.
            request->failure = netLastError();
            free(received);
            return HTTP_ERR_EXCHANGE;
        }
    }
    // This size check covers both paths: an answer of exactly maxAnswer bytes passes, one byte
    // more gives -6.
    if (request->maxAnswer > 0 && receivedLength > request->maxAnswer) {
        free(received);
        return HTTP_ERR_TOO_LARGE;
    }
    // splitReceived takes over received and frees it on any failure.
    return splitReceived(received, receivedLength, status, head, body, bodyLength);
}
