// String operations: searching, trimming, tokenizing, comma lists, URL text, word wrap, lists.
#include "support/strbuf.h"
#include "support/strops.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {
// Releases with free, as the other tests do for strings the library returns.
struct FreeDeleter {
    void operator()(void *p) const { free(p); }
};
using HeapText = std::unique_ptr<char, FreeDeleter>;

// text is taken by value so strToken can write its terminators into a private copy. The first call
// passes the buffer and later calls pass null, with position carrying where the scan stopped.
std::vector<std::string> tokens(std::string text, const char *delimiters)
{
    std::vector<std::string> out;
    char *position = nullptr;
    for (char *t = strToken(text.data(), delimiters, &position); t;
         t = strToken(nullptr, delimiters, &position))
        out.push_back(t);
    return out;
}

// Collects the fields csvSplit returns, showing a null field as "<null>" so it differs from an
// empty one. When csvSplit reports failure with 0, the result is empty. strArrayFree must release
// the fields and reset both the pointer and the count.
std::vector<std::string> split(const char *text)
{
    int count = 0;
    char **fields = nullptr;
    std::vector<std::string> out;
    if (!csvSplit(text, &count, &fields)) return out;
    for (int i = 0; i < count; i++) out.push_back(fields[i] ? fields[i] : "<null>");
    strArrayFree(&count, &fields);
    EXPECT_EQ(fields, nullptr);
    EXPECT_EQ(count, 0);
    return out;
}
} // namespace

TEST(Memory, ZeroSizedRequestsGiveNull)
{
    // Zero-sized requests give null rather than a block. SIZE_MAX / 2 elements of 4 bytes overflow
    // size_t, so that request also gives null.
    EXPECT_EQ(zeroAlloc(0), nullptr);
    EXPECT_EQ(zeroAllocArray(0, 4), nullptr);
    EXPECT_EQ(zeroAllocArray(4, 0), nullptr);
    EXPECT_EQ(zeroAllocArray(SIZE_MAX / 2, 4), nullptr);
    // reallocZeroTail takes the new size then the old size and zeroes the bytes between them.
    // Growing from 4 to 8 keeps "abcd" and adds four NULs, and a new size of 0 gives null.
    char *block = static_cast<char *>(reallocZeroTail(nullptr, 4, 0));
    ASSERT_NE(block, nullptr);
    memcpy(block, "abcd", 4);
    block = static_cast<char *>(reallocZeroTail(block, 8, 4));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(std::string(block, 8), std::string("abcd\0\0\0\0", 8));
    EXPECT_EQ(reallocZeroTail(block, 0, 8), nullptr);
    int count = 0;
    char **none = nullptr;
    strArrayFree(&count, &none);
    strArrayFree(nullptr, nullptr);
}

TEST(Search, ExactAndCaseInsensitive)
{
    const char *text = "MaxResults=5";
    // The case-insensitive search returns a pointer into the haystack. An empty or null needle
    // matches at the start, and an empty or null haystack with a real needle finds nothing.
    EXPECT_EQ(strFindNoCase(text, "maxresults"), text);
    EXPECT_EQ(strFindNoCase(text, "RESULTS"), text + 3);
    EXPECT_EQ(strFindNoCase(text, ""), text);
    EXPECT_EQ(strFindNoCase(text, nullptr), text);
    EXPECT_EQ(strFindNoCase("", "x"), nullptr);
    EXPECT_EQ(strFindNoCase(nullptr, "x"), nullptr);
    EXPECT_EQ(strFindNoCase("abcab", "ABX"), nullptr);
    EXPECT_EQ(strFindNoCase("xa", "ab"), nullptr); // candidate at the last byte
    const char *digits = "1=2";
    EXPECT_EQ(strFindNoCase(digits, "="), digits + 1);
    // strFind is case-sensitive. strFindEnd returns the position just past the match, so "Max"
    // found at 0 gives text + 3.
    EXPECT_EQ(strFind(text, "Results"), text + 3);
    EXPECT_EQ(strFind(text, "results"), nullptr);
    EXPECT_EQ(strFind(text, ""), text);
    EXPECT_EQ(strFind(nullptr, "a"), nullptr);
    EXPECT_EQ(strFindEnd(text, "Max"), text + 3);
    EXPECT_EQ(strFindEnd(text, "zz"), nullptr);
}

