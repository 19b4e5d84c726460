/* japanese.cpp - classification of Japanese text and conversion among Shift_JIS, JIS
 * (ISO-2022-JP escapes) and EUC-JP by JIS X 0208 row/cell arithmetic, without tables. A text
 * may come in pieces: what a piece leaves unfinished waits in the converter for the next. */
#include "charsets/charsets.h"
#include "charsets/japanese_internal.h"

#include <cstring>

using namespace charsets;

namespace
{

constexpr unsigned char kEsc = 0x1B;
constexpr unsigned char kShiftOut = 0x0E;
constexpr unsigned char kShiftIn = 0x0F;

// Writes into a JapaneseOut from a position held in the writer while a loop runs, so that the
// byte stores cannot be taken to change it; done hands the length back.
struct Writer {
    JapaneseOut &to;
    unsigned char *o;
    unsigned char *end;

    explicit Writer(JapaneseOut &out)
        : to(out), o(out.data + out.used), end(out.data + out.capacity)
    {
    }
    // the owner empties a full buffer; when it cannot, the byte is dropped
    bool makeRoom()
    {
        to.used = static_cast<size_t>(o - to.data);
        to.full(&to);
        o = to.data + to.used;
        end = to.data + to.capacity;
        return o != end;
    }
    void put(unsigned char c)
    {
        if (o == end && !makeRoom()) return;
        *o++ = c;
    }
    void done() { to.used = static_cast<size_t>(o - to.data); }
};

struct Pair {
    unsigned char first;
    unsigned char second;
};

Pair jisToSjis(unsigned j1, unsigned j2)
{
    unsigned char pair[2];
    japaneseJisToSjis(j1, j2, pair);
    return {pair[0], pair[1]};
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

// ---- detecting ----

// The rule that waits for the next byte: after an escape, after ESC $, after 0x8E, after a
// byte of A1-DF or of E0-EF, or reading the trail of an ambiguous run.
enum DetectWait { kTop, kAfterEsc, kAfterEscDollar, kAfter8E, kAfterA1DF, kAfterE0EF, kTail };

bool decided(int kind)
{
    return kind != JAPANESE_NONE && kind != JAPANESE_EUC_OR_SJIS;
}

// A byte read at the top: the kind it decides, or the rule that waits for the next one.
void detectTop(JapaneseDetector &d, unsigned c)
{
    if (c == kEsc)
        d.wait = kAfterEsc;
    else if (sjisOnly(c))
        d.kind = JAPANESE_SJIS;
    else if (c == 0x8E)
        d.wait = kAfter8E;
    else if (within(c, 0xA1, 0xDF))
        d.wait = kAfterA1DF;
    else if (within(c, 0xF0, 0xFE))
        d.kind = JAPANESE_EUC;
    else if (within(c, 0xE0, 0xEF))
        d.wait = kAfterE0EF;
}

// The byte after one that waited (past the end of the text it reads as 0).
void detectSecond(JapaneseDetector &d, unsigned c)
{
    int wait = d.wait;
    d.wait = kTop;
    if (wait == kAfterEsc) {
        if (c == '$') d.wait = kAfterEscDollar;
    } else if (wait == kAfterEscDollar) {
        if (c == 'B') d.kind = JAPANESE_JIS_B;
        if (c == '@') d.kind = JAPANESE_JIS_AT;
    } else if (wait == kAfter8E) {
        if (within(c, 0x40, 0x7E) || within(c, 0x80, 0xA0) || within(c, 0xE0, 0xFC))
            d.kind = JAPANESE_SJIS;
        else if (within(c, 0xA1, 0xDF))
            d.kind = JAPANESE_EUC_OR_SJIS;
    } else if (wait == kAfterA1DF) {
        if (within(c, 0xF0, 0xFE)) {
            d.kind = JAPANESE_EUC;
        } else if (within(c, 0xA1, 0xDF)) {
            d.kind = JAPANESE_EUC_OR_SJIS;
        } else if (within(c, 0xE0, 0xEF)) {
            d.kind = JAPANESE_EUC_OR_SJIS;
            d.wait = kTail;
        } else if (c < 0xA0) {
            d.kind = JAPANESE_SJIS;
        }
    } else if (wait == kAfterE0EF) {
        if (within(c, 0x40, 0x7E) || within(c, 0x80, 0xA0))
            d.kind = JAPANESE_SJIS;
        else if (c == 0xFD || c == 0xFE)
            d.kind = JAPANESE_EUC;
        else if (within(c, 0xA1, 0xFC))
            d.kind = JAPANESE_EUC_OR_SJIS;
    }
}

// ---- reading JIS ----

enum JisState { kAscii, kEscape, kEscParen, kEscDollar, kEscDollarParen, kTwoByte, kKana };

// An escape that turns out not to be one is written out as it came.
void flushEscape(int state, Writer &out)
{
    out.put(kEsc);
    if (state == kEscParen) out.put('(');
    if (state == kEscDollar) out.put('$');
    if (state == kEscDollarParen) out.put('$'), out.put('(');
}

bool inEscape(int state)
{
    return state == kEscape || state == kEscParen || state == kEscDollar ||
           state == kEscDollarParen;
}

// One byte of an escape sequence: the state it leads to, or the escape written back as text.
int jisEscape(JapaneseConverter &cv, int s, unsigned char c, bool toEuc, Writer &out)
{
    if (s == kEscape && c == '$') return kEscDollar;
    if (s == kEscape && c == '(') return kEscParen;
    if (s == kEscParen && (c == 'B' || c == 'J')) return kAscii;
    if (s == kEscParen && c == 'I') return kKana;
    if (s == kEscDollar && (c == 'B' || c == '@')) {
        cv.x0212 = false;
        cv.wait = 0;
        return kTwoByte;
    }
    if (s == kEscDollar && c == '(' && toEuc) return kEscDollarParen;
    if (s == kEscDollarParen && c == 'D') {
        cv.x0212 = true;
        cv.wait = 0;
        return kTwoByte;
    }
    flushEscape(s, out);
    if (c == kEsc) return kEscape;
    if (c == kShiftOut) return kKana;
    out.put(c);
    return kAscii;
}

// The second byte of a two-byte character (wait 1 holds the first).
void jisPair(JapaneseConverter &cv, unsigned char c, bool toEuc, Writer &out)
{
    unsigned char first = cv.held[0];
    cv.wait = 0;
    if (toEuc) {
        if (cv.x0212) out.put(0x8F);
        out.put(first | 0x80);
        out.put(c | 0x80);
    } else {
        Pair p = jisToSjis(first, c);
        out.put(p.first);
        out.put(p.second);
    }
}

void jisRead(JapaneseConverter &cv, const unsigned char *in, size_t n, bool toEuc, JapaneseOut &to)
{
    Writer out(to);
    int state = cv.state;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = in[i];
        switch (state) {
        case kAscii:
            if (c == kEsc)
                state = kEscape;
            else if (c == kShiftOut)
                state = kKana;
            else
                out.put(c);
            break;
        case kTwoByte:
            if (c == kEsc) {
                cv.wait = 0;
                state = kEscape;
            } else if (c == kShiftOut) {
                // ignored in two-byte mode
            } else if (cv.wait == 0) {
                cv.held[0] = c;
                cv.wait = 1;
            } else {
                jisPair(cv, c, toEuc, out);
            }
            break;
        case kKana:
            if (c == kEsc) {
                state = kEscape;
            } else if (c == kShiftIn) {
                state = kAscii;
            } else if (within(c, 0x21, 0x5F)) {
                if (toEuc) out.put(0x8E);
                out.put(c | 0x80);
            } else if (!toEuc && c != kShiftOut) {
                out.put(c);
            }
            break;
        default:
            state = jisEscape(cv, state, c, toEuc, out);
            break;
        }
    }
    cv.state = state;
    out.done();
}

// ---- writing JIS ----

enum JisMode { kModeAscii, kModeKana, kModeX0208, kModeX0212 };

// The escape that selects each mode.
constexpr const char *kModeEscapes[] = {"(B", "(I", "$B", "$(D"};

void jisEnter(JapaneseConverter &cv, int wanted, Writer &out)
{
    if (wanted == cv.state) return;
    cv.state = wanted;
    out.put(kEsc);
    for (const char *at = kModeEscapes[wanted]; *at; at++)
        out.put(static_cast<unsigned char>(*at));
}

void jisPut(JapaneseConverter &cv, int mode, unsigned char c, Writer &out)
{
    jisEnter(cv, mode, out);
    out.put(c);
}

void jisPut(JapaneseConverter &cv, int mode, unsigned char c1, unsigned char c2, Writer &out)
{
    jisEnter(cv, mode, out);
    out.put(c1);
    out.put(c2);
}

// wait 1: a lead byte is held for its trail.
void sjisToJisText(JapaneseConverter &cv, const unsigned char *in, size_t n, JapaneseOut &to)
{
    Writer out(to);
    for (size_t i = 0; i < n; i++) {
        unsigned char c = in[i];
        if (cv.wait == 1) {
            cv.wait = 0;
            Pair p = sjisToJis(cv.held[0], c);
            jisPut(cv, kModeX0208, p.first, p.second, out);
        } else if (within(c, 0xA1, 0xDF)) {
            jisPut(cv, kModeKana, c & 0x7F, out);
        } else if (sjisLead(c)) {
            cv.held[0] = c;
            cv.wait = 1;
        } else {
            jisPut(cv, kModeAscii, c, out);
        }
    }
    out.done();
}

// What an EUC-JP reader holds: a lead for its trail, 0x8E for a kana, 0x8F for its first and
// its second byte.
enum EucWait { kEucNone, kEucLead, kEucKana, kEucX0212, kEucX0212Second };

// The byte after a held EUC-JP lead: the pair, or the lead alone as ASCII and the byte read
// afresh (false).
bool eucToJisPair(JapaneseConverter &cv, unsigned char c, Writer &out)
{
    cv.wait = kEucNone;
    if (within(c, 0xA1, 0xFE)) {
        jisPut(cv, kModeX0208, cv.held[0] & 0x7F, c & 0x7F, out);
        return true;
    }
    jisPut(cv, kModeAscii, cv.held[0], out);
    return false;
}

void eucToJisText(JapaneseConverter &cv, const unsigned char *in, size_t n, JapaneseOut &to)
{
    Writer out(to);
    for (size_t i = 0; i < n; i++) {
        unsigned char c = in[i];
        switch (cv.wait) {
        case kEucLead:
            if (eucToJisPair(cv, c, out)) continue;
            break;
        case kEucKana:
            cv.wait = kEucNone;
            jisPut(cv, kModeKana, c & 0x7F, out);
            continue;
        case kEucX0212:
            cv.held[0] = c;
            cv.wait = kEucX0212Second;
            continue;
        case kEucX0212Second:
            cv.wait = kEucNone;
            jisPut(cv, kModeX0212, cv.held[0] & 0x7F, c & 0x7F, out);
            continue;
        default:
            break;
        }
        if (c == 0x8E) {
            cv.wait = kEucKana;
        } else if (c == 0x8F) {
            cv.wait = kEucX0212;
        } else if (within(c, 0xA1, 0xFE)) {
            cv.held[0] = c;
            cv.wait = kEucLead;
        } else {
            jisPut(cv, kModeAscii, c, out);
        }
    }
    out.done();
}

// ---- Shift_JIS and EUC-JP ----

void sjisToEucText(JapaneseConverter &cv, const unsigned char *in, size_t n, JapaneseOut &to)
{
    Writer out(to);
    for (size_t i = 0; i < n; i++) {
        unsigned char c = in[i];
        if (cv.wait == 1) {
            cv.wait = 0;
            Pair p = sjisToJis(cv.held[0], c);
            out.put(p.first | 0x80);
            out.put(p.second | 0x80);
        } else if (within(c, 0xA1, 0xDF)) {
            out.put(0x8E);
            out.put(c);
        } else if (sjisLead(c)) {
            cv.held[0] = c;
            cv.wait = 1;
        } else {
            out.put(c);
        }
    }
    out.done();
}

// The hot road of EUC-JP answers: a character is read whole where the piece holds it.
void eucToSjisText(JapaneseConverter &cv, const unsigned char *in, size_t n, JapaneseOut &to)
{
    Writer out(to);
    size_t i = 0;
    if (cv.wait != kEucNone && n > 0) {
        // the rest of a character the last piece cut
        if (cv.wait == kEucLead) {
            Pair p = jisToSjis(cv.held[0] & 0x7F, in[0] & 0x7F);
            out.put(p.first);
            out.put(p.second);
        } else {
            out.put(in[0]);
        }
        cv.wait = kEucNone;
        i = 1;
    }
    for (; i < n; i++) {
        unsigned char c = in[i];
        if (within(c, 0xA1, 0xFE)) {
            if (i + 1 == n) {
                cv.held[0] = c;
                cv.wait = kEucLead;
                break;
            }
            Pair p = jisToSjis(c & 0x7F, in[++i] & 0x7F);
            out.put(p.first);
            out.put(p.second);
        } else if (c == 0x8E) {
            if (i + 1 == n) {
                cv.wait = kEucKana;
                break;
            }
            out.put(in[++i]);
        } else {
            out.put(c);
        }
    }
    out.done();
}

void copyText(JapaneseConverter &, const unsigned char *in, size_t n, JapaneseOut &to)
{
    Writer out(to);
    for (size_t i = 0; i < n; i++)
        out.put(in[i]);
    out.done();
}

void jisToEucText(JapaneseConverter &cv, const unsigned char *in, size_t n, JapaneseOut &to)
{
    jisRead(cv, in, n, true, to);
}

void jisToSjisText(JapaneseConverter &cv, const unsigned char *in, size_t n, JapaneseOut &to)
{
    jisRead(cv, in, n, false, to);
}

// The roads, by target and by the kind of the text.
enum Road { kCopy, kJisToEuc, kJisToSjis, kSjisToEuc, kSjisToJis, kEucToJis, kEucToSjis };

using RoadStep = void (*)(JapaneseConverter &, const unsigned char *, size_t, JapaneseOut &);
constexpr RoadStep kRoadSteps[] = {copyText,      jisToEucText, jisToSjisText, sjisToEucText,
                                   sjisToJisText, eucToJisText, eucToSjisText};

int roadFor(int target, int kind)
{
    const bool jis = kind == JAPANESE_JIS_B || kind == JAPANESE_JIS_AT;
    const bool euc = kind == JAPANESE_EUC;
    const bool sjis = kind == JAPANESE_SJIS || kind == JAPANESE_EUC_OR_SJIS;
    if (target == JAPANESE_TO_EUC) return jis ? kJisToEuc : sjis ? kSjisToEuc : kCopy;
    if (target == JAPANESE_TO_JIS) return euc ? kEucToJis : sjis ? kSjisToJis : kCopy;
    return jis ? kJisToSjis : euc ? kEucToSjis : kCopy;
}

bool writesJis(int road)
{
    return road == kSjisToJis || road == kEucToJis;
}

// The whole-text writer needs no room made: its buffer has the worst case's size.
void keepFull(JapaneseOut *) {}

} // namespace

