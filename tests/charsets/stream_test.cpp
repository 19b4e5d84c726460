// Streamed conversion: the pieces together are the whole conversion's bytes for every accepted
// pair, no piece is larger than the fixed buffer, a writer that refuses stops it, and tables
// that fail to load fail it before any piece.
#include "charset_support.h"
#include "charsets/routes_internal.h"
#include "charsets/tables_internal.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace charset_test;

namespace
{

constexpr size_t kPieceMost = 64 * 1024;

struct Pieces {
    std::vector<std::string> got;
    size_t refuseAt = SIZE_MAX; // the piece the writer refuses
};

int keep(void *user, const char *bytes, int length)
{
    auto *pieces = static_cast<Pieces *>(user);
    pieces->got.emplace_back(bytes, static_cast<size_t>(length));
    return pieces->got.size() > pieces->refuseAt ? 1 : 0;
}

std::string joined(const Pieces &pieces)
{
    std::string all;
    for (const std::string &piece : pieces.got)
        all += piece;
    return all;
}

// The streamed conversion beside the whole one: the same code and the same bytes.
void expectSameAsWhole(int source, int target, const std::string &input,
                       const ConversionContext *context)
{
    Result whole = convert(source, target, input, context);
    Pieces pieces;
    int code = convertCharsetStream(source, target, input.data(), input.size(), keep, &pieces,
                                    context);
    ASSERT_EQ(code, whole.code) << source << " -> " << target;
    EXPECT_EQ(joined(pieces), whole.bytes) << source << " -> " << target;
    for (const std::string &piece : pieces.got) {
        EXPECT_GT(piece.size(), 0u);
        EXPECT_LE(piece.size(), kPieceMost);
    }
}

// About size bytes of text in the set: words of the characters its round trip from UTF-8
// keeps, with a numeric reference now and then.
std::string textIn(int id, size_t size, const ConversionContext *context)
{
    const std::string utf8 = "Gr\xc3\xbc\xc3\x9f" "e caf\xc3\xa9 \xe2\x82\xac \xe6\xbc\xa2\xe5\xad"
                             "\x97\xe3\x81\x8b\xe3\x81\xaa \xce\xb1\xce\xb2 \xd0\x96 &#256; &#65; ";
    Result once = convert(CHARSET_UTF8, id, utf8, context);
    std::string text;
    while (text.size() < size)
        text += once.bytes;
    return text;
}

} // namespace

TEST(StreamedConversion, SameBytesAsTheWholeConversionForEveryPair)
{
    writeFile(tablesDir() + "/TB_arabic_mac_ucs2.txt",
              readFile(std::string(ALERT_SOURCE_DIR) + "/data/TB_arabic_mac_ucs2.txt"));
    Context context;
    std::mt19937 rng(11);
    for (int source = 0; source < CHARSET_COUNT; source++) {
        for (int target = 0; target < CHARSET_COUNT; target++) {
            for (size_t length : {1, 2, 3, 7, 24}) {
                std::string input;
                for (size_t i = 0; i < length; i++) {
                    unsigned r = rng() % 300;
                    input += static_cast<char>(r < 256 ? r : (r < 280 ? '&' : '#'));
                }
                expectSameAsWhole(source, target, input, context.get());
            }
            expectSameAsWhole(source, target, std::string(3, '\0'), context.get());
        }
    }
}

TEST(StreamedConversion, LargeTextsGoOutInPieces)
{
    Context context;
    const int sets[] = {CHARSET_UTF8,      CHARSET_ISO_8859_1, CHARSET_UCS2,
                        CHARSET_GBK,       CHARSET_BIG5,       CHARSET_SHIFT_JIS,
                        CHARSET_EUC_JP,    CHARSET_JIS,        CHARSET_WINDOWS_1252,
                        CHARSET_WINDOWS_1253};
    for (int source : sets) {
        std::string input = textIn(source, 300 * 1024, context.get());
        for (int target : sets)
            expectSameAsWhole(source, target, input, context.get());
    }
    Pieces pieces;
    std::string input = textIn(CHARSET_GBK, 300 * 1024, context.get());
    ASSERT_EQ(convertCharsetStream(CHARSET_GBK, CHARSET_UTF8, input.data(), input.size(), keep,
                                   &pieces, context.get()),
              0);
    EXPECT_GT(pieces.got.size(), 4u);
}

