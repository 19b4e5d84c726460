/* tablecodec.cpp - table-driven conversion of single-byte and double-byte sets to and from
 * UCS-2, with the numeric character references each direction understands. Unmapped
 * characters are dropped. */
#include "charsets/charsets.h"
#include "charsets/routes_internal.h"
#include "charsets/tables_internal.h"
#include "charsets/units_internal.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/strbuf.h"

namespace charsets
{

// The number stops growing once out of range, so no run of digits can overflow it.
bool entityReference(const unsigned char *in, size_t n, size_t i, unsigned *unit, size_t *length)
{
    if (i + 3 >= n || in[i] != '&' || in[i + 1] != '#') return false;
    if (memchr(in + i + 2, ';', n - i - 2) == nullptr) return false;
    size_t at = i + 2;
    bool hex = in[at] == 'x';
    if (hex) at++;
    unsigned long value = 0;
    size_t digits = 0;
    for (; at < n; at++, digits++) {
        unsigned c = in[at];
        int d = -1;
        if (within(c, '0', '9'))
            d = c - '0';
        else if (hex && within(c, 'a', 'f'))
            d = c - 'a' + 10;
        else if (hex && within(c, 'A', 'F'))
            d = c - 'A' + 10;
        if (d < 0) break;
        if (value <= 65535) value = value * (hex ? 16 : 10) + d;
    }
    if (digits == 0 || at >= n || in[at] != ';') return false;
    if (value > 65535 || !isEntity(static_cast<unsigned>(value))) return false;
    *unit = static_cast<unsigned>(value);
    *length = at + 1 - i;
    return true;
}

namespace
{

void putUnit(Bytes &out, unsigned unit)
{
    out.data[out.length++] = static_cast<unsigned char>(unit & 0xFF);
    out.data[out.length++] = static_cast<unsigned char>((unit >> 8) & 0xFF);
}

} // namespace

Bytes singleByteToUcs2(int id, const unsigned char *in, size_t n)
{
    Bytes out{allocOutput(2 * n + 100), 0};
    if (out.data == nullptr) return out;
    auto put = [&out](unsigned unit) { putUnit(out, unit); };
    decodeSingleByte(id, in, n, put);
    endOutput(out);
    return out;
}

// Output written from the front into a builder whose storage is sized, never zeroed, and grown
// by the builder's rule when a write might not fit: pages past what was written are never
// touched. The builder may hold one byte more than the output, so that the second closing
// zero always has its room; the output's own bound is checked when the conversion ends.
StringBuilder *startOutput(size_t size, int maximum)
{
    StringBuilder *out = stringBuilderCreate(nullptr);
    if (out != nullptr && stringBuilderSetMaximum(out, maximum + 1) == STRBUF_OK &&
        stringBuilderReserve(out, static_cast<int>(std::min<size_t>(size, maximum))) == STRBUF_OK)
        return out;
    stringBuilderFree(out);
    return nullptr;
}

// The builder's text as a step's output, with room made for its second closing zero; data null
// when it failed on the way or the output passed its maximum.
Bytes finishOutput(StringBuilder *out, bool whole)
{
    if (!whole) stringBuilderSetFailed(out, STRBUF_OUT_OF_MEMORY);
    stringBuilderReserve(out, 1);
    size_t length = static_cast<size_t>(out->length);
    Bytes bytes{reinterpret_cast<unsigned char *>(stringBuilderDetach(out)), length};
    if (bytes.data == nullptr) return Bytes{nullptr, 0};
    endOutput(bytes);
    return bytes;
}

namespace
{

// A numeric reference for an entity written into ISO-8859-1.
bool putReference(StringBuilder *out, unsigned unit)
{
    char reference[12];
    int count = snprintf(reference, sizeof reference, "&#%u;", unit);
    return stringBuilderAppendBytes(out, reference, count) == STRBUF_OK;
}

// Writes one unit into a single-byte set: a reference for an entity when the set is
// ISO-8859-1, else the mapped byte; an unmapped unit writes nothing. The room test for a byte
// is made here, inline, for every unit; the builder only grows.
bool putSingleByte(StringBuilder *out, const SingleByteTable &table, int id, unsigned unit)
{
    if (id == CHARSET_ISO_8859_1 && isEntity(unit)) return putReference(out, unit);
    unsigned char byte = table.fromUnicode[unit];
    if (byte == 0) return true;
    if (out->capacity - out->length <= 1 && stringBuilderReserve(out, 1) != STRBUF_OK) return false;
    out->data[out->length++] = static_cast<char>(byte);
    return true;
}

} // namespace

Bytes ucs2ToSingleByte(int id, const unsigned char *in, size_t n, int maximum)
{
    StringBuilder *out = startOutput(n + 100, maximum);
    if (out == nullptr) return Bytes{nullptr, 0};
    const SingleByteTable &table = singleByteTable(id);
    size_t units = (n + 1) / 2;
    bool whole = true;
    for (size_t i = 0; i < units && whole; i++)
        whole = putSingleByte(out, table, id, ucs2Unit(in, n, i));
    return finishOutput(out, whole);
}

Bytes utf8ToSingleByte(int id, const unsigned char *in, size_t n, size_t prefix, int maximum)
{
    StringBuilder *out = startOutput(n + 100, maximum);
    if (out == nullptr) return Bytes{nullptr, 0};
    bool whole =
        stringBuilderAppendBytes(out, reinterpret_cast<const char *>(in),
                                 static_cast<int>(std::min<size_t>(prefix, INT_MAX))) == STRBUF_OK;
    const SingleByteTable &table = singleByteTable(id);
    // past a failed write (no memory, the output's bound) nothing more is written
    auto put = [&](unsigned unit) { whole = whole && putSingleByte(out, table, id, unit); };
    if (whole) decodeUtf8(in, n, prefix, put);
    return finishOutput(out, whole);
}

namespace
{

} // namespace

Bytes doubleByteToUcs2(int id, const unsigned char *in, size_t n)
{
    Bytes out{allocOutput(2 * n + 100), 0};
    if (out.data == nullptr) return out;
    auto put = [&out](unsigned unit) { putUnit(out, unit); };
    decodeDoubleByteAs(id, in, n, put);
    endOutput(out);
    return out;
}

Bytes doubleByteToUtf8(int id, const unsigned char *in, size_t n, size_t *units)
{
    *units = 0;
    // an input byte gives at most one unit, a unit at most three bytes
    Bytes out{allocOutput(3 * n + 100), 0};
    if (out.data == nullptr) return out;
    unsigned char *o = out.data;
    size_t count = 0;
    auto put = [&o, &count](unsigned unit) {
        // a byte-order mark as the very first unit is dropped, as UCS-2 to UTF-8 drops it
        if (count++ == 0 && unit == 0xFEFF) return;
        o = putUtf8(o, unit);
    };
    decodeDoubleByteAs(id, in, n, put);
    out.length = static_cast<size_t>(o - out.data);
    *units = count;
    endOutput(out);
    return out;
}

Bytes ucs2ToDoubleByte(int id, const unsigned char *in, size_t n)
{
    Bytes out{allocOutput(n + 100), 0};
    if (out.data == nullptr) return out;
    const DoubleByteTable &table = doubleByteTable(id);
    size_t units = (n + 1) / 2;
    for (size_t i = 0; i < units; i++) {
        const uint8_t *code = table.fromUnicode[ucs2Unit(in, n, i)];
        if (code[0] == 0) continue;
        out.data[out.length++] = code[0];
        if (doubleBytePair(id, code[0], code[1])) out.data[out.length++] = code[1];
    }
    endOutput(out);
    return out;
}

} // namespace charsets
