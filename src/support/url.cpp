/* url.cpp - percent-encoding for query parameters and its in-place decoding. */
#include "support/strops.h"

#include <stdint.h>
#include <string.h>

static int isAlnumAscii(unsigned char c)
{
    // Explicit ranges make the result independent of the locale.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

/* A non-hex digit counts as 0, so "%G1" gives byte 0x01: the digits are not validated. */
static int hexValue(unsigned char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

extern "C" {

char *urlEncode(const char *text)
{
    static const char hex[] = "0123456789ABCDEF";
    if (text == nullptr) return nullptr;
    size_t length = strlen(text);
    // Every byte can grow to three, so this check keeps 3 * length + 1 from overflowing.
    if (length > (SIZE_MAX - 1) / 3) return nullptr;
    // The zero-filled block already holds the terminating NUL after the last byte written.
    char *out = static_cast<char *>(zeroAlloc(3 * length + 1));
    if (out == nullptr) return nullptr;
    char *w = out;
    for (const unsigned char *p = (const unsigned char *)text; *p != '\0'; p++) {
        if (isAlnumAscii(*p)) {
            *w++ = (char)*p;
        } else {
            *w++ = '%';
            *w++ = hex[*p >> 4];
            *w++ = hex[*p & 15];
        }
    }
    return out;
}

char *urlDecode(char *text)
{
    if (text == nullptr) return nullptr;
    // The '+' bytes are replaced before decoding, so "%2B" decodes to '+' and keeps it.
    strReplaceChar(text, '+', ' ');
    char *w = text;
    for (char *r = text; *r != '\0'; r++) {
        // Both hex digits must be present; a '%' among the last two bytes is copied as is. Each
        // escape shrinks three bytes to one, so the write position never passes the read position.
        if (*r == '%' && r[1] != '\0' && r[2] != '\0') {
            *w++ = (char)(hexValue((unsigned char)r[1]) * 16 + hexValue((unsigned char)r[2]));
            r += 2;
        } else {
            *w++ = *r;
        }
    }
    *w = '\0';
    return text;
}

} // extern "C"
