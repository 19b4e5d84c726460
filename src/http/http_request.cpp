/* http_request.cpp - the HttpRequest record: creation with its defaults, release, and the
 * setters with their limits and codes. */
#include "http/http.h"
#include "http/http_internal.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "support/strops.h"

namespace
{

bool present(const char *text)
{
    return text != nullptr && *text != '\0';
}

// Copies at most size - 1 bytes and terminates.
void copyCut(char *target, size_t size, const char *text)
{
    // strnlen reads at most size - 1 bytes, so a 600-byte host keeps its first 511 characters in
    // the 512-byte field; size must be at least 1.
    size_t n = strnlen(text, size - 1);
    memcpy(target, text, n);
    target[n] = '\0';
}

// Replaces the heap text at *holder with a copy of text; false (holder unchanged) on no memory.
bool replaceText(char **holder, const char *text, size_t length)
{
    // The copy is made before the old text is freed, so on no memory the record keeps its previous
    // value.
    char *copy = strDupN(text, static_cast<int>(length));
    if (copy == nullptr) {
        return false;
    }
    free(*holder);
    *holder = copy;
    return true;
}

} // namespace

// calloc zeroes every field: no server, no proxy, no bounds, null texts, no failure and the
// system-library flag off. Only method, version and time-out get non-zero defaults below.
extern "C" int httpRequestCreate(HttpRequest **request)
{
    if (request == nullptr) {
        return HTTP_ERR_CREATE;
    }
    *request = static_cast<HttpRequest *>(calloc(1, sizeof(HttpRequest)));
    if (*request == nullptr) {
        return HTTP_ERR_CREATE;
    }
    strcpy((*request)->method, "GET");
    strcpy((*request)->version, "HTTP/1.0");
    (*request)->timeout = HTTP_DEFAULT_TIMEOUT;
    return HTTP_OK;
}

extern "C" void httpRequestFree(HttpRequest **request)
{
    if (request == nullptr || *request == nullptr) {
        return;
    }
    HttpRequest *record = *request;
    free(record->proxyUser);
    free(record->proxyPassword);
    free(record->path);
    free(record->body);
    free(record->contentType);
    // The host, method and version arrays live inside the record and are released with it.
    free(record);
    *request = nullptr;
}

extern "C" int httpSetServer(HttpRequest *request, const char *host, int port)
{
    if (request == nullptr || !present(host)) {
        return HTTP_ERR_ARGUMENT;
    }
    // The port is stored unchecked; a port of 0 makes httpRequestSend return -3 later.
    copyCut(request->serverHost, sizeof request->serverHost, host);
    request->serverPort = port;
    return HTTP_OK;
}

extern "C" int httpSetProxy(HttpRequest *request, const char *host, int port, const char *user,
                            const char *password)
{
    if (request == nullptr || !present(host)) {
        return HTTP_ERR_ARGUMENT;
    }
    // Both copies are made before anything changes, so running out of memory returns -5 with the
    // record as it was.
    char *userCopy = present(user) ? strDup(user) : nullptr;
    char *passwordCopy = present(password) ? strDup(password) : nullptr;
    if ((present(user) && userCopy == nullptr) || (present(password) && passwordCopy == nullptr)) {
        free(userCopy);
        free(passwordCopy);
        return HTTP_OUT_OF_MEMORY;
    }
    copyCut(request->proxyHost, sizeof request->proxyHost, host);
    request->proxyPort = port;
    // An absent user or password clears the stored one, because its copy stays null.
    free(request->proxyUser);
    free(request->proxyPassword);
    request->proxyUser = userCopy;
    request->proxyPassword = passwordCopy;
    // The flag is tested on the stored, possibly cut, name. The AUTOPROXY name must match whole,
    // while the CERNPROXY name need only start it: "quiln_cernproxyhost" sets the flag. An
    // ordinary name clears it again.
    std::string_view name(request->proxyHost);
    const std::string_view cern(HTTP_CERNPROXY);
    request->systemLibrary =
        httpEqualsNoCase(name, HTTP_AUTOPROXY) ||
        (name.size() >= cern.size() && httpEqualsNoCase(name.substr(0, cern.size()), cern));
    return HTTP_OK;
}

extern "C" int httpSetTimeout(HttpRequest *request, int seconds)
{
    // Only this setter changes the time-out after creation, so it always stays at least 1 second.
    if (request == nullptr || seconds < 1) {
        return HTTP_ERR_ARGUMENT;
    }
    request->timeout = seconds;
    return HTTP_OK;
}

extern "C" int httpSetBounds(HttpRequest *request, int totalSeconds, int maxAnswer)
{
    // Zero is accepted and leaves that bound off.
    if (request == nullptr || totalSeconds < 0 || maxAnswer < 0) {
        return HTTP_ERR_ARGUMENT;
    }
    request->totalSeconds = totalSeconds;
    request->maxAnswer = maxAnswer;
    return HTTP_OK;
}

extern "C" int httpSetMethod(HttpRequest *request, const char *method)
{
    if (request == nullptr || !present(method)) {
        return HTTP_ERR_ARGUMENT;
    }
    copyCut(request->method, sizeof request->method, method);
    return HTTP_OK;
}

extern "C" int httpSetVersion(HttpRequest *request, const char *version)
{
    if (request == nullptr || !present(version)) {
        return HTTP_ERR_ARGUMENT;
    }
    copyCut(request->version, sizeof request->version, version);
    return HTTP_OK;
}

extern "C" int httpSetPath(HttpRequest *request, const char *path)
{
    if (request == nullptr || !present(path)) {
        return HTTP_ERR_ARGUMENT;
    }
    std::string_view target(path);
    // Only an exact upper-case "GET " prefix is dropped: "GET /a?b HTTP/1.1" is stored as "/a?b".
    if (target.substr(0, 4) == "GET ") {
        target.remove_prefix(4);
    }
    // When " HTTP/1." is absent, find gives npos and substr keeps the whole text. "GET  HTTP/1.0"
    // leaves an empty path, which httpRequestSend then rejects.
    target = target.substr(0, target.find(" HTTP/1."));
    return replaceText(&request->path, target.data(), target.size()) ? HTTP_OK : HTTP_OUT_OF_MEMORY;
}

extern "C" int httpSetBody(HttpRequest *request, const char *body)
{
    if (request == nullptr || !present(body)) {
        return HTTP_ERR_ARGUMENT;
    }
    // Once set, the body makes buildRequest add a Content-Length line and write the body after the
    // blank line.
    return replaceText(&request->body, body, strlen(body)) ? HTTP_OK : HTTP_OUT_OF_MEMORY;
}

extern "C" int httpSetContentType(HttpRequest *request, const char *contentType)
{
    if (request == nullptr || !present(contentType)) {
        return HTTP_ERR_ARGUMENT;
    }
    // Once set, the type goes out as a "Content-type:" line on the socket path.
    return replaceText(&request->contentType, contentType, strlen(contentType))
               ? HTTP_OK
               : HTTP_OUT_OF_MEMORY;
}
