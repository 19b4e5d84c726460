/* stream.cpp - conversion whose output goes out in pieces through one fixed buffer as it is
 * made: the input is read where it lies and no whole output, nor a UCS-2 or Shift_JIS copy
 * between two steps, is ever held, so a large conversion touches no fresh memory. Byte for
 * byte what convertCharset gives, route by route. */
#include "charsets/charsets.h"
#include "charsets/japanese_internal.h"
#include "charsets/routes_internal.h"
#include "charsets/tables_internal.h"
#include "charsets/units_internal.h"

#include <atomic>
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
// Shift_JIS text between two steps is handed on in pieces of this size.
constexpr size_t kStage = 4096;

// Pieces smaller than kPiece (0: kPiece) put the seams of a test's short text everywhere.
std::atomic<size_t> gPieceForTesting{0};

size_t pieceSize()
{
    size_t piece = gPieceForTesting.load(std::memory_order_relaxed);
    return piece == 0 || piece > kPiece ? kPiece : piece;
}

// The fixed buffer and where its pieces go; once the writer has refused one, nothing more is
// handed to it.
struct Sink {
    ConvertWriter write;
    void *user;
    bool stopped;
    size_t used;
    size_t capacity; // kPiece but in tests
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
            if (used == capacity) flush();
            size_t part = n < capacity - used ? n : capacity - used;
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
    explicit Cursor(Sink &s)
        : sink(s), o(s.buffer + s.used), limit(s.buffer + s.capacity - kUnitMost)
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

// ---- JIS and EUC-JP: through Shift_JIS text, a piece at a time ----

bool jisOrEuc(int id)
{
    return id == CHARSET_JIS || id == CHARSET_EUC_JP;
}

// The Japanese converters read C strings: a text ends at its first zero byte.
size_t textLength(const unsigned char *in, size_t n)
{
    const void *zero = memchr(in, 0, n);
    return zero != nullptr ? static_cast<size_t>(static_cast<const unsigned char *>(zero) - in) : n;
}

int kindOf(const unsigned char *in, size_t n)
{
    JapaneseDetector detector = japaneseDetectorStart();
    japaneseDetectorFeed(detector, in, n);
    return japaneseDetectorEnd(detector);
}

// A text through a converter in pieces, then its end.
void convertPieces(JapaneseConverter &converter, const unsigned char *in, size_t n,
                   JapaneseOut &out)
{
    const size_t piece = pieceSize();
    for (size_t at = 0; at < n; at += piece)
        japaneseConvert(converter, in + at, n - at < piece ? n - at : piece, out);
    japaneseConvertEnd(converter, out);
}

// A converter writes straight into the sink's buffer; sinkOutDone gives the sink its length.
void sinkFull(JapaneseOut *out)
{
    Sink &sink = *static_cast<Sink *>(out->user);
    sink.used = out->used;
    sink.flush();
    out->used = 0;
}

JapaneseOut sinkOut(Sink &sink)
{
    return JapaneseOut{sink.buffer, sink.used, sink.capacity, sinkFull, &sink};
}

void sinkOutDone(Sink &sink, const JapaneseOut &out)
{
    sink.used = out.used;
}

int streamAmongJapanese(int source, int target, const unsigned char *in, size_t n, Sink &sink)
{
    n = textLength(in, n);
    JapaneseConverter converter =
        japaneseConverterStart(japaneseTarget(target), kindOf(in, n), japaneseHint(source));
    JapaneseOut out = sinkOut(sink);
    convertPieces(converter, in, n, out);
    sinkOutDone(sink, out);
    return 0;
}

// The longest character or numeric reference that Shift_JIS decoding reads at once.
constexpr size_t kCarry = 16;
// JIS X 0208 has 94 rows of 94 cells; EUC-JP texts from this length on read them from a
// block of their own.
constexpr unsigned kCells = 94;
constexpr size_t kRowsFrom = 64 * 1024;

// Shift_JIS text from a converter, decoded into units as it fills but for its last bytes,
// which may begin a character or a reference whose rest is still to come.
template <typename Out> struct SjisStage {
    const DoubleByteTable &table;
    Out &out;

    void decode(JapaneseOut &text, bool last)
    {
        size_t stop = last ? text.used : text.used - kCarry;
        size_t done = decodeDoubleByte<CHARSET_SHIFT_JIS>(table, text.data, text.used, stop, out);
        memmove(text.data, text.data + done, text.used - done);
        text.used -= done;
    }
    static void full(JapaneseOut *text)
    {
        static_cast<SjisStage *>(text->user)->decode(*text, false);
    }
};

// EUC-JP to units, the road of EUC-JP answers, without the Shift_JIS text between where it
// changes nothing: a two-byte character, or a byte that Shift_JIS decoding takes alone and not
// as the start of a reference, decodes where it stands while nothing is held. Any other byte,
// and what follows it until the held text surely ends at a character's end, is held.
template <typename Out> struct EucUnits {
    SjisStage<Out> &stage;
    JapaneseOut &held;
    const uint16_t *rows; // the units of rows and cells 0x21-0x7E, or null

    static bool alone(unsigned char b)
    {
        return b != '&' && !doubleBytePair(CHARSET_SHIFT_JIS, b, 0);
    }
    void single(unsigned char b)
    {
        if (held.used > 0 || !alone(b)) return hold(&b, 1);
        unsigned point = stage.table.toUnicode[b];
        if (point != 0) stage.out(point);
    }
    void pair(unsigned j1, unsigned j2)
    {
        // the common case reads the rows alone: the Shift_JIS bytes are not needed for it
        if (held.used == 0 && rows != nullptr && within(j2, 0x21, 0x7E)) {
            unsigned point = rows[(j1 - 0x21) * kCells + j2 - 0x21];
            if (point != 0) stage.out(point);
            return;
        }
        unsigned char two[2];
        japaneseJisToSjis(j1, j2, two);
        if (held.used > 0) return hold(two, 2);
        unsigned point = stage.table.toUnicode[two[0] + 256u * two[1]];
        if (point != 0) stage.out(point);
    }
    void hold(const unsigned char *bytes, size_t n)
    {
        for (size_t i = 0; i < n; i++) {
            if (held.used == held.capacity) stage.decode(held, false);
            held.data[held.used++] = bytes[i];
        }
        settle();
    }
    // Decodes the held text whole once no character and no reference in it can run past it.
    void settle()
    {
        if (held.used > kCarry) stage.decode(held, false);
        for (size_t j = 0; j < held.used; j++) {
            if (held.data[j] == '&') return;
            if (doubleBytePair(CHARSET_SHIFT_JIS, held.data[j], 0) && ++j == held.used) return;
        }
        stage.decode(held, true);
    }
};

// The units of the JIS X 0208 rows and cells as the Shift_JIS table has them, in a block of
// 17 KB, for a long text: the Shift_JIS table spaces neighbouring characters 512 bytes apart,
// and its misses in the processor's cache cost more than the block; null when memory is short.
uint16_t *rowsOf(const DoubleByteTable &table)
{
    auto *rows = static_cast<uint16_t *>(malloc(kCells * kCells * sizeof(uint16_t)));
    if (rows == nullptr) return nullptr;
    unsigned char two[2];
    for (unsigned j1 = 0; j1 < kCells; j1++)
        for (unsigned j2 = 0; j2 < kCells; j2++) {
            japaneseJisToSjis(j1 + 0x21, j2 + 0x21, two);
            rows[j1 * kCells + j2] = table.toUnicode[two[0] + 256u * two[1]];
        }
    return rows;
}

template <typename Out>
void eucToUnits(const unsigned char *in, size_t n, SjisStage<Out> &stage, JapaneseOut &held)
{
    std::unique_ptr<uint16_t, void (*)(void *)> rows(n >= kRowsFrom ? rowsOf(stage.table) : nullptr,
                                                     free);
    EucUnits<Out> units{stage, held, rows.get()};
    // a character cut off by the end of the text is dropped
    for (size_t i = 0; i + 1 < n || (i < n && !within(in[i], 0xA1, 0xFE) && in[i] != 0x8E);) {
        unsigned char c = in[i];
        if (within(c, 0xA1, 0xFE)) {
            units.pair(c & 0x7Fu, in[i + 1] & 0x7Fu);
            i += 2;
        } else if (c == 0x8E) {
            units.single(in[i + 1]);
            i += 2;
        } else {
            units.single(c);
            i++;
        }
    }
}

// JIS or EUC-JP to UTF-8 or UCS-2; the Shift_JIS tables must be loaded.
template <typename Out> void fromJisOrEuc(int source, const unsigned char *in, size_t n, Out &out)
{
    n = textLength(in, n);
    int kind = kindOf(in, n);
    if (kind == JAPANESE_EUC_OR_SJIS) kind = japaneseHint(source);
    SjisStage<Out> stage{doubleByteTable(CHARSET_SHIFT_JIS), out};
    unsigned char text[kStage + kCarry];
    size_t room = pieceSize() < kStage ? pieceSize() : kStage;
    JapaneseOut sjis{text, 0, room + kCarry, SjisStage<Out>::full, &stage};
    if (kind == JAPANESE_EUC) {
        eucToUnits(in, n, stage, sjis);
    } else {
        JapaneseConverter converter = japaneseConverterStart(JAPANESE_TO_SJIS, kind, kind);
        convertPieces(converter, in, n, sjis);
    }
    stage.decode(sjis, true);
    out.finish();
}

// Units in Shift_JIS as ucs2ToDoubleByte writes them, up to a first zero byte where the text
// ends for the Japanese converters, handed on a piece at a time: to the detector while it
// reads (which stops taking them once it has decided), then to the converter.
struct SjisUnits {
    const DoubleByteTable &table;
    JapaneseDetector *detector;
    JapaneseConverter *converter;
    JapaneseOut *out;
    size_t room;
    bool ended = false;
    size_t used = 0;
    unsigned char text[kStage];