JapaneseDetector charsets::japaneseDetectorStart()
{
    return JapaneseDetector{JAPANESE_NONE, kTop};
}

bool charsets::japaneseDetectorDecided(const JapaneseDetector &detector)
{
    return decided(detector.kind);
}

size_t charsets::japaneseDetectorFeed(JapaneseDetector &d, const unsigned char *in, size_t n)
{
    size_t i = 0;
    while (i < n && !decided(d.kind)) {
        unsigned c = in[i];
        if (d.wait == kTop) {
            detectTop(d, c);
        } else if (d.wait != kTail) {
            detectSecond(d, c);
        } else if (c < 0x40) {
            d.wait = kTop; // the end of the run; the byte is read again at the top
            continue;
        } else if (sjisOnly(c)) {
            d.kind = JAPANESE_SJIS;
        } else if (c == 0xFD || c == 0xFE) {
            d.kind = JAPANESE_EUC;
        }
        i++;
    }
    return i;
}

int charsets::japaneseDetectorEnd(JapaneseDetector &d)
{
    if (!decided(d.kind) && d.wait != kTop && d.wait != kTail) detectSecond(d, 0);
    return d.kind;
}

JapaneseConverter charsets::japaneseConverterStart(int target, int kind, int hint)
{
    if (kind == JAPANESE_EUC_OR_SJIS) kind = hint;
    JapaneseConverter cv{};
    cv.road = roadFor(target, kind);
    cv.state = writesJis(cv.road) ? static_cast<int>(kModeAscii) : static_cast<int>(kAscii);
    return cv;
}

