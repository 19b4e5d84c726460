/* text_sets.cpp - every text of an alert mail in one character set: answer values back from
 * the answer's declared set to UTF-8, templates checked to be UTF-8, and a body converted into
 * the set a task's content type names, with "?" for what that set cannot hold. */
#include "alert/call.h"
#include "charsets/charsets.h"
#include "query/query.h"
#include "support/strops.h"

#include <stdlib.h>
#include <string.h>

#include <string>

namespace {
/* Length of the well-formed UTF-8 sequence at text (no overlong forms, no surrogates, nothing
 * above U+10FFFF), 0 when there is none. */
size_t utf8Sequence(const unsigned char *text)
{
    unsigned char c = text[0];
    if (c < 0x80) return 1;
    size_t length = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (length == 0) return 0;
    for (size_t i = 1; i < length; i++)
        if ((text[i] & 0xC0) != 0x80) return 0;
    if (c == 0xE0 && text[1] < 0xA0) return 0;
    if (c == 0xED && text[1] > 0x9F) return 0;
    if (c == 0xF0 && text[1] < 0x90) return 0;
    if (c == 0xF4 && text[1] > 0x8F) return 0;
    return length;
}

/* Converted bytes, or "" when the set cannot hold them (or the conversion fails). */
std::string convert(int source, int target, const char *bytes, size_t length,
                    const ConversionContext *context)
{
    char *output = nullptr;
    int outputLength = 0;
    std::string result;
    if (convertCharset(source, target, bytes, (int)length, &output, &outputLength, context) == 0 &&
        output != nullptr)
        result.assign(output, (size_t)outputLength);
    free(output);
    return result;
}

int needsConversion(int charsetId)
{
    return charsetId != CHARSET_NONE && charsetId != CHARSET_UTF8;
}
} // namespace

long alertUtf8ErrorOffset(const char *text)
{
    const unsigned char *start = (const unsigned char *)text;
    for (const unsigned char *p = start; p != nullptr && *p != '\0';) {
        size_t length = utf8Sequence(p);
        if (length == 0) return (long)(p - start);
        p += length;
    }
    return -1;
}

int alertAnswerCharset(const QueryObject *answer)
{
    // read where it lies: a copy of a 100,000-agent answer would take 30 MB
    const char *text = queryAnswerText(answer);
    return text != nullptr ? detectXmlEncoding(text) : CHARSET_NONE;
}

int alertContentCharset(const char *contentType)
{
    const char *at = strFindNoCase(contentType, "charset=");
    if (at == nullptr) return CHARSET_NONE;
    std::string name(at + 8, strcspn(at + 8, "; \t"));
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"')
        name = name.substr(1, name.size() - 2);
    return charsetIdFromName(name.c_str());
}

int alertValueToUtf8(char **value, int charsetId)
{
    if (*value == nullptr || **value == '\0' || !needsConversion(charsetId)) return 1;
    ensureCharsetTables();
    ConversionContext *context = conversionContextCreate(nullptr);
    if (context == nullptr) return 0;
    char *output = nullptr;
    int outputLength = 0;
    int converted = convertCharset(charsetId, CHARSET_UTF8, *value, (int)strlen(*value), &output,
                                   &outputLength, context);
    conversionContextFree(&context);
    char *copy = converted == 0 && output != nullptr ? strDupN(output, outputLength) : nullptr;
    free(output);
    if (copy == nullptr) return 0;
    free(*value);
    *value = copy;
    return 1;
}

char *alertTextFromUtf8(const char *text, int charsetId)
{
    if (text == nullptr) return nullptr;
    if (!needsConversion(charsetId)) return strDup(text);
    ensureCharsetTables();
    ConversionContext *context = conversionContextCreate(nullptr);
    if (context == nullptr) return nullptr;
    char *result = nullptr;
    try {
        // Character by character, so that one the set lacks becomes "?" instead of vanishing.
        std::string out;
        const unsigned char *p = (const unsigned char *)text;
        while (*p != '\0') {
            size_t length = utf8Sequence(p);
            if (length == 1) {
                out += (char)*p++;
                continue;
            }
            std::string converted =
                length == 0 ? "" : convert(CHARSET_UTF8, charsetId, (const char *)p, length, context);
            out += converted.empty() ? "?" : converted;
            p += length == 0 ? 1 : length;
        }
        result = strDupN(out.data(), (int)out.size());
    } catch (...) {
    }
    conversionContextFree(&context);
    return result;
}