// Pieces of a few bytes for the scope, so that every character of a short text is cut by a
// seam somewhere: between input pieces, in the Shift_JIS between two steps, in the output.
struct TinyPieces {
    explicit TinyPieces(size_t bytes) { charsets::setStreamPieceForTesting(bytes); }
    ~TinyPieces() { charsets::setStreamPieceForTesting(0); }
};

TEST(StreamedConversion, JapaneseTextCutAtEverySeam)
{
    Context context;
    // kana, kanji, full-width and half-width katakana, a reference, ASCII between them
    const std::string utf8 = "a\xe3\x81\x82\xe6\xbc\xa2 \xef\xbd\xb1\xef\xbd\xb2"
                             "b&#12354;"
                             "\xe3\x82\xab\xe3\x83\xbc\xe2\x80\xbbz";
    std::vector<std::pair<int, std::string>> texts;
    for (int id : {CHARSET_JIS, CHARSET_EUC_JP, CHARSET_SHIFT_JIS, CHARSET_UCS2})
        texts.emplace_back(id, convert(CHARSET_UTF8, id, utf8, context.get()).bytes);
    texts.emplace_back(CHARSET_UTF8, utf8);
    // bad and cut bytes: escapes that are not ones or end the text, JIS X 0212, kana by
    // shift-out, leads without their trail, a zero byte that ends the text early
    const std::string bad[][2] = {
        {"\x1b$(D\x30\x21\x1b(Bx\x0e\x31\x0fy\x1b$", "\x1b$Bab\x1b(J\x1b(I\x21\x1b"},
        {"\x1b$B\x30\x1b\x1b$q\x1b(q\x1b$(q", "\x1b(Ic\x0e\x1b$@\x30\x21\x30"},
        {"\x8f\xb0\xa1\x8e\xb1\xa4\x41\xb0\xa1\xff\x8e", "\xb0\xa1\xb0\x8f\xb0"},
        {"\x82\xa0\xb1\x88\x9f\x41\x82", std::string("\xe0\x40\x82\0\x82\xa0", 6)},
        // EUC-JP from its first byte, then bytes that Shift_JIS reads as leads or references
        {"\xf0\xa1\x8f\xb0\xa1\xb1\xa4\x80\xb0\xa1\xa0\xb1\xa4",
         "\xff\xc1\xa2\x8e\x90\xb0\xa1&#65;\xb0"},
    };
    const int kJapanese[] = {CHARSET_JIS, CHARSET_EUC_JP, CHARSET_SHIFT_JIS};
    for (const auto &pair : bad)
        for (int id : kJapanese)
            texts.emplace_back(id, pair[0] + pair[1]);
    // and at random from the bytes that steer the three sets' readers
    const std::string steering = "\x1b$(BJ@ID\x0e\x0f\x8e\x8f\x80\xa0\xff&#1;x";
    std::mt19937 rng(5);
    for (int i = 0; i < 60; i++) {
        std::string text;
        for (int j = 0; j < 30; j++) {
            unsigned r = rng() % 4;
            text += static_cast<char>(r == 0   ? steering[rng() % steering.size()]
                                      : r == 1 ? 0x81 + rng() % 0x1F
                                               : 0xA1 + rng() % 0x5E);
        }
        texts.emplace_back(kJapanese[i % 3], text);
    }
    const int targets[] = {CHARSET_JIS, CHARSET_EUC_JP, CHARSET_SHIFT_JIS, CHARSET_UTF8,
                           CHARSET_UCS2};
    for (size_t piece : {1, 2, 3, 5, 7, 19}) {
        TinyPieces tiny(piece);
        for (const auto &[source, text] : texts)
            for (int target : targets)
                for (size_t shift : {0, 1, 2, 3}) {
                    std::string shifted = std::string(shift, 'x') + text;
                    if (source == CHARSET_UCS2) {
                        shifted = text;
                        for (size_t i = 0; i < shift; i++)
                            shifted.insert(0, "x\0", 2);
                    }
                    SCOPED_TRACE("piece " + std::to_string(piece) + " shift " +
                                 std::to_string(shift));
                    expectSameAsWhole(source, target, shifted, context.get());
                }
    }
}

