/* cache_key.cpp - the cache key of a request: the MD5 digest of its joined parts, written as
 * 32 lower-case hexadecimal digits so that index keys stay short however long the request. */
#include "client/cache.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <memory>

#include "support/strbuf.h"

extern "C" int32_t responseCacheKey(const char *commandPath, const char *host, int32_t port,
                                    const char *paramText, int32_t method, int32_t multipart,
                                    char key[CACHE_KEY_LENGTH + 1])
{
    if (!commandPath || !host || !paramText || !key) return -1;
    std::unique_ptr<char, decltype(&free)> text(formatString("%s:%s:%d:%s:%d:%d", commandPath, host,
                                                             static_cast<int>(port), paramText,
                                                             method ? 1 : 0, multipart ? 1 : 0),
                                                &free);
    if (!text) return -3;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.get(), strlen(text.get()), digest, &length, EVP_md5(), nullptr) != 1 ||
        length != CACHE_KEY_LENGTH / 2)
        return -3;
    static const char hex[] = "0123456789abcdef";
    for (unsigned int i = 0; i < length; ++i) {
        key[2 * i] = hex[digest[i] >> 4];
        key[2 * i + 1] = hex[digest[i] & 15];
    }
    key[CACHE_KEY_LENGTH] = '\0';
    return 0;
}