void charsets::japaneseConvert(JapaneseConverter &converter, const unsigned char *in, size_t n,
                               JapaneseOut &to)
{
    kRoadSteps[converter.road](converter, in, n, to);
}

void charsets::japaneseConvertEnd(JapaneseConverter &cv, JapaneseOut &to)
{
    Writer out(to);
    // a character cut off by the end of the text is dropped
    cv.wait = 0;
    if ((cv.road == kJisToEuc || cv.road == kJisToSjis) && inEscape(cv.state))
        flushEscape(cv.state, out);
    if (writesJis(cv.road)) jisEnter(cv, kModeAscii, out);
    out.done();
}

extern "C" int detectJapaneseEncoding(const char *text)
{
    if (!text) return JAPANESE_NONE;
    JapaneseDetector detector = japaneseDetectorStart();
    japaneseDetectorFeed(detector, reinterpret_cast<const unsigned char *>(text), strlen(text));
    return japaneseDetectorEnd(detector);
}

extern "C" int convertJapanese(int target, const char *input, char *output, int hint)
{
    if (!input || !output || target < JAPANESE_TO_EUC || target > JAPANESE_TO_SJIS) return -1;
    const auto *in = reinterpret_cast<const unsigned char *>(input);
    size_t n = strlen(input);
    JapaneseDetector detector = japaneseDetectorStart();
    japaneseDetectorFeed(detector, in, n);
    int kind = japaneseDetectorEnd(detector);
    if (kind == JAPANESE_EUC_OR_SJIS) kind = hint;
    if (kind < JAPANESE_JIS_B || kind > JAPANESE_NONE) return -1;

    // the worst case of each target; one byte stays for the terminating NUL
    size_t capacity = target == JAPANESE_TO_JIS ? 4 * n + 4 : 2 * n + 1;
    JapaneseOut out{reinterpret_cast<unsigned char *>(output), 0, capacity - 1, keepFull, nullptr};
    JapaneseConverter converter = japaneseConverterStart(target, kind, hint);
    japaneseConvert(converter, in, n, out);
    japaneseConvertEnd(converter, out);
    output[out.used] = 0;
    return 0;
}