TEST(Search, CopiesAndEnds)
{
    // strDupN copies exactly the given byte count, embedded NULs included, and adds a terminator.
    // Null with zero bytes gives an empty string; null with bytes, or a negative count, gives
    // null.
    HeapText empty(strDupN(nullptr, 0));
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty.get(), "");
    EXPECT_EQ(strDupN(nullptr, 3), nullptr);
    EXPECT_EQ(strDupN("abc", -1), nullptr);
    HeapText two(strDupN("a\0c", 3));
    EXPECT_EQ(std::string(two.get(), 4), std::string("a\0c\0", 4));
    EXPECT_EQ(strDup(nullptr), nullptr);

    // An empty suffix counts as no match, so even "" against "" gives 0. strEndsWithChar takes its
    // character as a string and gives 0 for empty text or a null suffix.
    EXPECT_EQ(strEndsWith("report.pdf", ".pdf"), 1);
    EXPECT_EQ(strEndsWith("pdf", "x.pdf"), 0);
    EXPECT_EQ(strEndsWith("", ""), 0);
    EXPECT_EQ(strEndsWith(nullptr, "a"), 0);
    EXPECT_EQ(strEndsWithChar("path/", "/"), 1);
    EXPECT_EQ(strEndsWithChar("", "/"), 0);
    EXPECT_EQ(strEndsWithChar("a", nullptr), 0);
}

TEST(Search, ReplaceFirstEach)
{
    const char *words[] = {"maxresults=", "PRINT=", "absent"};
    const char *values[] = {"MaxResults=99&", "Print=All&", "x"};
    // Each word is replaced once, at its first case-insensitive match, by its value. "print="
    // appears twice and only the first changes, and an absent word is skipped. A count of 0 or
    // null text gives null.
    HeapText out(strReplaceFirstEach("MAXRESULTS=5 print=none print=", 3, words, values));
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out.get(), "MaxResults=99&5 Print=All&none print=");
    EXPECT_EQ(strReplaceFirstEach("a", 0, words, values), nullptr);
    EXPECT_EQ(strReplaceFirstEach(nullptr, 1, words, values), nullptr);
}

TEST(Trim, BothEndsAndLength)
{
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"  x  ", "x"}, {"    ", ""}, {"\r\n\t a b \t\r\n", "a b"}, {"ab", "ab"}, {"", ""},
    };
    // strTrim strips spaces, tabs, carriage returns and newlines from both ends in place and
    // returns the start of what is left. strTrimLength reports the trimmed length through its
    // pointer, and both must agree with the expected text.
    for (const Case &c : cases) {
        std::string text = c.in;
        EXPECT_STREQ(strTrim(text.data()), c.out) << c.in;
        std::string again = c.in;
        int length = (int)again.size();
        strTrimLength(again.data(), &length);
        EXPECT_EQ(length, (int)strlen(c.out)) << c.in;
    }
    EXPECT_EQ(strTrim(nullptr), nullptr);
    EXPECT_STREQ(strSkipSpace(" \t\r\nx "), "x ");
    EXPECT_STREQ(strSkipSpace("  "), "");
    EXPECT_EQ(strSkipSpace(nullptr), nullptr);
    // Each \r and \n becomes its own space, so "\r\n" leaves two spaces. Both edits work in place
    // and return the buffer.
    std::string edits = "a\r\nb-c";
    EXPECT_STREQ(strLineBreaksToSpaces(edits.data()), "a  b-c");
    EXPECT_STREQ(strReplaceChar(edits.data(), '-', '+'), "a  b+c");
}

