// The shipped tables against an independent source, Python's codecs (fixture written once by
// tools/charset-tables/python_fixture.py), and an answer-sized document in every set through
// the response tree's two calls: to UTF-8 for the parser, and each value back.
#include "charset_support.h"
#include "charsets/tables_internal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace charset_test;

namespace
{

// One "S" fixture line: a set id, the codec's name and 256 code points indexed by byte, where a
// negative point marks a byte the codec leaves undefined.
struct SingleByteFacts {
    int id;
    std::string codec;
    int points[256];
};

// One "D" fixture line: a two-byte code, the code point the codec decodes it to, and canonical,
// the bytes the codec encodes that point back into, which can differ from bytes when several codes
// share a point.
struct DoubleByteFact {
    int id;
    std::string bytes, canonical;
    unsigned point;
};

// Turns each pair of hex digits into one byte, so "41e9" gives "A\xe9"; an odd trailing digit is
// ignored and a non-hex pair makes stoi throw.
std::string unhex(const std::string &hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

struct Fixture {
    std::vector<SingleByteFacts> single;
    std::vector<DoubleByteFact> pairs;
};

// Reads the fixture once into a function-local static and returns the same object on every call;
// if the file cannot be opened, both lists stay empty and the count check in the first test fails.
const Fixture &fixture()
{
    static const Fixture loaded = [] {
        Fixture f;
        std::ifstream in(std::string(ALERT_SOURCE_DIR) +
                         "/tests/charsets/fixtures/python_codecs.txt");
        std::string line;
        // Lines whose first field is neither S nor D are skipped.
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string kind;
            fields >> kind;
            if (kind == "S") {
                SingleByteFacts s{};
                fields >> s.id >> s.codec;
                for (int &p : s.points)
                    fields >> p;
                f.single.push_back(s);
            } else if (kind == "D") {
                DoubleByteFact d{};
                std::string codec, bytes, point, canonical;
                // The codec name on a D line is read only to move past it.
                fields >> d.id >> codec >> bytes >> point >> canonical;
                d.bytes = unhex(bytes);
                d.canonical = unhex(canonical);
                d.point = static_cast<unsigned>(std::stoul(point, nullptr, 16));
                f.pairs.push_back(d);
            }
        }
        return f;
    }();
    return loaded;
}

// Single-byte ids whose undefined positions the first test leaves unchecked.
bool isIso(int id)
{
    return id == 4 || id == 6 || id == 8 || id == 11 || id == 14 || id == 25;
}

// Where the tables deliberately follow the vendor's older editions rather than Python.
bool deliberateSingleByteDifference(int id, int byte)
{
    static const std::map<int, std::set<int>> differences = {
        {7, {0x8A, 0x8F, 0x98, 0x9A, 0x9F, 0xAA, 0xC0, 0xFF}}, // windows-1256, earlier edition
        {10, {0xAE, 0xBE}},                                    // KOI8-U with short U
        {12, {0x80}},                                          // Thai without the euro sign
    };
    auto found = differences.find(id);
    return found != differences.end() && found->second.count(byte);
}

// Double-byte facts left out of the comparison: for Big5 the euro point, lead 0xA3 with trails
// from 0xC0, the code 0xA1 0x4A, leads 0xC6 to 0xC8 and leads from 0xFA; for the Korean set two
// codes under lead 0xA2.
bool deliberateDoubleByteDifference(const DoubleByteFact &d)
{
    auto first = static_cast<unsigned char>(d.bytes[0]);
    auto second = static_cast<unsigned char>(d.bytes[1]);
    if (d.id == CHARSET_BIG5)
        return d.point == 0x20AC || (first == 0xA3 && second >= 0xC0) ||
               (first == 0xA1 && second == 0x4A) || (first >= 0xC6 && first <= 0xC8) ||
               first >= 0xFA;
    if (d.id == CHARSET_KOREAN) return first == 0xA2 && (second == 0xE6 || second == 0xE7);
    return false;
}

// Converts to UCS-2 and reads the result as one little-endian unit, so output bytes 0xAC 0x20 give
// 0x20AC; an error or a result other than exactly one unit gives 0xFFFFFFFF.
unsigned decodeOne(int id, const std::string &bytes, const ConversionContext *context)
{
    Result r = convert(id, CHARSET_UCS2, bytes, context);
    if (r.code != 0 || r.bytes.size() != 2) return 0xFFFFFFFF;
    return static_cast<unsigned char>(r.bytes[0]) | static_cast<unsigned char>(r.bytes[1]) << 8;
}

// Copies the Mac Arabic table from the source tree into the tables directory, so that set can load
// when every set is tried.
void supplyMacArabic()
{
    writeFile(tablesDir() + "/TB_arabic_mac_ucs2.txt",
              readFile(std::string(ALERT_SOURCE_DIR) + "/data/TB_arabic_mac_ucs2.txt"));
}

} // namespace

