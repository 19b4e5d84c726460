/* header_words.cpp - header values as receivers read them: ASCII folded at its blanks, text
 * outside ASCII as RFC 2047 encoded words (UTF-8, Q or B, whichever is shorter) folded so that
 * no line passes 78 characters, and
 * RFC 2231 file name parameters, split into numbered sections when one line would be too long. */
#include "mail/mail_internal.h"

#include <cstdio>
#include <cstring>

#include "support/strbuf.h"
#include "support/strops.h"

namespace
{

constexpr size_t kLineLimit = 78;
constexpr size_t kWordLimit = 75; // RFC 2047: an encoded word is at most 75 characters
constexpr char kWordStart[] = "=?UTF-8?";
constexpr size_t kWordFrame = sizeof kWordStart - 1 + 4; // "=?UTF-8?" "Q?" ... "?="
constexpr char kHex[] = "0123456789ABCDEF";

bool hasHighByte(const unsigned char *text)
{
    for (; *text != '\0'; text++)
        if (*text > 127) return true;
    return false;
}

// Bytes of the UTF-8 character starting at i; a stray byte counts as a character of its own,
// so no character is ever split between two words.
size_t characterLength(const unsigned char *text, size_t size, size_t i)
{
    unsigned char c = text[i];
    size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    size_t n = 1;
    while (n < length && i + n < size && (text[i + n] & 0xC0) == 0x80)
        n++;
    return n;
}

bool isQLiteral(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '!' ||
           c == '*' || c == '+' || c == '-' || c == '/';
}

// The lengths of the two encodings, known without writing them.
size_t qLength(const unsigned char *bytes, size_t n)
{
    size_t length = 0;
    for (size_t i = 0; i < n; i++)
        length += bytes[i] == ' ' || isQLiteral(bytes[i]) ? 1 : 3;
    return length;
}

size_t bLength(size_t n)
{
    return (n + 2) / 3 * 4;
}

void appendEscape(StringBuilder *out, char mark, unsigned char c)
{
    const char escape[3] = {mark, kHex[c >> 4], kHex[c & 15]};
    stringBuilderAppendBytes(out, escape, 3);
}

void appendQ(StringBuilder *out, const unsigned char *bytes, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        char c = static_cast<char>(bytes[i]);
        if (bytes[i] == ' ')
            stringBuilderAppendBytes(out, "_", 1);
        else if (isQLiteral(bytes[i]))
            stringBuilderAppendBytes(out, &c, 1);
        else
            appendEscape(out, '=', bytes[i]);
    }
}

void appendB(StringBuilder *out, const unsigned char *bytes, size_t n)
{
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (size_t i = 0; i < n; i += 3) {
        unsigned v = bytes[i] << 16;
        if (i + 1 < n) v |= bytes[i + 1] << 8;
        if (i + 2 < n) v |= bytes[i + 2];
        const char quad[4] = {alphabet[(v >> 18) & 63], alphabet[(v >> 12) & 63],
                              i + 1 < n ? alphabet[(v >> 6) & 63] : '=',
                              i + 2 < n ? alphabet[v & 63] : '='};
        stringBuilderAppendBytes(out, quad, 4);
    }
}

void appendWord(StringBuilder *out, const unsigned char *bytes, size_t n, bool useB)
{
    stringBuilderAppend(out, kWordStart);
    stringBuilderAppend(out, useB ? "B?" : "Q?");
    if (useB)
        appendB(out, bytes, n);
    else
        appendQ(out, bytes, n);
    stringBuilderAppend(out, "?=");
}

// Whole characters are added to a word while it still fits its line.
void appendEncodedWords(StringBuilder *out, const unsigned char *text, size_t nameLength)
{
    size_t size = strlen(reinterpret_cast<const char *>(text));
    bool useB = bLength(size) < qLength(text, size);
    size_t room = kLineLimit - nameLength; // the first word shares its line with the name
    size_t start = 0, pendingQ = 0;        // the word in hand: text[start, i)
    for (size_t i = 0; i < size;) {
        size_t n = characterLength(text, size, i);
        size_t q = qLength(text + i, n);
        size_t limit = room < kWordLimit ? room : kWordLimit;
        size_t candidate = kWordFrame + (useB ? bLength(i + n - start) : pendingQ + q);
        if (i > start && candidate > limit) {
            appendWord(out, text + start, i - start, useB);
            stringBuilderAppend(out, "\r\n ");
            room = kLineLimit - 1;
            start = i;
            pendingQ = 0;
        }
        pendingQ += q;
        i += n;
    }
    if (size > start) appendWord(out, text + start, size - start, useB);
}

