// libFuzzer target: any byte string through the text helpers that see outside input: base64
// and URL decoding, comma lists and fields, the tokenizer, word wrapping and the XML entity
// pass. The first byte chooses the wrap width (as a signed number), the rest is the text.
#include "support/encode.h"
#include "support/strbuf.h"
#include "support/strops.h"
#include "support/xml.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace
{

char *copyOf(const uint8_t *data, size_t size)
{
    char *text = static_cast<char *>(std::malloc(size + 1));
    if (!text) return nullptr;
    std::memcpy(text, data, size);
    text[size] = '\0';
    return text;
}

void tokens(const char *text, const char *delimiters)
{
    char *copy = strDup(text);
    if (!copy) return;
    char *position = nullptr;
    for (char *token = strToken(copy, delimiters, &position); token;
         token = strToken(nullptr, delimiters, &position)) {
    }
    std::free(copy);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    const int width = static_cast<signed char>(data[0]);
    char *text = copyOf(data + 1, size - 1);
    if (!text) return 0;
    const size_t length = std::strlen(text);

    char *decoded = nullptr;
    base64Decode(text, &decoded);
    std::free(decoded);

    char *copy = strDup(text);
    if (copy) {
        if (std::strlen(urlDecode(copy)) > length) std::abort();
        std::free(copy);
    }

    int count = 0;
    char **array = nullptr;
    if (csvSplit(text, &count, &array)) strArrayFree(&count, &array);
    if ((copy = strDup(text))) {
        char *position = nullptr;
        for (char *field = csvNextField(copy, &position); field;
             field = csvNextField(nullptr, &position))
            csvUnquote(field);
        std::free(copy);
    }

    tokens(text, " ,;\t\r\n");
    char delimiters[4] = {};
    std::strncpy(delimiters, text, 3);
    tokens(text, delimiters);

    if ((copy = strDup(text))) {
        strWordWrap(copy, width);
        std::free(copy);
    }

    StringBuilder *sb = stringBuilderCreate(text);
    if (sb) {
        xmlUnescape(sb);
        stringBuilderFree(sb);
    }
    std::free(xmlUnescapeCopy(text));
    std::free(text);
    return 0;
}