TEST(TablesAgainstPython, EverySingleByteDecodesAsTheCodecSays)
{
    supplyMacArabic();
    Context context;
    // The fixture must describe 26 single-byte sets.
    ASSERT_EQ(fixture().single.size(), 26u);
    for (const SingleByteFacts &s : fixture().single) {
        for (int b = 1; b < 256; b++) {
            unsigned ours = decodeOne(s.id, std::string(1, static_cast<char>(b)), context.get());
            int python = s.points[b];
            // A byte the codec defines must decode to the same point; an undefined byte in a set
            // not in isIso may give itself, a private-use point, or, in set 5, 0x05BA for 0xCA.
            if (python >= 0 && !deliberateSingleByteDifference(s.id, b)) {
                EXPECT_EQ(ours, static_cast<unsigned>(python))
                    << s.codec << " byte " << std::hex << b;
            } else if (python < 0 && !isIso(s.id)) {
                // the vendor's treatment of undefined positions
                bool vendor = ours == static_cast<unsigned>(b) ||
                              (ours >= 0xE000 && ours <= 0xF8FF) ||
                              (s.id == 5 && b == 0xCA && ours == 0x05BA);
                EXPECT_TRUE(vendor) << s.codec << " byte " << std::hex << b << " gives " << ours;
            }
        }
    }
}

TEST(TablesAgainstPython, SingleByteCharactersEncodeBack)
{
    supplyMacArabic();
    Context context;
    for (const SingleByteFacts &s : fixture().single) {
        // seen counts how many bytes decode to each point; a point reached by two bytes can encode
        // back to only one of them, so it is skipped.
        std::map<unsigned, int> seen;
        std::vector<unsigned> decoded(256);
        for (int b = 1; b < 256; b++) {
            decoded[b] = decodeOne(s.id, std::string(1, static_cast<char>(b)), context.get());
            seen[decoded[b]]++;
        }
        for (int b = 1; b < 256; b++) {
            unsigned u = decoded[b];
            // For set 0, points that isEntity reports are skipped as well.
            if (seen[u] != 1 || (s.id == 0 && charsets::isEntity(u))) continue;
            Result r = convert(CHARSET_UCS2, s.id, ucs2({u}), context.get());
            EXPECT_EQ(r.bytes, std::string(1, static_cast<char>(b)))
                << s.codec << " U+" << std::hex << u;
        }
    }
}

TEST(TablesAgainstPython, DoubleByteSampleRoundTrips)
{
    Context context;
    std::map<int, int> checked;
    for (const DoubleByteFact &d : fixture().pairs) {
        if (deliberateDoubleByteDifference(d)) continue;
        EXPECT_EQ(decodeOne(d.id, d.bytes, context.get()), d.point)
            << d.id << " code " << std::hex << (0xFF & d.bytes[0]) << " " << (0xFF & d.bytes[1]);
        Result back = convert(CHARSET_UCS2, d.id, ucs2({d.point}), context.get());
        EXPECT_EQ(back.bytes, d.canonical) << d.id << " U+" << std::hex << d.point;
        checked[d.id]++;
    }
    // Each of sets 16 to 19 needs more than 300 checked facts, so a fixture thin in those sets
    // fails here.
    for (int id : {16, 17, 18, 19})
        EXPECT_GT(checked[id], 300) << id;
}

