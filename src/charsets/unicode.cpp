/* unicode.cpp - UTF-8 to and from UCS-2 without tables, and numeric character references
 * ("&#N;" and "&#xH;"). Decoding never reads past the input's length. */
#include "charsets/charsets.h"
#include "charsets/routes_internal.h"

#include <cstdlib>

namespace charsets
{

// Converts UTF-8 and UCS-2 into new buffers that hold the text plus two zero bytes, and recognises
// "&#N;" and "&#xH;" references. Each converter sizes its buffer for the worst case per input byte
// plus 100, fills it, and ends it with endOutput. A failed allocation gives a Bytes with null
// data.
unsigned char *allocZeroed(size_t size)
{
    return size == 0 ? nullptr : static_cast<unsigned char *>(calloc(1, size));
}

// Both converters here add 100 to the size, so from them a null result means the allocation
// failed.
unsigned char *allocOutput(size_t size)
{
    return size == 0 ? nullptr : static_cast<unsigned char *>(malloc(size));
}

void endOutput(Bytes &out)
{
    if (out.data == nullptr) return;
    // Needs room for length + 2 bytes; the two zeros end the text both as a NUL byte and as a zero
    // UCS-2 unit.
    out.data[out.length] = 0;
    out.data[out.length + 1] = 0;
}

Bytes utf8ToUcs2(const unsigned char *in, size_t n)
{
    // Each input byte yields at most one two-byte unit, low byte first: C3 A9 gives (0x03 << 6) |
    // 0x29 = 0xE9, written E9 00.
    Bytes out{allocOutput(2 * n + 100), 0};
    if (out.data == nullptr) return out;
    size_t i = 0;
    // A sequence cut off by the end of the input decodes from the bytes that are there.
    auto next = [&]() -> unsigned { return i < n ? in[i++] : 0; };
    while (i < n) {
        unsigned b0 = in[i++];
        unsigned unit;
        if (b0 >= 0xE0) {
            unsigned b1 = next();
            unsigned b2 = next();
            unit = ((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (b2 & 0x3F);
        } else if (b0 >= 0xC0) {
            unsigned b1 = next();
            unit = ((b0 & 0x1F) << 6) | (b1 & 0x3F);
        } else {
            unit = b0;
        }
        out.data[out.length++] = static_cast<unsigned char>(unit & 0xFF);
        out.data[out.length++] = static_cast<unsigned char>(unit >> 8);
    }
    endOutput(out);
    return out;
}

Bytes ucs2ToUtf8(const unsigned char *in, size_t n)
{
    Bytes out{allocOutput(3 * n + 100), 0};
    if (out.data == nullptr) return out;
    if (n >= 2 && in[0] == 0xFF && in[1] == 0xFE) {
        in += 2;
        n -= 2;
    }
    // An odd byte count rounds up, so a last lone byte still makes a unit; each unit takes at most
    // 3 output bytes.
    size_t units = (n + 1) / 2;
    unsigned char *o = out.data;
    for (size_t i = 0; i < units; i++)
        o = putUtf8(o, ucs2Unit(in, n, i));
    out.length = static_cast<size_t>(o - out.data);
    endOutput(out);
    return out;
}

} // namespace charsets

namespace
{

int hexDigit(unsigned char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

extern "C" int parseNumericReference(const char *text, int available, int *referenceLength)
{
    if (referenceLength) *referenceLength = 0;
    // "&#N;" is the shortest reference at four bytes; only a lower-case x marks hexadecimal.
    if (text == nullptr || available < 4 || text[0] != '&' || text[1] != '#') return 0;
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    int at = 2;
    bool hex = p[at] == 'x';
    if (hex) at++;
    const int maxDigits = hex ? 4 : 5;
    long value = 0;
    int digits = 0;
    while (at < available && digits <= maxDigits) {
        int d = hex ? hexDigit(p[at]) : (p[at] >= '0' && p[at] <= '9' ? p[at] - '0' : -1);
        if (d < 0) break;
        value = value * (hex ? 16 : 10) + d;
        digits++;
        at++;
    }
    // The loop may take one digit past the maximum so that an over-long number is refused here,
    // and ';' must lie within available. For "&#x41;", at stops at 5 on ';', giving length 6 and
    // value 65.
    if (digits == 0 || digits > maxDigits || at >= available || p[at] != ';') return 0;
    // Five decimal digits reach past UCS-2; such a reference is not one of ours.
    if (value > 65535) return 0;
    if (referenceLength) *referenceLength = at + 1;
    return static_cast<int>(value);
}