TEST(Tokens, RunsOfDelimitersCountAsOne)
{
    // Runs of delimiters act as one, and leading or trailing ones yield no empty tokens. Text made
    // only of delimiters yields none.
    EXPECT_EQ(tokens("a&&b&", "&"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(tokens("&&&", "&"), std::vector<std::string>{});
    EXPECT_EQ(tokens("x y\tz", " \t"), (std::vector<std::string>{"x", "y", "z"}));
}

TEST(Tokens, InterleavedTokenizationsKeepTheirOwnState)
{
    std::string first = "a&b", second = "1&2";
    // Separate position pointers let two texts be split alternately. Once a scan is done, further
    // calls keep returning null.
    char *p1 = nullptr, *p2 = nullptr;
    EXPECT_STREQ(strToken(first.data(), "&", &p1), "a");
    EXPECT_STREQ(strToken(second.data(), "&", &p2), "1");
    EXPECT_STREQ(strToken(nullptr, "&", &p1), "b");
    EXPECT_STREQ(strToken(nullptr, "&", &p2), "2");
    EXPECT_EQ(strToken(nullptr, "&", &p1), nullptr);
    EXPECT_EQ(strToken(nullptr, "&", &p1), nullptr);
}

TEST(Csv, SplitCases)
{
    // Quoted fields may hold commas and backslash escapes, where \t and \n become tab and newline;
    // spaces around fields are kept. A quote that does not close right before a comma, an unclosed
    // quote or a trailing backslash leaves the text as one literal field. "," gives two empty
    // fields.
    struct Case {
        const char *in;
        std::vector<std::string> out;
    } cases[] = {
        {"a,\"b,c\",d", {"a", "b,c", "d"}},
        {"a,,b", {"a", "", "b"}},
        {"\"x\"y,z", {"\"x\"y,z"}},
        {",", {"", ""}},
        {"a, b ", {"a", " b "}},
        {"\"q\\\"uote\",\"un\"quoted\"", {"q\"uote", "unquoted"}},
        {"\"open", {"\"open"}},
        {"\"tab\\there\\n\"", {"tab\there\n"}},
        {"\"ends with backslash\\", {"\"ends with backslash\\"}},
    };
    for (const Case &c : cases) EXPECT_EQ(split(c.in), c.out) << c.in;
    int count = 7;
    char **fields = nullptr;
    // Empty and null input both return 0 and leave fields null.
    EXPECT_EQ(csvSplit("", &count, &fields), 0);
    EXPECT_EQ(csvSplit(nullptr, &count, &fields), 0);
    EXPECT_EQ(fields, nullptr);
}

TEST(Csv, Unquote)
{
    // csvUnquote returns 1 when it strips an enclosing pair of quotes. Inside them, a backslash
    // keeps the next byte and a bare inner quote is dropped. Text without both quotes, a lone
    // quote included, is left as it was and gives 0.
    struct Case {
        const char *in, *out;
        int result;
    } cases[] = {
        {"\"abc\"", "abc", 1}, {"\"a\\\"b\"", "a\"b", 1}, {"\"a\"b\"", "ab", 1},
        {"\"\"", "", 1},       {"\"", "\"", 0},         {"abc", "abc", 0},
        {"\"a", "\"a", 0},     {"\"\\x\"", "x", 1},
    };
    for (const Case &c : cases) {
        std::string field = c.in;
        EXPECT_EQ(csvUnquote(field.data()), c.result) << c.in;
        EXPECT_STREQ(field.c_str(), c.out) << c.in;
    }
    EXPECT_EQ(csvUnquote(nullptr), 0);
}

TEST(Url, EncodeEscapesAllButLettersAndDigits)
{
    // Every byte except ASCII letters and digits becomes % plus two uppercase hex digits, even "-"
    // and "~". A byte above 127 is encoded as that single byte.
    HeapText out(urlEncode("a-b c"));
    EXPECT_STREQ(out.get(), "a%2Db%20c");
    HeapText high(urlEncode("\xe9~Z9"));
    EXPECT_STREQ(high.get(), "%E9%7EZ9");
    HeapText none(urlEncode(""));
    EXPECT_STREQ(none.get(), "");
    EXPECT_EQ(urlEncode(nullptr), nullptr);
}

TEST(Url, DecodeInPlace)
{
    // Decoding works in place: "+" becomes a space, and a percent sign without two following
    // characters is kept as written. Hex digits may be upper or lower case.
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"a+b%41", "a bA"}, {"100%", "100%"}, {"x%4", "x%4"}, {"%6a%6A", "jj"},
        {"%2B+", "+ "},     {"%%41", "\x04" "1"},    {"%G1", "\x01"},
    };
    for (const Case &c : cases) {
        std::string text = c.in;
        EXPECT_STREQ(urlDecode(text.data()), c.out) << c.in;
    }
    EXPECT_EQ(urlDecode(nullptr), nullptr);
}

