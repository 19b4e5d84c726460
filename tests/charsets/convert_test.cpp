// Character-set names, the XML declaration, every conversion route and its result codes,
// numeric references, the answer-sized round trip of each set, and random input.
#include "charset_support.h"
#include "charsets/tables_internal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace charset_test;

TEST(CharsetNames, LooseComparison)
{
    // charsetNamesEqual ignores case and the separators '-', '_', blank and tab, as "-_ utf-8"
    // against "UTF8\t" shows. It never matches a mere prefix: "UTF-8X" and "ISO-8859-15" stay
    // apart. Two empty names, or any null name, count as unequal.
    struct Case {
        const char *a, *b;
        int equal;
    } cases[] = {
        {"iso_8859_1", "ISO-8859-1", 1},
        {"ISO 8859-1", "ISO-8859-1", 1},
        {"utf8", "UTF-8", 1},
        {"-_ utf-8", "UTF8\t", 1},
        {"Shift_JIS", "shiftjis", 1},
        {"UTF-8", "UTF-16", 0},
        {"UTF-8", "UTF-8X", 0},
        {"ISO-8859-1", "ISO-8859-15", 0},
        {"", "", 0},
        {"x", "", 0},
        {nullptr, "x", 0},
        {"x", nullptr, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(charsetNamesEqual(c.a, c.b), c.equal)
            << (c.a ? c.a : "(null)") << " / " << (c.b ? c.b : "(null)");
}

TEST(CharsetNames, IdsAndAlias)
{
    // Each id gives a name that leads back to the same id, so names and ids form a one-to-one
    // table.
    for (int id = 0; id < CHARSET_COUNT; id++)
        EXPECT_EQ(charsetIdFromName(charsetName(id)), id);
    // Aliases resolve to their set's id even in loose spelling, while an unknown name, an empty
    // one or null gives -1.
    EXPECT_EQ(charsetIdFromName("gb2312"), CHARSET_GBK);
    EXPECT_EQ(charsetIdFromName("big5"), CHARSET_BIG5);
    EXPECT_EQ(charsetIdFromName("ks c 5601 1987"), CHARSET_KOREAN);
    EXPECT_EQ(charsetIdFromName("latin1"), -1);
    EXPECT_EQ(charsetIdFromName(""), -1);
    EXPECT_EQ(charsetIdFromName(nullptr), -1);
    // Ids outside the table, such as 34 and -1, have no name.
    EXPECT_EQ(charsetName(34), nullptr);
    EXPECT_EQ(charsetName(-1), nullptr);
}

TEST(CharsetNames, XmlDeclaration)
{
    // detectXmlEncoding needs the text to open with "<?xml " including the blank. It allows
    // whitespace on both sides of "=" and needs a value in matching quotes that names a known set.
    // Any other shape gives -1. Expected ids follow the named set, e.g. 16 for GB2312 and 19 for
    // Shift_JIS.
    struct Case {
        const char *text;
        int id;
    } cases[] = {
        {"<?xml version=\"1.0\" encoding=\"windows-1253\"?><a/>", 3},
        {"<?xml version='1.0' encoding='GB2312'?>", 16},
        {"<?xml version=\"1.0\" encoding \r\n=\t 'Shift_JIS' ?>", 19},
        {"<?xml version=\"1.0\"?><a>encoding=\"UTF-8\"</a>", 1}, // the first "encoding" anywhere
        {"<?xml version=\"1.0\"?><a/>", -1},
        {"<?xml version=\"1.0\" encoding=UTF-8?>", -1},
        {"<?xml version=\"1.0\" encoding=\"UTF-8?>", -1},
        {"<?xml version=\"1.0\" encoding=\"UTF-8'?>", -1},
        {"<?xml version=\"1.0\" encoding:\"UTF-8\"?>", -1},
        {"<?xml version=\"1.0\" encoding=\"klingon\"?>", -1},
        {"<?xml\tversion=\"1.0\" encoding=\"UTF-8\"?>", -1}, // needs "<?xml " with the blank
        {"<a encoding=\"UTF-8\"/>", -1},
        {"", -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(detectXmlEncoding(c.text), c.id) << c.text;
    EXPECT_EQ(detectXmlEncoding(nullptr), -1);
}

TEST(Conversion, ArgumentsAndPairs)
{
    Context context;
    char *out = nullptr;
    int length = 7;
    // A null length pointer or a null context is refused as a bad argument.
    EXPECT_EQ(convertCharset(1, 0, "a", 1, &out, nullptr, context.get()), CONVERT_BAD_ARGUMENT);
    EXPECT_EQ(convertCharset(1, 0, "a", 1, &out, &length, nullptr), CONVERT_BAD_ARGUMENT);
    // A refused pair still writes length, which held 7, back to 0.
    EXPECT_EQ(convertCharset(1, 34, "a", 1, &out, &length, context.get()), CONVERT_PAIR_REFUSED);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(convertCharset(-1, 1, "a", 1, &out, &length, context.get()), CONVERT_PAIR_REFUSED);
    // a length of 0 succeeds without output
    EXPECT_EQ(convertCharset(3, 1, "", 0, &out, &length, context.get()), 0);
    EXPECT_EQ(out, nullptr);

    // Only a refusal counts here, so accepted pairs may still lose characters. For example, 3 to
    // 10 is refused while 3 to 4 is accepted. Also, 16 and 17 convert both ways while 16 to 18 is
    // refused.
    struct Case {
        int source, target;
        bool accepted;
    } cases[] = {
        {3, 10, false}, {3, 4, true},   {8, 33, true},  {7, 33, true},   {9, 22, true},
        {10, 11, true}, {16, 17, true}, {17, 16, true}, {16, 18, false}, {19, 21, true},
        {20, 21, true}, {0, 26, true},  {26, 0, true},  {0, 20, true},   {26, 20, true},
        {20, 0, false}, {0, 27, false}, {27, 0, false}, {5, 5, true},    {12, 2, true},
        {1, 33, true},  {13, 14, true}, {24, 25, true}, {14, 25, false}, {15, 29, false},
    };
    for (const Case &c : cases) {
        Result r = convert(c.source, c.target, "abc");
        EXPECT_EQ(r.code == CONVERT_PAIR_REFUSED, !c.accepted) << c.source << " -> " << c.target;
    }
}

TEST(Conversion, SingleByteRoutes)
{
    // A character the target lacks becomes a "&#N;" entity when the target is set 0, and otherwise
    // simply vanishes. Decoding turns &#256; and &#x100; into U+0100 but leaves &#65; as five
    // characters.
    struct Case {
        int source, target;
        std::string input, expected;
    } cases[] = {
        // ASCII shortcut: the prefix is copied, the rest converted
        {1, 0, "Ab\xc4\x80", "Ab&#256;"},       // U+0100 is an entity
        {1, 0, "Ab\xe2\x82\xac", "Ab&#8364;"},  // the euro sign is an entity too
        {1, 27, "Ab\xe2\x82\xac", "Ab\x80"},    // windows-1252 has it
        {1, 3, "Ab\xd0\x96", "Ab"},             // windows-1253 has no Cyrillic
        {1, 3, "\xce\xb1\xce\xb2", "\xe1\xe2"}, // alpha beta
        {1, 27, "plain text", "plain text"},
        {2, 27, ucs2({0x41, 0x20AC, 0x416}), "A\x80"},
        {27, 2, "&#256;x", ucs2({0x100, 'x'})},
        {27, 2, "&#65;", ucs2({'&', '#', '6', '5', ';'})}, // 65 is not an entity
        {27, 2, "&#x100;", ucs2({0x100})},
        {27, 2, std::string("a\0b", 3), ucs2({'a', 'b'})},  // a zero byte writes nothing
        {9, 1, "\xcf\xf0\xe8", "\xd0\x9f\xd1\x80\xd0\xb8"}, // windows-1251
        {11, 9, "\xbf", "\xcf"},                            // ISO-8859-5 -> windows-1251
        {26, 0, "\x82", "\xe9"},                            // IBM850 e-acute
        {0, 1, "caf\xe9 \x80", "caf\xc3\xa9 \xe2\x82\xac"},
    };
    for (const Case &c : cases) {
        Result r = convert(c.source, c.target, c.input);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.bytes, c.expected) << c.source << " -> " << c.target << ": " << c.input;
    }
}

TEST(Conversion, NoOutputVersusEmptyOutput)
{
    // one step into a single-byte set: an empty text
    Result empty = convert(1, 3, "\xd0\x96\xd0\x97");
    EXPECT_EQ(empty.code, 0);
    EXPECT_TRUE(empty.produced);
    EXPECT_EQ(empty.bytes, "");
    // through UCS-2 with an empty first step: nothing at all
    Result none = convert(19, 1, "\x85\x40\x85\x41"); // unmapped Shift_JIS pairs
    EXPECT_EQ(none.code, 0);
    // Here bytes is empty as well, so produced is the only thing that tells the two results apart.
    EXPECT_FALSE(none.produced);
}

TEST(Conversion, UnicodeRoutes)
{
    // UTF-8 decoding never fails. A four-byte lead is read as a three-byte sequence, so F0 9F 98
    // gives 0 | (0x1F<<6) | 0x18 = 0x7D8, and the fourth byte 0x80 stands alone as U+0080. UCS-2
    // into UTF-8 encodes each surrogate unit by itself.
    struct Case {
        int source, target;
        std::string input, expected;
    } cases[] = {
        {1, 2, "A\xc3\xa9\xe3\x81\x82", ucs2({0x41, 0xE9, 0x3042})},
        {2, 1, ucs2({0x41, 0xE9, 0x3042}), "A\xc3\xa9\xe3\x81\x82"},
        {2, 1, "\xff\xfe" + ucs2({0x41}), "A"},                     // byte-order mark skipped
        {2, 1, ucs2({0xD83D, 0xDE00}), "\xed\xa0\xbd\xed\xb8\x80"}, // surrogates one by one
        {1, 2, "\xf0\x9f\x98\x80", ucs2({0x07D8, 0x80})},           // four-byte lead read as three
        {1, 2, "\x80z", ucs2({0x80, 'z'})},                         // stray continuation byte
        {2, 2, ucs2({0x1234}), ucs2({0x1234})},
        {2, 1, std::string("\x41", 1), "A"}, // odd length: high byte 0
    };
    for (const Case &c : cases) {
        Result r = convert(c.source, c.target, c.input);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.bytes, c.expected) << c.source << " -> " << c.target;
    }
}

TEST(Conversion, Utf8CutAtTheEndDecodesWhatIsThere)
{
    // the input lives in a block of exactly its size: ASan reports any read past it
    struct Case {
        std::string input;
        std::string expected;
    } cases[] = {
        {"\xe3", ucs2({0x3000})},
        {"\xe3\x81", ucs2({0x3040})},
        {"a\xc3", ucs2({'a', 0xC0})},
        {"\xf0\x9f", ucs2({0x07C0})},
    };
    // Missing continuation bytes count as zero. "\xe3" gives (0xE3&0x0F)<<12 = 0x3000, and adding
    // "\x81" brings in (0x81&0x3F)<<6 = 0x40, giving 0x3040. A lone "\xc3" gives (0xC3&0x1F)<<6 =
    // 0xC0.
    for (const Case &c : cases)
        EXPECT_EQ(convert(1, 2, c.input).bytes, c.expected);
    // The one-pass route into set 27 decodes the cut tail the same way, and U+00C0 comes out as
    // byte C0.
    EXPECT_EQ(convert(1, 27, "ab\xc3").bytes, "ab\xc0");
}

TEST(Conversion, NumericReferences)
{
    // parseNumericReference reads at most available bytes and returns the value and the
    // reference's length. Otherwise it returns 0 with length 0, which covers a value above 0xFFFF,
    // an upper-case X, no digits, a non-hex digit, a blank after '&', or a ';' missing or out of
    // reach.
    struct Case {
        const char *text;
        int available, value, length;
    } cases[] = {
        {"&#12354;", 8, 12354, 8}, {"&#x3042;", 8, 0x3042, 8}, {"&#xFFFF;", 8, 65535, 8},
        {"&#65;", 5, 65, 5},       {"&#123456;", 9, 0, 0},     {"&#70000;", 8, 0, 0},
        {"&#x10000;", 9, 0, 0},    {"&#;", 3, 0, 0},           {"&#12354", 7, 0, 0},
        {"&#12354;", 7, 0, 0}, // the ";" lies beyond what may be read
        {"&#X41;", 6, 0, 0},       {"&#xg;", 5, 0, 0},         {"& #65;", 6, 0, 0},
    };
    for (const Case &c : cases) {
        int length = -1;
        EXPECT_EQ(parseNumericReference(c.text, c.available, &length), c.value) << c.text;
        EXPECT_EQ(length, c.length) << c.text;
    }
    // A null text yields 0, even with a null length pointer.
    EXPECT_EQ(parseNumericReference(nullptr, 10, nullptr), 0);

    // double-byte decoding takes any reference, single-byte decoding only entities
    EXPECT_EQ(convert(19, 2, "&#12354;").bytes, ucs2({0x3042}));
    // A refused reference stays as its characters, each widened into one UCS-2 unit.
    EXPECT_EQ(convert(19, 2, "&#123456;").bytes,
              ucs2({'&', '#', '1', '2', '3', '4', '5', '6', ';'}));
    EXPECT_EQ(convert(19, 2, "&#70000;").bytes, ucs2({'&', '#', '7', '0', '0', '0', '0', ';'}));
    // digits that would overflow any integer are copied as text
    std::string huge = "&#" + std::string(40, '9') + ";";
    EXPECT_EQ(convert(27, 1, huge).bytes, huge);
    EXPECT_EQ(convert(27, 1, "&#x" + std::string(30, 'f') + ";").bytes,
              "&#x" + std::string(30, 'f') + ";");
    // a reference must end right after its digits
    EXPECT_EQ(convert(27, 1, "&#256 x;").bytes, "&#256 x;");
    // Without the blank the same reference becomes U+0100, two bytes in UTF-8.
    EXPECT_EQ(convert(27, 1, "&#256;").bytes, "\xc4\x80");
}

TEST(Conversion, DoubleByteRoutes)
{
    // Most sets are checked both to and from UTF-8 with the same bytes, so a table and its reverse
    // agree. A character missing from the target leaves empty output rather than a reference.
    struct Case {
        int source, target;
        std::string input, expected;
    } cases[] = {
        {16, 1, "\xc4\xe3\xba\xc3", "\xe4\xbd\xa0\xe5\xa5\xbd"},
        {1, 16, "\xe4\xbd\xa0\xe5\xa5\xbd", "\xc4\xe3\xba\xc3"},
        {17, 1, "\xa4\xa4\xa4\xe5", "\xe4\xb8\xad\xe6\x96\x87"},
        {1, 17, "\xe4\xb8\xad\xe6\x96\x87", "\xa4\xa4\xa4\xe5"},
        // a simplified character Big5 lacks borrows its traditional form's code
        {1, 17, "\xe4\xb8\xbe", "\xc1\x7c"}, // U+4E3E -> U+8209
        {18, 1, "\xc7\xd1\xb1\xdb", "\xed\x95\x9c\xea\xb8\x80"},
        {1, 18, "\xed\x95\x9c\xea\xb8\x80", "\xc7\xd1\xb1\xdb"},
        {1, 18, "\xe2\x82\xac", ""}, // no euro sign in this Korean table
        {19, 1, "\x82\xa0\xb1", "\xe3\x81\x82\xef\xbd\xb1"},
        {1, 19, "\xe3\x83\xbb", "\x81\x45"},
        {16, 17, "\xc4\xe3", "\xa7\x41"}, // GBK -> Big5 through UCS-2
        {16, 2, "a\xc4", ucs2({'a'})},    // a lead byte at the end: unmapped, dropped
    };
    for (const Case &c : cases) {
        Result r = convert(c.source, c.target, c.input);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.bytes, c.expected) << c.source << " -> " << c.target;
    }
}

// Double-byte sets reach UTF-8 in one pass; the result must be what the road through UCS-2
// gives, including a leading byte-order mark and "no output" against "empty output".
TEST(Conversion, DoubleByteToUtf8IsTheRoadThroughUcs2)
{
    // The fixed inputs place the byte-order mark as a reference at the start, middle and end. They
    // also cover an unmapped pair, a hex reference before a native pair, and lone lead bytes.
    std::vector<std::string> inputs = {"&#65279;", "&#65279;a", "a&#65279;", "\x85\x40", "a\0b",
                                       "&#x4E2D;\xc4\xe3", "\xc4", "\xa4"};
    // The fixed seed keeps the 200 random inputs identical from run to run.
    std::mt19937 rng(11);
    for (int i = 0; i < 200; i++) {
        std::string input;
        // Each draw adds a byte with chance 256/300, "&#" with 24/300 and "&#x" with 20/300. The
        // loop stops once the drawn length, below 24, is reached, so the last piece may overshoot
        // it by up to two bytes.
        for (size_t length = rng() % 24; input.size() < length;) {
            unsigned r = rng() % 300;
            input += r < 256 ? std::string(1, static_cast<char>(r)) : (r < 280 ? "&#" : "&#x");
        }
        inputs.push_back(input);
    }
    for (int source : {CHARSET_GBK, CHARSET_BIG5, CHARSET_KOREAN, CHARSET_SHIFT_JIS}) {
        for (const std::string &input : inputs) {
            Result direct = convert(source, CHARSET_UTF8, input);
            Result ucs2 = convert(source, CHARSET_UCS2, input);
            ASSERT_EQ(direct.code, 0);
            ASSERT_EQ(ucs2.code, 0);
            // An empty UCS-2 result means the first step gave nothing, so the direct route must
            // not produce even an empty string.
            if (ucs2.bytes.empty()) {
                EXPECT_FALSE(direct.produced) << source << ": " << input;
                continue;
            }
            // Otherwise the UCS-2 bytes go on into UTF-8, and the one-pass route must match both
            // the bytes and whether any output exists.
            Result road = convert(CHARSET_UCS2, CHARSET_UTF8, ucs2.bytes);
            EXPECT_EQ(direct.produced, road.produced) << source << ": " << input;
            EXPECT_EQ(direct.bytes, road.bytes) << source << ": " << input;
        }
    }
}

// UTF-8 into a single-byte set goes in one pass; it must give what the road through UCS-2
// gives behind the untouched ASCII prefix, also when references make the output outgrow the
// input many times over (ISO-8859-1 writes "&#256;" for two input bytes).
TEST(Conversion, Utf8ToSingleByteIsTheRoadThroughUcs2)
{
    // The zero-byte case is built with an explicit length of 5, so the NUL and the "b" after it
    // survive into the string.
    std::vector<std::string> inputs = {"\xc4\x80", "ab\xc4", "\xe2\x82",
                                       std::string("a\xc3\xa9\0b", 5)};
    std::string references;
    // 429 of the 3000 pieces are "x" and 2571 are U+0100. The input is therefore 5571 bytes, and
    // ISO-8859-1 output is 2571*6 + 429 = 15855 bytes.
    for (int i = 0; i < 3000; i++)
        references += i % 7 ? "\xc4\x80" : "x";
    inputs.push_back(references);
    std::mt19937 rng(5);
    for (int i = 0; i < 200; i++) {
        std::string input;
        for (size_t length = rng() % 24; input.size() < length;)
            input += static_cast<char>(rng() % 256);
        inputs.push_back(input);
    }
    for (int target :
         {CHARSET_ISO_8859_1, CHARSET_WINDOWS_1252, CHARSET_WINDOWS_1251, CHARSET_KOI8_R}) {
        for (const std::string &input : inputs) {
            size_t prefix = 0;
            // The direct route copies leading ASCII bytes untouched, so only the rest goes through
            // UCS-2 to build the expected text.
            while (prefix < input.size() && static_cast<unsigned char>(input[prefix]) < 0x80)
                prefix++;
            Result direct = convert(CHARSET_UTF8, target, input);
            ASSERT_EQ(direct.code, 0);
            std::string expected = input;
            if (prefix < input.size()) {
                Result ucs2 = convert(CHARSET_UTF8, CHARSET_UCS2, input.substr(prefix));
                Result rest = convert(CHARSET_UCS2, target, ucs2.bytes);
                expected = input.substr(0, prefix) + rest.bytes;
            }
            // Any non-empty input yields an allocated string, possibly empty, and an empty input
            // yields none.
            EXPECT_EQ(direct.produced, !input.empty()) << target << ": " << input;
            EXPECT_EQ(direct.bytes, expected) << target << ": " << input;
        }
    }
}

TEST(Conversion, JapaneseRoutes)
{
    // These are four spellings of "a", U+3042, "b". Shift_JIS has 82 A0, ISO-2022-JP wraps the
    // pair 24 22 in ESC $ B and ESC ( B, EUC-JP has A4 A2, and UTF-8 has E3 81 82. The cases
    // convert each form into the others. In the last case, from set 0, byte E9 has no place in set
    // 20 and is dropped.
    const std::string sjis = "a\x82\xa0"
                             "b";
    const std::string jis = "a\x1b$B\x24\x22\x1b(Bb";
    const std::string euc = "a\xa4\xa2"
                            "b";
    const std::string utf8 = "a\xe3\x81\x82"
                             "b";
    struct Case {
        int source, target;
        std::string input, expected;
    } cases[] = {
        {1, 20, utf8, jis},  {1, 21, utf8, euc},  {20, 1, jis, utf8},        {21, 1, euc, utf8},
        {19, 20, sjis, jis}, {19, 21, sjis, euc}, {20, 19, jis, sjis},       {21, 19, euc, sjis},
        {20, 21, jis, euc},  {21, 20, euc, jis},  {0, 20, "caf\xe9", "caf"},
    };
    for (const Case &c : cases) {
        Result r = convert(c.source, c.target, c.input);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.bytes, c.expected) << c.source << " -> " << c.target;
    }
}

