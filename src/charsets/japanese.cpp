/* japanese.cpp - classification of Japanese text and conversion among Shift_JIS, JIS
 * (ISO-2022-JP escapes) and EUC-JP by JIS X 0208 row/cell arithmetic, without tables.
 * Every writer is bounded by the caller's worst-case buffer size. */
#include "charsets/charsets.h"

#include <cstring>

namespace
{

constexpr unsigned char kEsc = 0x1B;
constexpr unsigned char kShiftOut = 0x0E;
constexpr unsigned char kShiftIn = 0x0F;

// Appends to the caller's buffer, keeping one byte for the terminating NUL. The callers'
// sizes already cover the worst case; the check keeps malformed input from ever writing
// past the buffer should an estimate be wrong.
struct Out {
    unsigned char *data;
    size_t capacity;
    size_t length = 0;

    void put(unsigned char c)
    {
        if (length + 1 < capacity) data[length++] = c;
    }
    void put(const char *bytes)
    {
        while (*bytes)
            put(static_cast<unsigned char>(*bytes++));
    }
    void finish() { data[length < capacity ? length : capacity - 1] = 0; }
};

struct Pair {
    unsigned char first;
    unsigned char second;
};

Pair jisToSjis(unsigned j1, unsigned j2)
{
    unsigned lead = ((j1 + 1) >> 1) + (j1 <= 0x5E ? 0x70 : 0xB0);
    unsigned trail;
    if (j1 & 1)
        trail = j2 + 0x1F + (j2 >= 0x60 ? 1 : 0);
    else
        trail = j2 + 0x7E;
    return {static_cast<unsigned char>(lead & 0xFF), static_cast<unsigned char>(trail & 0xFF)};
}

Pair sjisToJis(unsigned s1, unsigned s2)
{
    unsigned adjust = s2 < 0x9F ? 1 : 0;
    unsigned rowOffset = s1 < 0xA0 ? 0x70 : 0xB0;
    unsigned cellOffset = adjust ? (s2 > 0x7F ? 0x20 : 0x1F) : 0x7E;
    unsigned j1 = ((s1 - rowOffset) << 1) - adjust;
    unsigned j2 = s2 - cellOffset;
    return {static_cast<unsigned char>(j1 & 0xFF), static_cast<unsigned char>(j2 & 0xFF)};
}

bool within(unsigned c, unsigned low, unsigned high)
{
    return c >= low && c <= high;
}
bool sjisLead(unsigned c)
{
    return within(c, 0x81, 0x9F) || within(c, 0xE0, 0xEF);
}
bool sjisOnly(unsigned c)
{
    return within(c, 0x81, 0x8D) || within(c, 0x8F, 0x9F);
}

// ---- reading JIS ----

enum class JisState { Ascii, Esc, EscParen, EscDollar, EscDollarParen, TwoByte, Kana };

void jisRead(const unsigned char *in, size_t n, Out &out, int target)
{
    const bool toEuc = target == JAPANESE_TO_EUC;
    JisState state = JisState::Ascii;
    bool x0212 = false;
    bool haveFirst = false;
    unsigned char first = 0;

    // An escape that turns out not to be one is written out as it came.
    auto flushEscape = [&](JisState s) {
        out.put(kEsc);
        if (s == JisState::EscParen) out.put('(');
        if (s == JisState::EscDollar) out.put('$');
        if (s == JisState::EscDollarParen) out.put("$(");
    };

    for (size_t i = 0; i < n; i++) {
        unsigned char c = in[i];
        switch (state) {
        case JisState::Ascii:
            if (c == kEsc)
                state = JisState::Esc;
            else if (c == kShiftOut)
                state = JisState::Kana;
            else
                out.put(c);
            break;
        case JisState::Esc:
        case JisState::EscParen:
        case JisState::EscDollar:
        case JisState::EscDollarParen: {
            JisState s = state;
            if (s == JisState::Esc && c == '$') {
                state = JisState::EscDollar;
            } else if (s == JisState::Esc && c == '(') {
                state = JisState::EscParen;
            } else if (s == JisState::EscParen && (c == 'B' || c == 'J')) {
                state = JisState::Ascii;
            } else if (s == JisState::EscParen && c == 'I') {
                state = JisState::Kana;
            } else if (s == JisState::EscDollar && (c == 'B' || c == '@')) {
                state = JisState::TwoByte;
                x0212 = false;
                haveFirst = false;
            } else if (s == JisState::EscDollar && c == '(' && toEuc) {
                state = JisState::EscDollarParen;
            } else if (s == JisState::EscDollarParen && c == 'D') {
                state = JisState::TwoByte;
                x0212 = true;
                haveFirst = false;
            } else if (c == kEsc) {
                flushEscape(s);
                state = JisState::Esc;
            } else if (c == kShiftOut) {
                flushEscape(s);
                state = JisState::Kana;
            } else {
                flushEscape(s);
                out.put(c);
                state = JisState::Ascii;
            }
            break;
        }
        case JisState::TwoByte:
            if (c == kEsc) {
                haveFirst = false;
                state = JisState::Esc;
            } else if (c == kShiftOut) {
                // ignored in two-byte mode
            } else if (!haveFirst) {
                first = c;
                haveFirst = true;
            } else {
                haveFirst = false;
                if (toEuc) {
                    if (x0212) out.put(0x8F);
                    out.put(first | 0x80);
                    out.put(c | 0x80);
                } else {
                    Pair p = jisToSjis(first, c);
                    out.put(p.first);
                    out.put(p.second);
                }
            }
            break;
        case JisState::Kana:
            if (c == kEsc) {
                state = JisState::Esc;
            } else if (c == kShiftOut) {
                // already in katakana mode
            } else if (c == kShiftIn) {
                state = JisState::Ascii;
            } else if (within(c, 0x21, 0x5F)) {
                if (toEuc) out.put(0x8E);
                out.put(c | 0x80);
            } else if (!toEuc) {
                out.put(c);
            }
            break;
        }
    }
    // An escape cut off by the end of the text is kept as text; a lone first byte of a pair
    // is dropped.
    if (state == JisState::Esc || state == JisState::EscParen || state == JisState::EscDollar ||
        state == JisState::EscDollarParen)
        flushEscape(state);
}

// ---- writing JIS ----

enum class JisMode { Ascii, Kana, X0208, X0212 };

struct JisWriter {
    Out &out;
    JisMode mode = JisMode::Ascii;

