// libFuzzer target: any byte string as a framed cipher text and as an encrypted answer.
// Decryption and the answer rebuild must end in a result code, never a crash, an overread or
// a leak; whatever decrypts must re-encrypt and decrypt to the same text.
#include "query/crypt.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char *text = static_cast<char *>(std::malloc(size + 1));
    if (!text) return 0;
    std::memcpy(text, data, size);
    text[size] = '\0';
    const QueryKey key{{1, 2, 3, 4}};

    char *plain = nullptr;
    if (queryDecrypt(&key, text, &plain) == CRYPT_OK) {
        char *again = nullptr, *back = nullptr;
        if (queryEncrypt(&key, plain, &again) != CRYPT_OK ||
            queryDecrypt(&key, again, &back) != CRYPT_OK || std::strcmp(plain, back) != 0)
            std::abort();
        std::free(again);
        std::free(back);
    }
    std::free(plain);

    char *rebuilt = nullptr;
    (void)queryDecryptAnswer(&key, QUERY_ENCRYPTION_TYPE_TEA, text, &rebuilt);
    std::free(rebuilt);
    std::free(text);
    return 0;
}