TEST(Conversion, XmlToUtf8)
{
    ChangeDir here(tablesDir()); // the rewrite reads tables from the current directory
    char *out = nullptr;
    // The third argument is the document's set id. Windows-1253 byte E1 becomes UTF-8 CE B1, and
    // the declared name is replaced with UTF-8.
    ASSERT_EQ(
        convertXmlToUtf8("<?xml version=\"1.0\" encoding=\"WINDOWS-1253\"?><a>\xe1</a>", &out, 3),
        0);
    EXPECT_STREQ(out, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>\xce\xb1</a>");
    free(out);
    out = nullptr;
    // an alias is not rewritten
    ASSERT_EQ(
        convertXmlToUtf8("<?xml version=\"1.0\" encoding=\"GB2312\"?><a>\xc4\xe3</a>", &out, 16),
        0);
    EXPECT_STREQ(out, "<?xml version=\"1.0\" encoding=\"GB2312\"?><a>\xe4\xbd\xa0</a>");
    free(out);
    out = nullptr;
    // Empty or null text, or a null output pointer, gives -1. An id outside the sets gives -8 and
    // leaves out null.
    EXPECT_EQ(convertXmlToUtf8("", &out, 3), -1);
    EXPECT_EQ(convertXmlToUtf8(nullptr, &out, 3), -1);
    EXPECT_EQ(convertXmlToUtf8("<a/>", nullptr, 3), -1);
    EXPECT_EQ(convertXmlToUtf8("<a/>", &out, 3 + 100), -8);
    EXPECT_EQ(out, nullptr);
}

TEST(Conversion, XmlToUtf8WithoutTablesFails)
{
    // With the reset before the call, the x-mac-arabic table has to be found from an empty current
    // directory, and the conversion fails with -8. The reset afterwards keeps later tests from
    // starting in that state.
    charsets::resetCharsetTablesForTesting();
    TempDir empty;
    ChangeDir here(empty.path());
    char *out = nullptr;
    EXPECT_EQ(convertXmlToUtf8("<?xml version=\"1.0\" encoding=\"x-mac-arabic\"?><a/>", &out, 33),
              -8);
    EXPECT_EQ(out, nullptr);
    charsets::resetCharsetTablesForTesting();
}

TEST(Conversion, ValuesBackIntoTheAnswersSet)
{
    // The value is converted from UTF-8 into the set in state, and the caller frees the result.
    // ISO-8859-1 turns U+0100 into "&#256;" and Shift_JIS turns U+3042 into 82 A0.
    Context context;
    CharsetParseState state{context.get(), CHARSET_ISO_8859_1};
    char *value = convertValueFromUtf8("Ab\xc4\x80", &state);
    EXPECT_STREQ(value, "Ab&#256;");
    free(value);
    state.charsetId = CHARSET_WINDOWS_1253;
    value = convertValueFromUtf8("\xd0\x96", &state); // nothing representable: empty text
    EXPECT_STREQ(value, "");
    free(value);
    state.charsetId = CHARSET_SHIFT_JIS;
    value = convertValueFromUtf8("\xe3\x81\x82", &state);
    EXPECT_STREQ(value, "\x82\xa0");
    free(value);
    // For these two ids the value is copied as it stands.
    for (int copied : {CHARSET_NONE, CHARSET_UTF8}) {
        state.charsetId = copied;
        value = convertValueFromUtf8("\xe3\x81\x82", &state);
        EXPECT_STREQ(value, "\xe3\x81\x82");
        free(value);
    }
    // An empty or null value, a null state, or a state without a context each give null rather
    // than a string.
    EXPECT_EQ(convertValueFromUtf8("", &state), nullptr);
    EXPECT_EQ(convertValueFromUtf8(nullptr, &state), nullptr);
    EXPECT_EQ(convertValueFromUtf8("a", nullptr), nullptr);
    CharsetParseState noContext{nullptr, CHARSET_UTF8};
    EXPECT_EQ(convertValueFromUtf8("a", &noContext), nullptr);
}

TEST(Conversion, ContextDirectory)
{
    // Without a directory the context gets language -1 and a table directory that starts with '/'.
    ConversionContext *context = conversionContextCreate(nullptr);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->language, -1);
    EXPECT_EQ(context->tableDirectory[0], '/');
    conversionContextFree(&context);
    EXPECT_EQ(context, nullptr);
    conversionContextFree(nullptr);
    // A name of CONVERSION_DIRECTORY_SIZE characters is too long, and creation returns null.
    std::string tooLong(CONVERSION_DIRECTORY_SIZE, 'd');
    EXPECT_EQ(conversionContextCreate(tooLong.c_str()), nullptr);
}

