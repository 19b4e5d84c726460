/* units_internal.h - the decoding loops shared by the one-step conversions and the streamed
 * ones: each reads a set's bytes and hands every UCS-2 unit it yields, in order, to put. */
#ifndef ALERT_CHARSETS_UNITS_INTERNAL_H
#define ALERT_CHARSETS_UNITS_INTERNAL_H

#include <cstddef>

#include "charsets/charsets.h"
#include "charsets/tables_internal.h"

namespace charsets
{

inline bool within(unsigned c, unsigned low, unsigned high)
{
    return c >= low && c <= high;
}

inline bool gbkPair(unsigned first, unsigned second)
{
    return within(first, 0x81, 0xFE) && within(second, 0x40, 0xFE) && second != 0x7F;
}

// The lead-byte test of a double-byte set, on a first byte and the byte after it.
inline bool doubleBytePair(int id, unsigned first, unsigned second)
{
    switch (id) {
    case CHARSET_GBK:
        return gbkPair(first, second);
    case CHARSET_BIG5:
        return within(first, 0xA1, 0xFE);
    case CHARSET_KOREAN:
        return within(first, 0x81, 0xFE);
    default:
        return within(first, 0x81, 0x9F) || within(first, 0xE0, 0xFC);
    }
}

/* "&#N;" or "&#xH;" at in[i] naming a character of the entity set: its code point in *unit
 * and the reference's length in *length. */
bool entityReference(const unsigned char *in, size_t n, size_t i, unsigned *unit, size_t *length);

/* UCS-2 bytes, low byte first; a missing high byte of the last unit reads as 0. */
template <typename Put> void decodeUcs2(const unsigned char *in, size_t n, Put &put)
{
    size_t units = (n + 1) / 2;
    for (size_t i = 0; i < units; i++) {
        size_t at = 2 * i;
        put(in[at] | (at + 1 < n ? static_cast<unsigned>(in[at + 1]) << 8 : 0u));
    }
}

/* UTF-8 from byte from on, without validation; a sequence cut off by the end of the input
 * decodes from the bytes that are there. */
template <typename Put> void decodeUtf8(const unsigned char *in, size_t n, size_t from, Put &put)
{
    size_t i = from;
    auto next = [&]() -> unsigned { return i < n ? in[i++] : 0; };
    while (i < n) {
        unsigned b0 = in[i++];
        unsigned unit = b0;
        if (b0 >= 0xE0) {
            unsigned b1 = next();
            unsigned b2 = next();
            unit = ((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (b2 & 0x3F);
        } else if (b0 >= 0xC0) {
            unit = ((b0 & 0x1F) << 6) | (next() & 0x3F);
        }
        put(unit);
    }
}

/* A single-byte set: entity references become their unit, a zero byte nothing, every other
 * byte its table entry (0 when unmapped). The family's tables must be loaded. */
template <typename Put> void decodeSingleByte(int id, const unsigned char *in, size_t n, Put &put)
{
    const SingleByteTable &table = singleByteTable(id);
    for (size_t i = 0; i < n;) {
        unsigned unit;
        size_t length;
        if (in[i] == '&' && entityReference(in, n, i, &unit, &length)) {
            put(unit);
            i += length;
            continue;
        }
        if (in[i] != 0) put(table.toUnicode[in[i]]);
        i++;
    }
}

// One decoding loop per set, so that the lead-byte test is inlined. Decodes the characters
// that begin before stop (reading on to n for their rest) and returns where it stopped.
template <int Id, typename Put>
size_t decodeDoubleByte(const DoubleByteTable &table, const unsigned char *in, size_t n,
                        size_t stop, Put &put)
{
    size_t i = 0;
    while (i < stop) {
        if (in[i] == '&') {
            int length = 0;
            size_t available = n - i < 16 ? n - i : 16;
            int value = parseNumericReference(reinterpret_cast<const char *>(in + i),
                                              static_cast<int>(available), &length);
            if (value != 0) {
                put(static_cast<unsigned>(value));
                i += static_cast<size_t>(length);
                continue;
            }
        }
        unsigned point;
        bool zero;
        if (i + 1 < n && doubleBytePair(Id, in[i], in[i + 1])) {
            point = table.toUnicode[in[i] + 256u * in[i + 1]];
            zero = false;
            i += 2;
        } else {
            point = table.toUnicode[in[i]];
            zero = in[i] == 0;
            i++;
        }
        if (point != 0 || zero) put(point);
    }
    return i;
}

/* A double-byte set (16 to 19): references, pairs and single bytes; unmapped ones dropped.
 * The family's tables must be loaded. */
template <typename Put> void decodeDoubleByteAs(int id, const unsigned char *in, size_t n, Put &put)
{
    const DoubleByteTable &table = doubleByteTable(id);
    switch (id) {
    case CHARSET_GBK:
        decodeDoubleByte<CHARSET_GBK>(table, in, n, n, put);
        break;
    case CHARSET_BIG5:
        decodeDoubleByte<CHARSET_BIG5>(table, in, n, n, put);
        break;
    case CHARSET_KOREAN:
        decodeDoubleByte<CHARSET_KOREAN>(table, in, n, n, put);
        break;
    default:
        decodeDoubleByte<CHARSET_SHIFT_JIS>(table, in, n, n, put);
        break;
    }
}

} // namespace charsets

#endif