// An ASCII value folded before a blank wherever its line would pass 78 characters; a word
// longer than a line stays whole (only a blank may start a continuation line).
void appendFoldedAscii(StringBuilder *out, const char *text, size_t nameLength)
{
    size_t column = nameLength;
    for (const char *at = text; *at != '\0';) {
        const char *next = strchr(at + 1, ' ');
        if (next == nullptr) next = at + strlen(at);
        size_t length = static_cast<size_t>(next - at);
        if (*at == ' ' && length > 1 && column > 1 && column + length > kLineLimit) {
            stringBuilderAppend(out, "\r\n");
            column = 0;
        }
        stringBuilderAppendBytes(out, at, static_cast<int>(length));
        column += length;
        at = next;
    }
}

bool isAttributeChar(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != '\0' && strchr("!#$&+-.^_`|~", c) != nullptr);
}

// "UTF-8''" and the name with every byte outside the attribute characters as %XX.
void appendPercentEncoded(StringBuilder *out, const unsigned char *name)
{
    stringBuilderAppend(out, "UTF-8''");
    for (; *name != '\0'; name++) {
        char c = static_cast<char>(*name);
        if (isAttributeChar(*name))
            stringBuilderAppendBytes(out, &c, 1);
        else
            appendEscape(out, '%', *name);
    }
}

// The encoded name in numbered sections, each on a line of its own, never splitting an escape.
void appendSections(StringBuilder *out, const char *encoded, size_t size)
{
    for (size_t at = 0, section = 0; at < size; section++) {
        char head[40];
        int headLength = snprintf(head, sizeof head, " filename*%zu*=", section);
        size_t take = kLineLimit - static_cast<size_t>(headLength) - 1; // room for the ";"
        if (at + take < size) {
            if (encoded[at + take - 1] == '%')
                take -= 1;
            else if (encoded[at + take - 2] == '%')
                take -= 2;
        }
        size_t taken = take < size - at ? take : size - at;
        stringBuilderAppend(out, "\r\n");
        stringBuilderAppend(out, head);
        stringBuilderAppendBytes(out, encoded + at, static_cast<int>(taken));
        at += take;
        if (at < size) stringBuilderAppend(out, ";");
    }
}

} // namespace

extern "C" {

char *mailEncodeHeaderValue(const char *value, int nameLength)
{
    if (value == nullptr) return nullptr;
    const auto *text = reinterpret_cast<const unsigned char *>(value);
    StringBuilder *out = stringBuilderCreate("");
    if (out == nullptr) return nullptr;
    if (hasHighByte(text))
        appendEncodedWords(out, text, static_cast<size_t>(nameLength));
    else
        appendFoldedAscii(out, value, static_cast<size_t>(nameLength));
    return stringBuilderDetach(out);
}

char *mailFileNameParameter(const char *name)
{
    if (name == nullptr) return nullptr;
    const auto *text = reinterpret_cast<const unsigned char *>(name);
    StringBuilder *out = stringBuilderCreate("");
    if (!hasHighByte(text)) {
        stringBuilderAppend(out, " filename=\"");
        stringBuilderAppend(out, name);
        stringBuilderAppend(out, "\"");
        return stringBuilderDetach(out);
    }
    StringBuilder *encoded = stringBuilderCreate("");
    appendPercentEncoded(encoded, text);
    if (stringBuilderFailed(encoded)) {
        stringBuilderSetFailed(out, STRBUF_OUT_OF_MEMORY);
    } else if (32 + 11 + static_cast<size_t>(encoded->length) <= kLineLimit) {
        // "Content-Disposition: attachment;" takes 32 characters of the first line
        stringBuilderAppend(out, " filename*=");
        stringBuilderAppend(out, encoded->data);
    } else {
        appendSections(out, encoded->data, static_cast<size_t>(encoded->length));
    }
    stringBuilderFree(encoded);
    return stringBuilderDetach(out);
}

} // extern "C"