TEST(Conversion, RandomBytesThroughEveryAcceptedPair)
{
    // every table loads from the process's tables; x-mac-arabic is supplied beside them
    writeFile(tablesDir() + "/TB_arabic_mac_ucs2.txt",
              readFile(std::string(ALERT_SOURCE_DIR) + "/data/TB_arabic_mac_ucs2.txt"));
    Context context;
    std::mt19937 rng(7);
    // Every source is paired with every target, identical and refused pairs included, at lengths
    // from 0 to 16. Success and refusal are the only acceptable codes, and the wrapper's
    // exact-size copy exposes any overread.
    for (int source = 0; source < CHARSET_COUNT; source++) {
        for (int target = 0; target < CHARSET_COUNT; target++) {
            for (size_t length : {0, 1, 2, 3, 5, 16}) {
                std::string input;
                for (size_t i = 0; i < length; i++) {
                    // '&' and '#' now and then, so references get cut in every place
                    unsigned r = rng() % 300;
                    // Draws 256 to 279 give '&' and 280 to 299 give '#', so references are started
                    // and cut at random points.
                    input += static_cast<char>(r < 256 ? r : (r < 280 ? '&' : '#'));
                }
                Result r = convert(source, target, input, context.get());
                EXPECT_TRUE(r.code == 0 || r.code == CONVERT_PAIR_REFUSED)
                    << source << " -> " << target << " code " << r.code;
            }
        }
    }
}