namespace
{

// A body of text in set id that survives the trip to UTF-8 and back: the set's own
// characters, with the markup bytes left out.
std::string sampleBody(int id, const ConversionContext *context)
{
    std::string body = "Alert 42: ";
    if (id == CHARSET_UTF8) return body + "caf\xc3\xa9 \xe2\x82\xac \xe4\xb8\xad\xe6\x96\x87";
    // JIS and EUC-JP take their double-byte characters from the Shift_JIS facts and convert the
    // finished text afterwards.
    int kanjiSource = id == CHARSET_JIS || id == CHARSET_EUC_JP ? CHARSET_SHIFT_JIS : id;
    if (kanjiSource >= CHARSET_GBK && kanjiSource <= CHARSET_SHIFT_JIS) {
        std::string text = body;
        for (const DoubleByteFact &d : fixture().pairs) {
            // Only codes that are their own canonical form are kept, so the trip back gives the
            // same bytes.
            if (d.id != kanjiSource || d.bytes != d.canonical || deliberateDoubleByteDifference(d))
                continue;
            auto lead = static_cast<unsigned char>(d.bytes[0]);
            // JIS and EUC-JP reach only the JIS X 0208 rows
            if (kanjiSource != id && (lead > 0xEA || lead == 0x87)) continue;
            text += d.bytes;
        }
        if (kanjiSource == id) return text;
        // 4n+4 bytes is the worst case for JIS output and more than the 2n+1 that EUC-JP output
        // needs; the returned string ends at the first NUL.
        std::vector<char> out(4 * text.size() + 4);
        convertJapanese(id == CHARSET_JIS ? JAPANESE_TO_JIS : JAPANESE_TO_EUC, text.c_str(),
                        out.data(), JAPANESE_SJIS);
        return out.data();
    }
    // Single-byte sets keep every byte from 0x20 that decodes to a nonzero point and encodes back
    // to itself, leaving out the three markup bytes.
    for (int b = 0x20; b < 256; b++) {
        if (b == '<' || b == '&' || b == '>') continue;
        std::string one(1, static_cast<char>(b));
        unsigned u = decodeOne(id, one, context);
        if (u == 0 || (id == 0 && charsets::isEntity(u))) continue;
        if (convert(CHARSET_UCS2, id, ucs2({u}), context).bytes == one) body += one;
    }
    return body;
}

// Where two texts part, briefly; empty when they are equal.
std::string firstDifference(const std::string &got, const std::string &want)
{
    // Reports the first offset where the texts differ, both lengths, and the byte at that offset
    // in each text, or 0 past its end: "abc" against "abd" gives "differ at byte 2 of 3/3: got
    // 0x63, want 0x64".
    if (got == want) return "";
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at])
        at++;
    char line[160];
    snprintf(line, sizeof line, "differ at byte %zu of %zu/%zu: got 0x%02x, want 0x%02x", at,
             got.size(), want.size(), at < got.size() ? 0xFF & got[at] : 0,
             at < want.size() ? 0xFF & want[at] : 0);
    return line;
}

} // namespace

TEST(AnswersInEverySet, ToUtf8ForTheParserAndEachValueBack)
{
    supplyMacArabic();
    Context context;
    ChangeDir here(tablesDir());
    for (int id = 0; id < CHARSET_COUNT; id++) {
        if (id == CHARSET_UCS2) continue; // answers are NUL-terminated texts
        std::string one = sampleBody(id, context.get());
        std::string body;
        // The sample is repeated, one line each, until the body reaches at least 8000 bytes.
        while (body.size() < 8000)
            body += one + "\n";
        std::string declaration =
            std::string("<?xml version=\"1.0\" encoding=\"") + charsetName(id) + "\"?>";
        std::string answer =
            declaration + "<autnresponse><value>" + body + "</value></autnresponse>";
        // The set must be recognised from the declaration alone.
        ASSERT_EQ(detectXmlEncoding(answer.c_str()), id);

        char *utf8 = nullptr;
        ASSERT_EQ(convertXmlToUtf8(answer.c_str(), &utf8, id), 0) << charsetName(id);
        ASSERT_NE(utf8, nullptr);
        std::string converted = utf8;
        free(utf8);
        const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><autnresponse><value>";
        // The converted answer must start with a UTF-8 declaration in place of the original one.
        ASSERT_EQ(converted.substr(0, head.size()), head) << charsetName(id);
        size_t end = converted.find("</value>");
        ASSERT_NE(end, std::string::npos);
        std::string value = converted.substr(head.size(), end - head.size());
        // Outside UTF-8, a value that equals the original body means the conversion copied it
        // through unchanged.
        if (id != CHARSET_UTF8) {
            EXPECT_NE(value, body) << "nothing converted for " << charsetName(id);
        }

        // The state carries the answer's set, and the value converted back into it must equal the
        // original body exactly.
        CharsetParseState state{context.get(), id};
        char *back = convertValueFromUtf8(value.c_str(), &state);
        ASSERT_NE(back, nullptr) << charsetName(id);
        EXPECT_EQ(firstDifference(back, body), "") << charsetName(id);
        free(back);
    }
}