// A long EUC-JP text reads its characters from a block of rows and cells; every cell, mapped
// or not, a kana, a reference and a stray byte among them give what the whole conversion does.
TEST(StreamedConversion, ALongEucJpTextGivesWhatTheWholeConversionDoes)
{
    Context context;
    std::string text;
    while (text.size() < 80 * 1024)
        for (int c1 = 0xA1; c1 <= 0xFE; c1++)
            for (int c2 = 0xA1; c2 <= 0xFE; c2++) {
                text += {static_cast<char>(c1), static_cast<char>(c2)};
                if ((c1 + c2) % 97 == 0) text += "&#65;\x8e\xb1\x80";
            }
    expectSameAsWhole(CHARSET_EUC_JP, CHARSET_UTF8, text, context.get());
    expectSameAsWhole(CHARSET_EUC_JP, CHARSET_UCS2, text, context.get());
}

TEST(StreamedConversion, ArgumentsAndAWriterThatRefuses)
{
    Context context;
    Pieces pieces;
    std::string input = textIn(CHARSET_UTF8, 200 * 1024, context.get());
    EXPECT_EQ(convertCharsetStream(1, 27, input.data(), input.size(), nullptr, &pieces,
                                   context.get()),
              CONVERT_BAD_ARGUMENT);
    EXPECT_EQ(convertCharsetStream(1, 27, input.data(), input.size(), keep, &pieces, nullptr),
              CONVERT_BAD_ARGUMENT);
    EXPECT_EQ(convertCharsetStream(1, 27, nullptr, 5, keep, &pieces, context.get()),
              CONVERT_BAD_ARGUMENT);
    EXPECT_EQ(convertCharsetStream(3, 10, "ab", 2, keep, &pieces, context.get()),
              CONVERT_PAIR_REFUSED);
    EXPECT_EQ(convertCharsetStream(1, 34, "ab", 2, keep, &pieces, context.get()),
              CONVERT_PAIR_REFUSED);
    EXPECT_EQ(convertCharsetStream(1, 27, "", 0, keep, &pieces, context.get()), 0);
    EXPECT_TRUE(pieces.got.empty());

    pieces.refuseAt = 0;
    EXPECT_EQ(convertCharsetStream(CHARSET_UTF8, CHARSET_WINDOWS_1252, input.data(), input.size(),
                                   keep, &pieces, context.get()),
              CONVERT_WRITE_FAILED);
    EXPECT_EQ(pieces.got.size(), 1u) << "nothing more after the refused piece";
}

TEST(StreamedConversion, TablesThatFailComeBeforeAnyPiece)
{
    charsets::resetCharsetTablesForTesting();
    TempDir empty;
    Context context(empty.path());
    Pieces pieces;
    // an ASCII prefix longer than a piece, then a character that needs the tables
    std::string input = std::string(100 * 1024, 'a') + "\xc3\xa9";
    EXPECT_EQ(convertCharsetStream(CHARSET_UTF8, CHARSET_WINDOWS_1252, input.data(), input.size(),
                                   keep, &pieces, context.get()),
              CONVERT_TABLES_FAILED);
    EXPECT_EQ(convertCharsetStream(CHARSET_UTF8, CHARSET_GBK, input.data(), input.size(), keep,
                                   &pieces, context.get()),
              CONVERT_TABLES_FAILED);
    EXPECT_TRUE(pieces.got.empty());
    charsets::resetCharsetTablesForTesting();
}
