/* fetch_page.cpp - one HTTP/1.0 GET of a reference document, straight or through a proxy with
 * Basic authorization, handing back the raw answer. */
#include "http/fetch.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "support/encode.h"
#include "net/net.h"
#include "support/nothrow.h"
#include "support/strbuf.h"

namespace
{

// The host and path come from a document; a blank or control byte in them would let the
// document write its own request lines.
bool safeForRequest(const char *text)
{
    // The walk reads bytes as unsigned, so space, every control byte below it and DEL (0x7f)
    // reject the text, while bytes from 0x80 up pass; an empty text passes.
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(text); *c; ++c) {
        if (*c <= ' ' || *c == 0x7f) {
            return false;
        }
    }
    return true;
}

bool present(const char *text)
{
    return text != nullptr && *text != '\0';
}

} // namespace

// Returns 1 with *answer a new calloc buffer and *length its byte count, or 0 on any failure;
// *answer and *length are written only on success.
extern "C" int httpGetPageTimeout(const char *host, int port, const char *path, char **answer,
                                  int *length, const char *proxyHost, int proxyPort,
                                  const char *user, const char *password, int timeout)
{
    if (path == nullptr || host == nullptr || answer == nullptr || length == nullptr) {
        return 0;
    }
    // Both texts are checked before anything is formatted, so a CR or LF in the host or path can
    // never end the request line early.
    if (!safeForRequest(host) || !safeForRequest(path)) {
        return 0;
    }
    std::unique_ptr<StringBuilder, decltype(&stringBuilderFree)> request(stringBuilderCreate(""),
                                                                         &stringBuilderFree);
    if (!request) {
        return 0;
    }
    stringBuilderAppendFormat(request.get(),
                              "GET http://%s:%d%s HTTP/1.0\r\nProxy-Connection: "
                              "Keep-Alive\r\nPragma: No-Cache\r\n",
                              host, port, path);
    // The header goes in only when both user and password are non-empty; "user:password" is
    // base64-encoded for HTTP Basic authorization.
    if (present(user) && present(password)) {
        HeapText credentials(formatString("%s:%s", user, password), &free);
        // A failed formatString leaves credentials null, so encoded is null too and the fetch
        // fails instead of going out without the header.
        HeapText encoded(credentials ? base64Encode(credentials.get(),
                                                    static_cast<int>(strlen(credentials.get())))
                                     : nullptr,
                         &free);
        if (!encoded) {
            return 0;
        }
        stringBuilderAppend(request.get(), "Proxy-Authorization: Basic ");
        stringBuilderAppend(request.get(), encoded.get());
        stringBuilderAppend(request.get(), "\r\n");
    }
    stringBuilderAppend(request.get(), "\r\n");
    // Append failures are checked once here, after the blank line that ends the head.
    if (stringBuilderFailed(request.get())) {
        return 0;
    }

    // The two replacements are made separately: a present proxy host replaces the host, and any
    // non-zero proxy port replaces the port.
    const char *target = present(proxyHost) ? proxyHost : host;
    int targetPort = proxyPort != 0 ? proxyPort : port;
    char *received = nullptr;
    int receivedLength = 0;
    if (netExchange(target, targetPort, timeout, request->data, request->length, &received,
                    &receivedLength) != 0) {
        // A buffer received before the failure is still released.
        free(received);
        return 0;
    }
    HeapText raw(received, &free);
    // The copy gets 20 zero bytes past the answer, so it is NUL-terminated even when the answer
    // holds none; raw frees the received buffer on every return.
    char *copy = static_cast<char *>(calloc(static_cast<size_t>(receivedLength) + 20, 1));
    if (copy == nullptr) {
        return 0;
    }
    memcpy(copy, raw.get(), static_cast<size_t>(receivedLength));
    *answer = copy;
    *length = receivedLength;
    return 1;
}

extern "C" int httpGetPage(const char *host, int port, const char *path, char **answer, int *length,
                           const char *proxyHost, int proxyPort, const char *user,
                           const char *password)
{
    // The same fetch with FETCH_TIMEOUT as its time-out.
    return httpGetPageTimeout(host, port, path, answer, length, proxyHost, proxyPort, user,
                              password, FETCH_TIMEOUT);
}