    void enter(JisMode wanted)
    {
        if (wanted == mode) return;
        mode = wanted;
        out.put(kEsc);
        switch (wanted) {
        case JisMode::Ascii:
            out.put("(B");
            break;
        case JisMode::Kana:
            out.put("(I");
            break;
        case JisMode::X0208:
            out.put("$B");
            break;
        case JisMode::X0212:
            out.put("$(D");
            break;
        }
    }
    void end() { enter(JisMode::Ascii); }
};

void sjisToJisText(const unsigned char *in, size_t n, Out &out)
{
    JisWriter w{out};
    for (size_t i = 0; i < n; i++) {
        unsigned char c = in[i];
        if (within(c, 0xA1, 0xDF)) {
            w.enter(JisMode::Kana);
            out.put(c & 0x7F);
        } else if (sjisLead(c)) {
            if (i + 1 >= n) break;
            Pair p = sjisToJis(c, in[++i]);
            w.enter(JisMode::X0208);
            out.put(p.first);
            out.put(p.second);
        } else {
            w.enter(JisMode::Ascii);
            out.put(c);
        }
    }
    w.end();
}

void eucToJisText(const unsigned char *in, size_t n, Out &out)
{
    JisWriter w{out};
    for (size_t i = 0; i < n; i++) {
        unsigned char c = in[i];
        if (c == 0x8E) {
            if (i + 1 >= n) break;
            w.enter(JisMode::Kana);
            out.put(in[++i] & 0x7F);
        } else if (c == 0x8F) {
            if (i + 2 >= n) break;
            w.enter(JisMode::X0212);
            out.put(in[i + 1] & 0x7F);
            out.put(in[i + 2] & 0x7F);
            i += 2;
        } else if (within(c, 0xA1, 0xFE) && i + 1 < n && within(in[i + 1], 0xA1, 0xFE)) {
            w.enter(JisMode::X0208);
            out.put(c & 0x7F);
            out.put(in[++i] & 0x7F);
        } else if (within(c, 0xA1, 0xFE) && i + 1 >= n) {
            break; // a lead byte without its second byte
        } else {
            w.enter(JisMode::Ascii);
            out.put(c);
        }
    }
    w.end();
}

// ---- Shift_JIS and EUC-JP ----

void sjisToEucText(const unsigned char *in, size_t n, Out &out)
{
    for (size_t i = 0; i < n; i++) {
        unsigned char c = in[i];
        if (within(c, 0xA1, 0xDF)) {
            out.put(0x8E);
            out.put(c);
        } else if (sjisLead(c)) {
            if (i + 1 >= n) break;
            Pair p = sjisToJis(c, in[++i]);
            out.put(p.first | 0x80);
            out.put(p.second | 0x80);
        } else {
            out.put(c);
        }
    }
}

void eucToSjisText(const unsigned char *in, size_t n, Out &out)
{
    for (size_t i = 0; i < n; i++) {
        unsigned char c = in[i];
        if (within(c, 0xA1, 0xFE)) {
            if (i + 1 >= n) break;
            Pair p = jisToSjis(c & 0x7F, in[++i] & 0x7F);
            out.put(p.first);
            out.put(p.second);
        } else if (c == 0x8E) {
            if (i + 1 < n) out.put(in[++i]);
        } else {
            out.put(c);
        }
    }
}

int detect(const unsigned char *s, size_t n)
{
    int kind = JAPANESE_NONE;
    size_t i = 0;
    // Reads the byte a rule looks at next; past the end it reads as 0 and consumes nothing.
    auto next = [&]() -> unsigned { return i < n ? s[i++] : 0; };
    while ((kind == JAPANESE_NONE || kind == JAPANESE_EUC_OR_SJIS) && i < n) {
        unsigned c = s[i++];
        if (c == kEsc) {
            if (next() == '$') {
                unsigned d = next();
                if (d == 'B')
                    kind = JAPANESE_JIS_B;
                else if (d == '@')
                    kind = JAPANESE_JIS_AT;
            }
        } else if (sjisOnly(c)) {
            kind = JAPANESE_SJIS;
        } else if (c == 0x8E) {
            unsigned d = next();
            if (within(d, 0x40, 0x7E) || within(d, 0x80, 0xA0) || within(d, 0xE0, 0xFC))
                kind = JAPANESE_SJIS;
            else if (within(d, 0xA1, 0xDF))
                kind = JAPANESE_EUC_OR_SJIS;
        } else if (within(c, 0xA1, 0xDF)) {
            unsigned d = next();
            if (within(d, 0xF0, 0xFE)) {
                kind = JAPANESE_EUC;
            } else if (within(d, 0xA1, 0xDF)) {
                kind = JAPANESE_EUC_OR_SJIS;
            } else if (within(d, 0xE0, 0xEF)) {
                kind = JAPANESE_EUC_OR_SJIS;
                while (i < n && s[i] >= 0x40 && kind == JAPANESE_EUC_OR_SJIS) {
                    unsigned e = s[i++];
                    if (sjisOnly(e))
                        kind = JAPANESE_SJIS;
                    else if (e == 0xFD || e == 0xFE)
                        kind = JAPANESE_EUC;
                }
            } else if (d < 0xA0) {
                kind = JAPANESE_SJIS;
            }
        } else if (within(c, 0xF0, 0xFE)) {
            kind = JAPANESE_EUC;
        } else if (within(c, 0xE0, 0xEF)) {
            unsigned d = next();
            if (within(d, 0x40, 0x7E) || within(d, 0x80, 0xA0))
                kind = JAPANESE_SJIS;
            else if (d == 0xFD || d == 0xFE)
                kind = JAPANESE_EUC;
            else if (within(d, 0xA1, 0xFC))
                kind = JAPANESE_EUC_OR_SJIS;
        }
    }
    return kind;
}

} // namespace

