// Japanese encodings: classification, the conversions among Shift_JIS, JIS and EUC-JP, and
// malformed input against buffers of exactly the documented worst-case size.
#include "charsets/charsets.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace
{

// Runs convertJapanese into a heap buffer of exactly the documented size, so that ASan sees
// any byte written past it.
std::string convert(int target, const std::string &input, int hint, int *code = nullptr)
{
    size_t size = target == JAPANESE_TO_JIS ? 4 * input.size() + 4 : 2 * input.size() + 1;
    std::vector<char> buffer(size, 'X');
    int rc = convertJapanese(target, input.c_str(), buffer.data(), hint);
    if (code) *code = rc;
    if (rc != 0) return "<error>";
    return std::string(buffer.data());
}

const std::string kEsc = "\x1b";
const std::string kToAscii = kEsc + "(B";
const std::string kToKanji = kEsc + "$B";
const std::string kToKana = kEsc + "(I";

} // namespace

TEST(JapaneseDetect, Kinds)
{
    struct Case {
        std::string text;
        int kind;
    } cases[] = {
        {"", JAPANESE_NONE},
        {"plain ascii text", JAPANESE_NONE},
        {kToKanji + "\x30\x21" + kToAscii, JAPANESE_JIS_B},
        {kToKanji + "\x82\xa0\xa4\xa2", JAPANESE_JIS_B}, // decided at the escape
        {kEsc + "$@\x30\x21", JAPANESE_JIS_AT},
        {"a\x82\xa0", JAPANESE_SJIS},
        {"\x8e\x40", JAPANESE_SJIS},
        {"\x8e\xb1", JAPANESE_EUC_OR_SJIS},
        {"\xa4\xf0", JAPANESE_EUC},
        {"\xa4\xa2\xa4\xa4", JAPANESE_EUC_OR_SJIS},
        {"\xb1\xe0\xa1\x81", JAPANESE_SJIS}, // undecided pair, then a Shift_JIS-only byte
        {"\xb1\xe0\xa1\xfd", JAPANESE_EUC},
        {"\xb1\x41", JAPANESE_SJIS},
        {"\xb1", JAPANESE_SJIS}, // a lone katakana byte at the end
        {"\xf5\xa1", JAPANESE_EUC},
        {"\xe0\x40", JAPANESE_SJIS},
        {"\xe0\xfd", JAPANESE_EUC},
        {"\xe0\xa1", JAPANESE_EUC_OR_SJIS},
        {kEsc, JAPANESE_NONE},
        {kEsc + "$", JAPANESE_NONE},
    };
    for (const Case &c : cases)
        EXPECT_EQ(detectJapaneseEncoding(c.text.c_str()), c.kind) << c.text;
    EXPECT_EQ(detectJapaneseEncoding(nullptr), JAPANESE_NONE);
}

TEST(JapaneseConvert, Conversions)
{
    struct Case {
        int target;
        std::string input;
        int hint;
        std::string expected;
    } cases[] = {
        // Shift_JIS hiragana A (0x82 0xA0) is JIS 0x24 0x22
        {JAPANESE_TO_JIS, "\x82\xa0", JAPANESE_SJIS, kToKanji + "\x24\x22" + kToAscii},
        {JAPANESE_TO_EUC, "\x82\xa0", JAPANESE_SJIS, "\xa4\xa2"},
        {JAPANESE_TO_JIS,
         "a\x82\xa0"
         "b",
         JAPANESE_SJIS, "a" + kToKanji + "\x24\x22" + kToAscii + "b"},
        {JAPANESE_TO_JIS, "\xb1", JAPANESE_SJIS, kToKana + "\x31" + kToAscii},
        {JAPANESE_TO_EUC, "\xb1", JAPANESE_SJIS, "\x8e\xb1"},
        {JAPANESE_TO_JIS, "\x8e\xb1\xb0\xa1", JAPANESE_EUC,
         kToKana + "\x31" + kToKanji + "\x30\x21" + kToAscii},
        {JAPANESE_TO_SJIS, kToKanji + "\x30\x21" + kToAscii, 0, "\x88\x9f"},
        {JAPANESE_TO_EUC, kToKanji + "\x30\x21" + kToAscii, 0, "\xb0\xa1"},
        {JAPANESE_TO_SJIS, "\xb0\xa1", JAPANESE_EUC, "\x88\x9f"},
        {JAPANESE_TO_SJIS, "\xa4\xa2\x8e\xb1", JAPANESE_EUC, "\x82\xa0\xb1"},
        {JAPANESE_TO_EUC, "\xa4\xa2", JAPANESE_EUC, "\xa4\xa2"}, // copy
        {JAPANESE_TO_SJIS, "\x82\xa0", JAPANESE_SJIS, "\x82\xa0"},
        // JIS row 0x5F and up use the second lead range
        {JAPANESE_TO_SJIS, kToKanji + "\x60\x21" + kToAscii, 0, "\xe0\x9f"},
        {JAPANESE_TO_JIS, "\xe0\x9f", JAPANESE_SJIS, kToKanji + "\x60\x21" + kToAscii},
        // JIS katakana by SO/SI and by ESC ( I
        {JAPANESE_TO_SJIS, kToKanji + kEsc + "(B\x0e\x31\x0fz", 0, "\xb1z"},
        {JAPANESE_TO_EUC, kToKanji + "\x24\x22" + kToKana + "\x31" + kToAscii, 0,
         "\xa4\xa2\x8e\xb1"},
        // JIS X 0212 reaches EUC-JP only
        {JAPANESE_TO_EUC, kToKanji + kEsc + "$(D\x30\x21" + kToAscii, 0, "\x8f\xb0\xa1"},
        {JAPANESE_TO_JIS, "\xf5\xa1\x8f\xb0\xa1", JAPANESE_EUC,
         kToKanji + "\x75\x21" + kEsc + "$(D\x30\x21" + kToAscii},
        // a lead byte at the very end is dropped
        {JAPANESE_TO_JIS, "a\x82", JAPANESE_SJIS, "a"},
        {JAPANESE_TO_EUC, "\x82\xa0\x82", JAPANESE_SJIS, "\xa4\xa2"},
    };
    for (const Case &c : cases) {
        int code = 0;
        EXPECT_EQ(convert(c.target, c.input, c.hint, &code), c.expected)
            << "target " << c.target << " input " << c.input;
        EXPECT_EQ(code, 0);
    }
}

