/* cache_key.cpp - the cache key of a request: the MD5 digest of its parts joined by ":",
 * written as 32 lower-case hexadecimal digits so that index keys stay short however long the
 * request. The digest is fed piece by piece; the joined text is never built. */
#include "query/cache.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <mutex>

namespace
{

// Fetched once: an implicit fetch on every digest costs more than the digest of a short key.
EVP_MD *g_md5 = nullptr;
std::once_flag g_md5Once;

const EVP_MD *md5()
{
    std::call_once(g_md5Once, [] { g_md5 = EVP_MD_fetch(nullptr, "MD5", nullptr); });
    return g_md5;
}

// Given back when the library is unloaded (a host's dlclose), where nothing can reach it any
// more.
__attribute__((destructor)) void releaseMd5()
{
    EVP_MD_free(g_md5);
    g_md5 = nullptr;
}

// One digest context per thread, reused: creating one costs as much as the digest itself.
EVP_MD_CTX *threadContext()
{
    thread_local std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                                 &EVP_MD_CTX_free);
    return context.get();
}

// Writes value in decimal into text (at least 12 bytes).
void decimal(int32_t value, char *text)
{
    char digits[12];
    int n = 0;
    uint32_t magnitude =
        value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) *text++ = '-';
    while (n > 0)
        *text++ = digits[--n];
    *text = '\0';
}

bool feed(EVP_MD_CTX *context, const char *text)
{
    return EVP_DigestUpdate(context, text, strlen(text)) == 1;
}

} // namespace

extern "C" int32_t responseCacheKey(const char *commandPath, const char *host, int32_t port,
                                    const char *paramText, int32_t method, int32_t multipart,
                                    char key[CACHE_KEY_LENGTH + 1])
{
    if (!commandPath || !host || !paramText || !key) return -1;
    EVP_MD_CTX *context = threadContext();
    if (!context || !md5() || EVP_DigestInit_ex(context, md5(), nullptr) != 1) return -3;
    char portText[12];
    decimal(port, portText);
    const char *tail = method ? (multipart ? ":1:1" : ":1:0") : (multipart ? ":0:1" : ":0:0");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!feed(context, commandPath) || !feed(context, ":") || !feed(context, host) ||
        !feed(context, ":") || !feed(context, portText) || !feed(context, ":") ||
        !feed(context, paramText) || !feed(context, tail) ||
        EVP_DigestFinal_ex(context, digest, &length) != 1 || length != CACHE_KEY_LENGTH / 2)
        return -3;
    static const char hex[] = "0123456789abcdef";
    for (unsigned int i = 0; i < length; ++i) {
        key[2 * i] = hex[digest[i] >> 4];
        key[2 * i + 1] = hex[digest[i] & 15];
    }
    key[CACHE_KEY_LENGTH] = '\0';
    return 0;
}