extern "C" int detectJapaneseEncoding(const char *text)
{
    if (!text) return JAPANESE_NONE;
    return detect(reinterpret_cast<const unsigned char *>(text), strlen(text));
}

extern "C" int convertJapanese(int target, const char *input, char *output, int hint)
{
    if (!input || !output || target < JAPANESE_TO_EUC || target > JAPANESE_TO_SJIS) return -1;
    const auto *in = reinterpret_cast<const unsigned char *>(input);
    size_t n = strlen(input);
    int kind = detect(in, n);
    if (kind == JAPANESE_EUC_OR_SJIS) kind = hint;
    if (kind < JAPANESE_JIS_B || kind > JAPANESE_NONE) return -1;

    size_t capacity = target == JAPANESE_TO_JIS ? 4 * n + 4 : 2 * n + 1;
    Out out{reinterpret_cast<unsigned char *>(output), capacity};
    const bool jis = kind == JAPANESE_JIS_B || kind == JAPANESE_JIS_AT;
    const bool euc = kind == JAPANESE_EUC;
    const bool sjis = kind == JAPANESE_SJIS || kind == JAPANESE_EUC_OR_SJIS;

    if (target == JAPANESE_TO_EUC && jis)
        jisRead(in, n, out, target);
    else if (target == JAPANESE_TO_EUC && sjis)
        sjisToEucText(in, n, out);
    else if (target == JAPANESE_TO_JIS && euc)
        eucToJisText(in, n, out);
    else if (target == JAPANESE_TO_JIS && sjis)
        sjisToJisText(in, n, out);
    else if (target == JAPANESE_TO_SJIS && jis)
        jisRead(in, n, out, target);
    else if (target == JAPANESE_TO_SJIS && euc)
        eucToSjisText(in, n, out);
    else
        for (size_t i = 0; i < n; i++)
            out.put(in[i]);
    out.finish();
    return 0;
}