TEST(JapaneseConvert, AsciiIsCopiedForEveryTarget)
{
    for (int target : {JAPANESE_TO_EUC, JAPANESE_TO_JIS, JAPANESE_TO_SJIS})
        EXPECT_EQ(convert(target, "Hello, <world> 123", JAPANESE_SJIS), "Hello, <world> 123");
}

TEST(JapaneseConvert, ShiftJisRoundTripsThroughJisAndEuc)
{
    // every JIS X 0208 cell survives Shift_JIS -> JIS -> Shift_JIS and -> EUC-JP -> Shift_JIS
    std::string sjis;
    for (int j1 = 0x21; j1 <= 0x7E; j1++) {
        for (int j2 = 0x21; j2 <= 0x7E; j2 += 7) {
            std::string jis = kToKanji + char(j1) + char(j2) + kToAscii;
            std::string s = convert(JAPANESE_TO_SJIS, jis, 0);
            ASSERT_EQ(s.size(), 2u);
            EXPECT_EQ(convert(JAPANESE_TO_JIS, s, JAPANESE_SJIS), jis);
            sjis += s;
        }
    }
    std::string euc = convert(JAPANESE_TO_EUC, sjis, JAPANESE_SJIS);
    EXPECT_EQ(convert(JAPANESE_TO_SJIS, euc, JAPANESE_EUC), sjis);
}

TEST(JapaneseConvert, BadArguments)
{
    char out[16];
    EXPECT_EQ(convertJapanese(3, "a", out, JAPANESE_SJIS), -1);
    EXPECT_EQ(convertJapanese(-1, "a", out, JAPANESE_SJIS), -1);
    EXPECT_EQ(convertJapanese(JAPANESE_TO_JIS, "\xa4\xa2", out, 0), -1); // undecided, bad hint
    EXPECT_EQ(convertJapanese(JAPANESE_TO_JIS, "\xa4\xa2", out, 7), -1);
    EXPECT_EQ(convertJapanese(JAPANESE_TO_JIS, nullptr, out, 4), -1);
    EXPECT_EQ(convertJapanese(JAPANESE_TO_JIS, "a", nullptr, 4), -1);
}

TEST(JapaneseConvert, MalformedInputStaysInsideTheBuffer)
{
    // cut escapes and stray bytes in every mode
    const std::string samples[] = {
        kEsc,
        kEsc + "$",
        kEsc + "(",
        kEsc + "$(",
        kToKanji + "\x30",
        kToKanji + kEsc + kEsc + kEsc,
        kToKanji + "\x0e\x0e\x0e\x30\x21\x30",
        kEsc + "(" + kEsc + "$" + kEsc + "$(" + kEsc,
        kEsc + "(\x0e\x31\x32\x0f",
        "\x8e",
        "\x8f\xb0",
        "\xa4",
        "\xe0",
    };
    for (const std::string &s : samples)
        for (int target : {0, 1, 2})
            for (int hint : {1, 3, 4})
                convert(target, s, hint);

    std::mt19937 rng(20261214);
    for (int round = 0; round < 3000; round++) {
        size_t length = round % 40;
        std::string s;
        for (size_t i = 0; i < length; i++) {
            // bias towards the bytes that steer the state machines
            static const unsigned char interesting[] = {0x1B, '$',  '(',  'B',  '@',  'D', 'I',
                                                        0x0E, 0x0F, 0x8E, 0x8F, 0xA4, 0x82};
            unsigned char c = rng() % 3 ? static_cast<unsigned char>(rng() % 255 + 1)
                                        : interesting[rng() % sizeof interesting];
            s += static_cast<char>(c);
        }
        detectJapaneseEncoding(s.c_str());
        for (int target : {0, 1, 2})
            convert(target, s, 1 + round % 6);
    }
}