    SjisUnits(JapaneseDetector *d, JapaneseConverter *c, JapaneseOut *o, size_t r)
        : table(doubleByteTable(CHARSET_SHIFT_JIS)), detector(d), converter(c), out(o), room(r)
    {
    }

    void operator()(unsigned unit)
    {
        if (ended) return;
        const uint8_t *code = table.fromUnicode[unit & 0xFFFF];
        if (code[0] == 0) return;
        if (used + 2 > room) handOn();
        text[used++] = code[0];
        if (!doubleBytePair(CHARSET_SHIFT_JIS, code[0], code[1])) return;
        if (code[1] == 0)
            ended = true;
        else
            text[used++] = code[1];
    }
    void handOn()
    {
        if (detector != nullptr) {
            japaneseDetectorFeed(*detector, text, used);
            if (japaneseDetectorDecided(*detector)) ended = true;
        } else {
            japaneseConvert(*converter, text, used, *out);
        }
        used = 0;
    }
    void finish() { handOn(); }
};

// UTF-8, UCS-2 or a single-byte set to JIS or EUC-JP: one pass for the kind of the whole
// Shift_JIS text, which the converter must know from its first byte, and one to convert.
int toJisOrEuc(int source, int target, const unsigned char *in, size_t n, const char *directory,
               Sink &sink, size_t *units)
{
    size_t room = pieceSize() < kStage ? (pieceSize() < 2 ? 2 : pieceSize()) : kStage;
    JapaneseDetector detector = japaneseDetectorStart();
    SjisUnits first(&detector, nullptr, nullptr, room);
    int code = decodeInto(source, target, in, n, 0, directory, first, units);
    if (code != 0 || *units == 0) return code;

    JapaneseConverter converter = japaneseConverterStart(
        japaneseTarget(target), japaneseDetectorEnd(detector), JAPANESE_SJIS);
    JapaneseOut out = sinkOut(sink);
    SjisUnits second(nullptr, &converter, &out, room);
    code = decodeInto(source, target, in, n, 0, directory, second, units);
    japaneseConvertEnd(converter, out);
    sinkOutDone(sink, out);
    return code;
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
    if (jisOrEuc(target)) return toJisOrEuc(source, target, in, n, directory, sink, units);
    size_t decoded = 0;
    int code = 0;
    if (jisOrEuc(source) && target == CHARSET_UCS2) {
        Ucs2Out out(sink);
        fromJisOrEuc(source, in, n, out);
        decoded = out.decodedAny() ? 1 : 0;
    } else if (jisOrEuc(source)) {
        Utf8Out out(sink);
        fromJisOrEuc(source, in, n, out);
        decoded = out.decodedAny() ? 1 : 0;
    } else if (target == CHARSET_UCS2) {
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
    size_t piece = pieceSize();
    sink->capacity = piece < 2 * kUnitMost ? 2 * kUnitMost : piece;
    const auto *in = reinterpret_cast<const unsigned char *>(input);
    int code = isJapanese(source) && isJapanese(target)
                   ? streamAmongJapanese(source, target, in, length, *sink)
                   : streamAll(source, target, in, length, context->tableDirectory, *sink, units);
    if (code != 0) return code;
    sink->flush();
    return sink->stopped ? CONVERT_WRITE_FAILED : 0;
}

void setStreamPieceForTesting(size_t bytes)
{
    gPieceForTesting.store(bytes, std::memory_order_relaxed);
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