TEST(WordWrap, WindowsRestartWhereThePreviousStopped)
{
    // The expected outputs show each window of width bytes starting where the previous window
    // ended, not at the inserted break. So a line can pass the width, as "four five" does at width
    // 8. A word longer than the width is left whole, and existing newlines stay.
    struct Case {
        const char *in;
        int width;
        const char *out;
    } cases[] = {
        {"aaaa bbbb cccc dddd", 10, "aaaa bbbb\ncccc dddd"},
        {"aaaaaaaaaaaaaaaa", 5, "aaaaaaaaaaaaaaaa"},
        {"ab cd\nef gh ij kl", 6, "ab cd\nef\ngh ij\nkl"},
        {"one two three four five six", 8, "one two\nthree\nfour five\nsix"},
        {"short", 80, "short"},
        {"", 10, ""},
    };
    for (const Case &c : cases) {
        std::string text = c.in;
        EXPECT_STREQ(strWordWrap(text.data(), c.width), c.out) << c.in;
    }
    // A width of 0 leaves the text unchanged, and null gives null.
    std::string text = "a b";
    EXPECT_STREQ(strWordWrap(text.data(), 0), "a b");
    EXPECT_EQ(strWordWrap(nullptr, 10), nullptr);
}

TEST(StringListTest, GrowsByDoublingAndStoresEmptyAsNull)
{
    // From capacity 0 the first add makes room for one, and each later growth doubles: 1, 2, 4,
    // then 8 once five items are held. An empty string is stored as a null item.
    StringList *list = stringListCreate(0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(stringListAddCopy(list, "one"), STRBUF_OK);
    EXPECT_EQ(list->capacity, 1);
    EXPECT_EQ(stringListAddCopy(list, ""), STRBUF_OK);
    EXPECT_EQ(stringListAddCopy(list, "three"), STRBUF_OK);
    EXPECT_EQ(list->count, 3);
    EXPECT_EQ(list->capacity, 4);
    EXPECT_EQ(list->items[1], nullptr);
    // stringListAdd stores the given pointers themselves, so the list now holds the two copies and
    // frees them with the rest. Adding zero items changes nothing.
    char *adopted[] = {strDup("four"), strDup("five")};
    EXPECT_EQ(stringListAdd(list, 2, adopted, 0), STRBUF_OK);
    EXPECT_EQ(list->items[3], adopted[0]);
    EXPECT_EQ(list->count, 5);
    EXPECT_EQ(list->capacity, 8);
    EXPECT_EQ(stringListAdd(list, 0, adopted, 1), STRBUF_OK);
    EXPECT_EQ(stringListAdd(nullptr, 1, adopted, 1), STRBUF_EPARAM);
    EXPECT_EQ(list->count, 5);
    stringListFree(list);
    stringListFree(nullptr);
}

TEST(StringListTest, CollectBetweenMarkers)
{
    StringList *list = nullptr;
    // Every complete start/end pair adds its inner text, and an empty inner text adds a null item.
    // The unclosed "<a>open" adds nothing, and the call returns 0 here.
    EXPECT_EQ(strCollectBetween("x<a>1</a><a></a>y<a>22</a><a>open", "<a>", "</a>", &list), 0);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count, 3);
    EXPECT_STREQ(list->items[0], "1");
    EXPECT_EQ(list->items[1], nullptr);
    EXPECT_STREQ(list->items[2], "22");
    stringListFree(list);

    list = nullptr;
    // When no pair is found, the list stays null rather than being created empty. An end marker
    // before any start does not form a pair.
    EXPECT_EQ(strCollectBetween("</a> then <a>", "<a>", "</a>", &list), 0);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(strCollectBetween("", "<a>", "</a>", &list), 0);
    EXPECT_EQ(list, nullptr);
}

extern "C" int supportHeadersCompileAsC(void);

// The C function includes the support and host headers as C, checks that zeroed records read as
// null and that DocumentRecord is sixteen pointers wide, and returns 1 when all hold.
TEST(Headers, UsableFromC)
{
    EXPECT_EQ(supportHeadersCompileAsC(), 1);
}
