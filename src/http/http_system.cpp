/* http_system.cpp - the request engine's system-library path for the two special proxy names,
 * on libcurl: the proxy from the environment (QUILN_AUTOPROXY) or the one named after
 * QUILN_CERNPROXY, agent "Microsoft", dotless host names bypass the proxy, one retry on 407. */
#include "http/http_internal.h"
#include "support/nothrow.h"

#include <cctype>
#include <curl/curl.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace
{

constexpr const char *agentText = "Microsoft";

std::once_flag curlStarted;

struct Collected {
    std::string head;
    std::string body;
    size_t limit = INT_MAX / 2; // the answer is handed out with an int length
    bool cut = false;           // the answer could not be kept whole (too large, or no memory)
};

// Called by libcurl, through C: an answer past its limit, or memory running out, ends the
// transfer (a short count), never with a throw.
size_t append(Collected *collected, std::string &target, const char *data, size_t count)
{
    size_t held = collected->head.size() + collected->body.size();
    if (count > collected->limit - held || !noThrowRan([&] { target.append(data, count); })) {
        collected->cut = true;
        return 0;
    }
    return count;
}

size_t onHeader(char *data, size_t size, size_t count, void *context)
{
    auto *collected = static_cast<Collected *>(context);
    return append(collected, collected->head, data, size * count);
}

size_t onBody(char *data, size_t size, size_t count, void *context)
{
    auto *collected = static_cast<Collected *>(context);
    return append(collected, collected->body, data, size * count);
}

// The request's own bounds: the whole exchange and the answer's size, as on the socket path.
void applyBounds(CURL *handle, const HttpRequest *request, Collected *collected)
{
    if (request->totalSeconds > 0)
        curl_easy_setopt(handle, CURLOPT_TIMEOUT, static_cast<long>(request->totalSeconds));
    if (request->maxAnswer > 0 && static_cast<size_t>(request->maxAnswer) < collected->limit)
        collected->limit = static_cast<size_t>(request->maxAnswer);
}

// The proxy to name explicitly: "" for the environment's, nullptr when the special name asks
// for an explicit proxy without naming one (the marker only in another letter case).
const char *explicitProxy(const HttpRequest *request, std::string &proxy)
{
    std::string_view name(request->proxyHost);
    if (httpEqualsNoCase(name, HTTP_AUTOPROXY)) {
        proxy.clear();
        return proxy.c_str();
    }
    size_t marker = name.find(HTTP_CERNPROXY);
    if (marker == std::string_view::npos) {
        return nullptr;
    }
    proxy = "http://";
    proxy += name.substr(marker + strlen(HTTP_CERNPROXY));
    proxy += ":" + std::to_string(request->proxyPort);
    return proxy.c_str();
}

std::string targetUrl(const HttpRequest *request)
{
    std::string_view path(request->path);
    if (path.size() >= 7 && httpEqualsNoCase(path.substr(0, 7), "http://")) {
        return std::string(path);
    }
    return "http://" + std::string(request->serverHost) + ":" +
           std::to_string(request->serverPort) + std::string(path);
}

bool isPresent(const char *text)
{
    return text != nullptr && *text != '\0';
}

int systemExchange(const HttpRequest *request, char **answer, int *length)
{
    std::call_once(curlStarted, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    std::string proxy;
    if (explicitProxy(request, proxy) == nullptr) {
        return HTTP_ERR_EXCHANGE;
    }
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) {
        return HTTP_ERR_EXCHANGE;
    }
    CURL *handle = curl.get();
    const std::string url = targetUrl(request);
    Collected collected;
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_USERAGENT, agentText);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &collected);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &collected);
    curl_easy_setopt(handle, CURLOPT_HTTP_VERSION,
                     httpEqualsNoCase(request->version, "HTTP/1.0") ? CURL_HTTP_VERSION_1_0
                                                                : CURL_HTTP_VERSION_1_1);
    // A connection that stays silent for the time-out fails like the socket path's.
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, static_cast<long>(request->timeout));
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request->timeout));
    applyBounds(handle, request, &collected);
    if (!proxy.empty()) {
        curl_easy_setopt(handle, CURLOPT_PROXY, proxy.c_str());
        curl_easy_setopt(handle, CURLOPT_NOPROXY, "");
    }
    // Local names (without a dot) never go through the proxy.
    if (strchr(request->serverHost, '.') == nullptr) {
        curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
    }

    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr,
                                                                        &curl_slist_free_all);
    std::string contentType;
    if (strcmp(request->method, "GET") == 0) {
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request->method);
    }
    // A POST without its body would reach the server without its parameters, so a body and
    // its type go along here as on the socket path.
    if (request->body != nullptr) {
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request->body);
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(strlen(request->body)));
        contentType = "Content-type:";
        if (request->contentType != nullptr) {
            contentType += " ";
            contentType += request->contentType;
        }
        curl_slist *list = curl_slist_append(nullptr, contentType.c_str());
        curl_slist *more = list ? curl_slist_append(list, "Expect:") : nullptr;
        if (more == nullptr) {
            curl_slist_free_all(list);
            return HTTP_ERR_EXCHANGE;
        }
        headers.reset(more);
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    }

    // A proxy that refuses a request with a body may close before reading it; its 407 still
    // arrived and the retry below handles it.
    CURLcode performed = curl_easy_perform(handle);
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if ((performed != CURLE_OK && status != 407) || collected.cut) {
        return HTTP_ERR_EXCHANGE;
    }
    if (status == 407) {
        if (isPresent(request->proxyUser)) {
            curl_easy_setopt(handle, CURLOPT_PROXYUSERNAME, request->proxyUser);
        }
        if (isPresent(request->proxyPassword)) {
            curl_easy_setopt(handle, CURLOPT_PROXYPASSWORD, request->proxyPassword);
        }
        collected.head.clear();
        collected.body.clear();
        collected.cut = false;
        if (curl_easy_perform(handle) != CURLE_OK || collected.cut) {
            return HTTP_ERR_EXCHANGE;
        }
    }

    const size_t total = collected.head.size() + collected.body.size();
    char *copy = static_cast<char *>(malloc(total + 1));
    if (copy == nullptr) {
        return HTTP_ERR_EXCHANGE;
    }
    memcpy(copy, collected.head.data(), collected.head.size());
    memcpy(copy + collected.head.size(), collected.body.data(), collected.body.size());
    copy[total] = '\0';
    *answer = copy;
    *length = static_cast<int>(total);
    return HTTP_OK;
}

} // namespace

/* Memory running out fails the exchange, as the answer's own copy does when malloc fails. */
int httpSystemExchange(const HttpRequest *request, char **answer, int *length)
{
    *answer = nullptr;
    *length = 0;
    return noThrow<int>(HTTP_ERR_EXCHANGE, [=] { return systemExchange(request, answer, length); });
}
