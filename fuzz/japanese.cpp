// libFuzzer target: any text through the Japanese detection and convertJapanese to each of
// the three encodings, into an output of exactly the documented size so that a write past it
// is caught. The first byte is the hint for undecided texts (also outside 1-6), the rest the
// text.
#include "charsets/charsets.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 1 << 16) return 0;
    const int hint = data[0] % 8;
    const size_t n = size - 1;
    char *input = static_cast<char *>(std::malloc(n + 1));
    if (!input) return 0;
    std::memcpy(input, data + 1, n);
    input[n] = '\0';
    const size_t length = std::strlen(input);

    int kind = detectJapaneseEncoding(input);
    if (kind < JAPANESE_JIS_B || kind > JAPANESE_NONE) std::abort();
    for (int target = JAPANESE_TO_EUC; target <= JAPANESE_TO_SJIS; target++) {
        size_t capacity = target == JAPANESE_TO_JIS ? 4 * length + 4 : 2 * length + 1;
        char *output = static_cast<char *>(std::malloc(capacity));
        if (!output) break;
        if (convertJapanese(target, input, output, hint) == 0 &&
            std::memchr(output, '\0', capacity) == nullptr)
            std::abort();
        std::free(output);
    }
    std::free(input);
    return 0;
}
