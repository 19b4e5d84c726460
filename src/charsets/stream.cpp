/* stream.cpp - conversion whose output goes out in pieces through one fixed buffer as it is
 * made: the input is read where it lies and no whole output, nor a UCS-2 copy between two
 * steps, is ever held, so a large conversion touches no fresh memory. Byte for byte what
 * convertCharset gives, route by route. */
#include "charsets/charsets.h"
#include "charsets/routes_internal.h"
#include "charsets/tables_internal.h"
#include "charsets/units_internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

namespace charsets
{

namespace
{

constexpr size_t kPiece = 64 * 1024;
// The most one unit writes: "&#65535;" and the NUL its formatting ends with.
constexpr size_t kUnitMost = 9;

// The fixed buffer and where its pieces go; once the writer has refused one, nothing more is
// handed to it.
struct Sink {
    ConvertWriter write;
    void *user;
    bool stopped;
    size_t used;
    unsigned char buffer[kPiece];

    void flush()
    {
        if (used > 0 && !stopped &&
            write(user, reinterpret_cast<const char *>(buffer), static_cast<int>(used)) != 0)
            stopped = true;
        used = 0;
    }
    void copy(const unsigned char *data, size_t n)
    {
        while (n > 0) {
            if (used == kPiece) flush();
            size_t part = n < kPiece - used ? n : kPiece - used;
            memcpy(buffer + used, data, part);
            used += part;
            data += part;
            n -= part;
        }
    }
};

// Where an encoder writes: a position of its own (kept out of the sink, so that the byte
// stores cannot be taken to change it) and the last one with room for the longest unit.
struct Cursor {
    Sink &sink;
    unsigned char *o;
    unsigned char *limit;
    explicit Cursor(Sink &s) : sink(s), o(s.buffer + s.used), limit(s.buffer + kPiece - kUnitMost)
    {
    }
    unsigned char *room()
    {
        if (o > limit) {
            sink.used = static_cast<size_t>(o - sink.buffer);
            sink.flush();
            o = sink.buffer;
        }
        return o;
    }
    void finish() { sink.used = static_cast<size_t>(o - sink.buffer); }
};

// The encoders: each takes one unit and writes its bytes in the target set.
struct Ucs2Out : Cursor {
    bool any = false;
    using Cursor::Cursor;
    bool decodedAny() const { return any; }
    void operator()(unsigned unit)
    {
        any = true;
        unsigned char *at = room();
        at[0] = static_cast<unsigned char>(unit & 0xFF);
        at[1] = static_cast<unsigned char>((unit >> 8) & 0xFF);
        o = at + 2;
    }
};

// A byte-order mark as the very first unit is dropped, as UCS-2 to UTF-8 drops it.
struct Utf8Out : Cursor {
    bool first = true;
    using Cursor::Cursor;
    bool decodedAny() const { return !first; }
    void operator()(unsigned unit)
    {
        if (first) {
            first = false;
            if (unit == 0xFEFF) return;
        }
        o = putUtf8(room(), unit);
    }
};

// ISO-8859-1 writes an entity as a numeric reference; an unmapped unit writes nothing.
struct SingleByteOut : Cursor {
    const SingleByteTable &table;
    int id;
    SingleByteOut(Sink &s, int target) : Cursor(s), table(singleByteTable(target)), id(target) {}
    void operator()(unsigned unit)
    {
        if (id == CHARSET_ISO_8859_1 && isEntity(unit)) {
            unsigned char *at = room();
            o = at + snprintf(reinterpret_cast<char *>(at), kUnitMost, "&#%u;", unit);
            return;
        }
        unsigned char byte = table.fromUnicode[unit & 0xFFFF];
        if (byte != 0) *room() = byte, o++;
    }
};

struct DoubleByteOut : Cursor {
    const DoubleByteTable &table;
    int id;
    DoubleByteOut(Sink &s, int target) : Cursor(s), table(doubleByteTable(target)), id(target) {}
    void operator()(unsigned unit)
    {
        const uint8_t *code = table.fromUnicode[unit & 0xFFFF];
        if (code[0] == 0) return;
        unsigned char *at = room();
        at[0] = code[0];
        o = at + 1;
        if (doubleBytePair(id, code[0], code[1])) *o++ = code[1];
    }
};

// Counts the units decoded and loads the target's tables before the first of them reaches
// the encoder: a first step that yields nothing never needs them (nor fails on them). Only
// for a source whose first step may yield nothing.
template <typename Out> struct Counted {
    Out &out;
    int target;
    const char *directory;
    size_t units = 0;
    int code = 0;
    void operator()(unsigned unit)
    {
        if (units++ == 0 && charsetFamily(target) >= 0 &&
            charsetFamilyReady(target, directory) != 0)
            code = CONVERT_TABLES_FAILED;
        if (code == 0) out(unit);
    }
};

// 1 when decoding the source surely yields a unit: then the target's tables are loaded before
// the loop, which needs no counting.
bool yieldsUnits(int source, const unsigned char *in, size_t n)
{
    if (source == CHARSET_UTF8 || source == CHARSET_UCS2) return n > 0;
    if (!isSingleByte(source)) return false;
    // a single-byte set writes a unit for every byte but 0
    for (size_t i = 0; i < n; i++)
        if (in[i] != 0) return true;
    return false;
}

template <typename Put>
void decode(int source, const unsigned char *in, size_t n, size_t from, Put &put)
{
    if (source == CHARSET_UCS2) return decodeUcs2(in, n, put);
    if (source == CHARSET_UTF8) return decodeUtf8(in, n, from, put);
    if (isSingleByte(source)) return decodeSingleByte(source, in, n, put);
    decodeDoubleByteAs(source, in, n, put);
}

template <typename Out>
int decodeInto(int source, int target, const unsigned char *in, size_t n, size_t from,
               const char *directory, Out &out, size_t *units)
{
    if (yieldsUnits(source, in + from, n - from)) {
        if (charsetFamily(target) >= 0 && charsetFamilyReady(target, directory) != 0)
            return CONVERT_TABLES_FAILED;
        decode(source, in, n, from, out);
        out.finish();
        *units = 1; // at least
        return 0;
    }
    if constexpr (std::is_same_v<Out, Utf8Out> || std::is_same_v<Out, Ucs2Out>) {
        // no tables to load for the target: the encoder tells whether a unit came
        decode(source, in, n, from, out);
        out.finish();
        *units = out.decodedAny() ? 1 : 0;
        return 0;
    }
    Counted<Out> counted{out, target, directory};
    decode(source, in, n, from, counted);
    out.finish();
    *units = counted.units;
    return counted.code;
}

bool japanese(int id)
{
    return id == CHARSET_SHIFT_JIS || id == CHARSET_JIS || id == CHARSET_EUC_JP;
}

// Every pair but those of JIS or EUC-JP, which go through Shift_JIS text, and those among the
// three Japanese sets, which convert between each other directly.
bool streamable(int source, int target)
{
    return source != CHARSET_JIS && source != CHARSET_EUC_JP && target != CHARSET_JIS &&
           target != CHARSET_EUC_JP && !(japanese(source) && japanese(target));
}

int streamAll(int source, int target, const unsigned char *in, size_t n, const char *directory,
              Sink &sink, size_t *units)
{
    *units = 0;
    if (source == CHARSET_UCS2 && target == CHARSET_UCS2) {
        sink.copy(in, n);
        *units = (n + 1) / 2;
        return 0;
    }
    size_t from = 0;
    if (source == CHARSET_UTF8 && isSingleByte(target)) {
        // the ASCII prefix is the same in both sets and is kept as it is
        while (from < n && in[from] < 0x80)
            from++;
        if (from < n && charsetFamilyReady(target, directory) != 0) return CONVERT_TABLES_FAILED;
        sink.copy(in, from);
        *units = from;
        if (from == n) return 0;
    }
    if (charsetFamily(source) >= 0 && charsetFamilyReady(source, directory) != 0)
        return CONVERT_TABLES_FAILED;
    size_t decoded = 0;
    int code = 0;
    if (target == CHARSET_UCS2) {
        Ucs2Out out(sink);
        code = decodeInto(source, target, in, n, from, directory, out, &decoded);
    } else if (target == CHARSET_UTF8) {
        Utf8Out out(sink);
        code = decodeInto(source, target, in, n, from, directory, out, &decoded);
    } else if (isSingleByte(target)) {
        SingleByteOut out(sink, target);
        code = decodeInto(source, target, in, n, from, directory, out, &decoded);
    } else {
        DoubleByteOut out(sink, target);
        code = decodeInto(source, target, in, n, from, directory, out, &decoded);
    }
    *units += decoded;
    return code;
}

// The Japanese routes: the whole conversion, then its output through the sink.
int convertWhole(int source, int target, const char *input, size_t n, const ConversionContext *c,
                 Sink &sink, size_t *units)
{
    if (n > static_cast<size_t>(INT_MAX)) return CONVERT_BAD_ARGUMENT;
    char *output = nullptr;
    int length = 0;
    int code = convertCharset(source, target, input, static_cast<int>(n), &output, &length, c);
    *units = output != nullptr ? 1 : 0;
    if (output != nullptr) sink.copy(reinterpret_cast<unsigned char *>(output), length);
    free(output);
    return code;
}

} // namespace

int streamCharset(int source, int target, const char *input, size_t length, ConvertWriter write,
                  void *user, const ConversionContext *context, size_t *units)
{
    *units = 0;
    std::unique_ptr<Sink> sink(new (std::nothrow) Sink);
    if (!sink) return CONVERT_OUT_OF_MEMORY;
    sink->write = write;
    sink->user = user;
    sink->stopped = false;
    sink->used = 0;
    const auto *in = reinterpret_cast<const unsigned char *>(input);
    int code = streamable(source, target)
                   ? streamAll(source, target, in, length, context->tableDirectory, *sink, units)
                   : convertWhole(source, target, input, length, context, *sink, units);
    if (code != 0) return code;
    sink->flush();
    return sink->stopped ? CONVERT_WRITE_FAILED : 0;
}

} // namespace charsets

extern "C" int convertCharsetStream(int source, int target, const char *input, size_t length,
                                    ConvertWriter write, void *user,
                                    const ConversionContext *context)
{
    if (write == nullptr || context == nullptr) return CONVERT_BAD_ARGUMENT;
    if (source < 0 || source >= CHARSET_COUNT || target < 0 || target >= CHARSET_COUNT ||
        !charsets::pairAccepted(source, target))
        return CONVERT_PAIR_REFUSED;
    if (length == 0) return 0;
    if (input == nullptr) return CONVERT_BAD_ARGUMENT;
    size_t units = 0;
    return charsets::streamCharset(source, target, input, length, write, user, context, &units);
}
