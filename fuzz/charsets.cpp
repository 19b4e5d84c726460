// libFuzzer target: the declared-encoding detection over any text, and convertCharset over
// every accepted pair of character sets. The first byte picks the pair (the accepted pairs
// are listed once at start), the rest is the input, NUL bytes included. Runs in a scratch
// directory: the table files are unpacked there at start.
#include "charsets/charsets.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{

struct Pair {
    int source, target;
};

ConversionContext *context = nullptr;
std::vector<Pair> pairs;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    ensureCharsetTables();
    context = conversionContextCreate(nullptr);
    if (!context) std::abort();
    for (int source = 0; source < CHARSET_COUNT; source++) {
        for (int target = 0; target < CHARSET_COUNT; target++) {
            int length = 0;
            // An empty input converts nothing, so this only asks whether the pair is accepted.
            if (convertCharset(source, target, "", 0, nullptr, &length, context) == 0)
                pairs.push_back(Pair{source, target});
        }
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 || size > 1 << 16) return 0;
    const Pair pair = pairs[(data[0] << 8 | data[1]) % pairs.size()];
    const char *input = reinterpret_cast<const char *>(data + 2);
    const int length = static_cast<int>(size - 2);

    char *output = nullptr;
    int outputLength = -1;
    int code =
        convertCharset(pair.source, pair.target, input, length, &output, &outputLength, context);
    if (code == 0 && output && (outputLength < 0 || output[outputLength] != '\0')) std::abort();
    if (code != 0 && output) std::abort();
    std::free(output);

    char *text = static_cast<char *>(std::malloc(length + 1));
    if (!text) return 0;
    std::memcpy(text, input, length);
    text[length] = '\0';
    int declared = detectXmlEncoding(text);
    if (declared < CHARSET_NONE || declared >= CHARSET_COUNT) std::abort();
    if (declared != CHARSET_NONE && text[0]) {
        char *document = nullptr;
        (void)convertXmlToUtf8(text, &document, declared);
        std::free(document);
    }
    CharsetParseState state{context, pair.target};
    std::free(convertValueFromUtf8(text, &state));
    std::free(text);
    return 0;
}
