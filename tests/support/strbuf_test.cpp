// Growable strings: the builder's growth rule, formatting and placeholder substitution.
#include "support/strbuf.h"
#include "support/strops.h"

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>
#include <vector>

// A new builder made from empty text starts at capacity 20. After the 15-byte append, the expected
// 90 equals 2 × (20 + 15) + 20. That is the same form as the 2 × (20 + 1) + 20 checked in the next
// test. The 19-byte comparison also reads the terminator, so it proves the embedded NUL from the
// 3-byte append is kept and the text is still terminated.
TEST(Builder, GrowthRuleGivesTheDocumentedCapacities)
{
    StringBuilder *sb = stringBuilderCreate("");
    ASSERT_NE(sb, nullptr);
    EXPECT_EQ(sb->capacity, 20);
    EXPECT_EQ(sb->length, 0);
    stringBuilderAppend(sb, "123456789012345");
    EXPECT_EQ(sb->capacity, 90);
    EXPECT_STREQ(sb->data, "123456789012345");
    stringBuilderAppendBytes(sb, "a\0b", 3);
    EXPECT_EQ(sb->length, 18);
    EXPECT_EQ(std::string(sb->data, 19), std::string("123456789012345a\0b\0", 19));
    stringBuilderAppendBytes(sb, "zzz", 0);
    // A zero or negative byte count appends nothing, so the length stays at 18.
    stringBuilderAppendBytes(sb, "zzz", -4);
    EXPECT_EQ(sb->length, 18);
    char *text = stringBuilderDetach(sb);
    free(text);
}

TEST(Builder, AppendBytesGrowsOnlyWhenItMustAndEmptyAppendAllocates)
{
    // Made from null, the builder has no storage yet. A zero-byte append leaves it that way, while
    // appending an empty string allocates the first 20 bytes.
    StringBuilder *sb = stringBuilderCreate(nullptr);
    ASSERT_NE(sb, nullptr);
    EXPECT_EQ(sb->data, nullptr);
    stringBuilderAppendBytes(sb, "x", 0);
    EXPECT_EQ(sb->data, nullptr);
    stringBuilderAppend(sb, "");
    EXPECT_EQ(sb->capacity, 20);
    stringBuilderAppendBytes(sb, "0123456789012345678", 19); // 0 + 19 + 1 > 20 is false
    EXPECT_EQ(sb->capacity, 20);
    stringBuilderAppendBytes(sb, "x", 1); // 19 + 1 + 1 > 20
    EXPECT_EQ(sb->capacity, 2 * (20 + 1) + 20);
    stringBuilderFree(sb);
    stringBuilderFree(nullptr);
    // Freeing and detaching accept null. Detaching a builder that never allocated gives null
    // rather than an empty string.
    EXPECT_EQ(stringBuilderDetach(nullptr), nullptr);
    EXPECT_EQ(stringBuilderDetach(stringBuilderCreate(nullptr)), nullptr);
}

TEST(Builder, SizedCreation)
{
    // A sized builder needs a capacity above zero. With null text it still holds an empty,
    // terminated string at the requested capacity.
    EXPECT_EQ(stringBuilderCreateSized(0, "x"), nullptr);
    StringBuilder *sb = stringBuilderCreateSized(5, nullptr);
    ASSERT_NE(sb, nullptr);
    EXPECT_EQ(sb->capacity, 5);
    EXPECT_EQ(sb->length, 0);
    EXPECT_STREQ(sb->data, "");
    stringBuilderFree(sb);
}

TEST(Builder, FormattingNeverTruncates)
{
    // The 300-byte argument is far past the starting capacity, so the formatted result must grow
    // the builder rather than be cut. The expected length counts the 1-byte prefix, the 300 bytes
    // and "|42".
    std::string longText(300, 'q');
    StringBuilder *sb = stringBuilderCreate("<");
    stringBuilderAppendFormat(sb, "%s|%d", longText.c_str(), 42);
    EXPECT_EQ(std::string(sb->data), "<" + longText + "|42");
    EXPECT_EQ(sb->length, 1 + 300 + 3);
    stringBuilderFree(sb);

    char *text = formatString("%s=%05d", "n", 7);
    EXPECT_STREQ(text, "n=00007");
    free(text);
    char *big = formatString("%s%s", longText.c_str(), longText.c_str());
    EXPECT_EQ(strlen(big), 600u);
    free(big);
    // formatString returns a heap string the caller frees with free, and a null format gives null.
    EXPECT_EQ(formatString(nullptr), nullptr);
}

namespace
{
// Each step names one builder call that run makes. count is the byte count for Bytes and the extra
// room for Reserve, and text feeds Text, Bytes and Format.
enum class Op { Text, Bytes, Format, Reserve };
struct Step {
    Op op;
    const char *text;
    int count;
};

// Returns the called function's result code so the last step's code can be compared. Any op not
// matched above is treated as a Reserve.
int run(StringBuilder *sb, const Step &step)
{
    switch (step.op) {
    case Op::Text:
        return stringBuilderAppend(sb, step.text);
    case Op::Bytes:
        return stringBuilderAppendBytes(sb, step.text, step.count);
    case Op::Format:
        return stringBuilderAppendFormat(sb, "%s", step.text);
    default:
        return stringBuilderReserve(sb, step.count);
    }
}
} // namespace

// An owner's maximum: growth up to it succeeds and keeps the storage within it, growth past
// it fails the builder for good with its own result, and no partial text comes out.
TEST(BuilderMaximum, GrowthStopsAtTheOwnersMaximum)
{
    // Each case starts a fresh builder with its maximum and runs the steps in order. whole is the
    // text expected from detaching, or none when the builder must end failed. Worked limits: 5 + 5
    // = 10 fits a maximum of 10 while 5 + 6 = 11 does not. After "123", reserving 7 more reaches
    // 10, but 8 reaches 11.
    const struct Case {
        const char *name;
        int maximum;
        std::vector<Step> steps;
        int last; // the result of the last step
        std::optional<std::string> whole;
    } cases[] = {
        {"appends up to it",
         10,
         {{Op::Text, "12345", 0}, {Op::Bytes, "67890", 5}},
         STRBUF_OK,
         "1234567890"},
        {"one byte past it",
         10,
         {{Op::Text, "12345", 0}, {Op::Bytes, "678901", 6}},
         STRBUF_ELIMIT,
         std::nullopt},
        {"one text longer than it",
         10,
         {{Op::Text, "12345678901", 0}},
         STRBUF_ELIMIT,
         std::nullopt},
        {"formatting past it",
         10,
         {{Op::Format, "123456", 0}, {Op::Format, "78901", 0}},
         STRBUF_ELIMIT,
         std::nullopt},
        {"room reserved up to it",
         10,
         {{Op::Text, "123", 0}, {Op::Reserve, nullptr, 7}},
         STRBUF_OK,
         "123"},
        {"room reserved past it",
         10,
         {{Op::Text, "123", 0}, {Op::Reserve, nullptr, 8}},
         STRBUF_ELIMIT,
         std::nullopt},
        {"a failed builder takes not even an empty text",
         10,
         {{Op::Bytes, "12345678901", 11}, {Op::Text, "", 0}},
         STRBUF_ELIMIT,
         std::nullopt},
        {"many one-byte appends up to it", 1000, std::vector<Step>(1000, Step{Op::Text, "x", 0}),
         STRBUF_OK, std::string(1000, 'x')},
        {"many one-byte appends past it", 1000, std::vector<Step>(1001, Step{Op::Bytes, "x", 1}),
         STRBUF_ELIMIT, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StringBuilder *sb = stringBuilderCreate(nullptr);
        ASSERT_NE(sb, nullptr);
        ASSERT_EQ(stringBuilderSetMaximum(sb, c.maximum), STRBUF_OK);
        int result = STRBUF_OK;
        for (const Step &step : c.steps) {
            result = run(sb, step);
            // The storage check allows up to 11 bytes above the maximum. The resize to maximum +
            // 12 in the next test is refused.
            EXPECT_LE(sb->capacity, c.maximum + 11) << "the storage passed the maximum";
            EXPECT_LE(sb->length, c.maximum);
        }
        EXPECT_EQ(result, c.last);
        // Failure is sticky: once any step passes the maximum, the result stays STRBUF_ELIMIT even
        // for later steps that would fit. The failed-builder case checks this with an empty
        // append.
        EXPECT_EQ(stringBuilderResult(sb), c.whole ? STRBUF_OK : STRBUF_ELIMIT);
        int length = sb->length;
        // Detaching a failed builder gives null, so no partial text comes out. The length is read
        // first because sb is not used after detaching.
        char *text = stringBuilderDetach(sb);
        EXPECT_EQ(text != nullptr, c.whole.has_value());
        if (text != nullptr && c.whole) {
            EXPECT_EQ(std::string(text, (size_t)length), *c.whole);
        }
        free(text);
    }
}

TEST(BuilderMaximum, SettingItAndSizesNoAllocationCanHold)
{
    // A maximum must be positive, at least the current text length (5 here, so 4 is refused) and
    // below INT_MAX. Each refusal leaves maximum at 0, and none of them changes the builder's
    // result.
    EXPECT_EQ(stringBuilderSetMaximum(nullptr, 10), STRBUF_EPARAM);
    EXPECT_EQ(stringBuilderResult(nullptr), STRBUF_EPARAM);
    StringBuilder *sb = stringBuilderCreate("12345");
    ASSERT_NE(sb, nullptr);
    EXPECT_EQ(stringBuilderSetMaximum(sb, 0), STRBUF_EPARAM);
    EXPECT_EQ(stringBuilderSetMaximum(sb, 4), STRBUF_EPARAM) << "below the text it holds";
    EXPECT_EQ(stringBuilderSetMaximum(sb, INT_MAX), STRBUF_EPARAM);
    EXPECT_EQ(sb->maximum, 0);
    EXPECT_EQ(stringBuilderReserve(sb, -1), STRBUF_EPARAM);
    EXPECT_EQ(stringBuilderResult(sb), STRBUF_OK) << "a refused argument fails nothing";

    // without a maximum the int length is the bound: checked before anything is allocated
    char *data = sb->data;
    int capacity = sb->capacity;
    // With length 5, reserving INT_MAX − 5 more brings the sum to INT_MAX. The call is refused as
    // out of memory, and the data pointer and capacity are left exactly as they were.
    EXPECT_EQ(stringBuilderReserve(sb, INT_MAX - 5), STRBUF_OUT_OF_MEMORY);
    EXPECT_EQ(sb->data, data);
    EXPECT_EQ(sb->capacity, capacity);
    EXPECT_EQ(stringBuilderResult(sb), STRBUF_OUT_OF_MEMORY);
    // A second failure code is accepted but not recorded, and zero is rejected as a failure code.
    EXPECT_EQ(stringBuilderSetFailed(sb, STRBUF_ELIMIT), STRBUF_OK);
    EXPECT_EQ(stringBuilderResult(sb), STRBUF_OUT_OF_MEMORY) << "the first failure is the one kept";
    EXPECT_EQ(stringBuilderSetFailed(sb, 0), STRBUF_EPARAM);
    stringBuilderFree(sb);

    sb = stringBuilderCreate("abc");
    ASSERT_EQ(stringBuilderSetMaximum(sb, 5), STRBUF_OK);
    // With maximum 5, resizing to 17 passes the storage that maximum allows. The builder fails, so
    // detaching it gives null.
    EXPECT_EQ(stringBuilderResize(sb, 5 + 12), STRBUF_ELIMIT);
    EXPECT_EQ(stringBuilderDetach(sb), nullptr);
}

// Matching runs left to right over the original text and never rescans replacements. "aaa" with
// "aa" becomes "ba" because the match uses two bytes. "AAB" becomes "AAAB" instead of looping on
// the inserted "AB". An empty word matches nothing, and caseSensitive 0 lets "username" match
// "USERNAME".
TEST(Placeholders, ReplaceAllCases)
{
    struct Case {
        const char *text, *word, *replacement;
        int caseSensitive;
        const char *out;
    } cases[] = {
        {"Dear USERNAME, USERNAME", "USERNAME", "Ann", 1, "Dear Ann, Ann"},
        {"Dear USERNAME", "username", "Ann", 1, "Dear USERNAME"},
        {"Dear USERNAME", "username", "Ann", 0, "Dear Ann"},
        {"AAB", "AB", "AAB", 1, "AAAB"},
        {"aaa", "aa", "b", 1, "ba"},
        {"xNAMEy", "NAME", "", 1, "xy"},
        {"TITLE TITLE", "TITLE", "TITLE TITLE", 1, "TITLE TITLE TITLE TITLE"},
        {"keep", "", "z", 1, "keep"},
    };
    for (const Case &c : cases) {
        char *text = strDup(c.text);
        EXPECT_EQ(strReplaceAll(&text, c.word, c.replacement, c.caseSensitive), STRBUF_OK);
        EXPECT_STREQ(text, c.out) << c.text << " / " << c.word;
        free(text);
    }
}

TEST(Placeholders, NullReplacementAndUnmatchedWordLeaveTheBlockAlone)
{
    // When nothing is replaced, the caller's pointer must stay the very same block. Null for
    // either the pointer or the text it points to is accepted and returns STRBUF_OK.
    char *text = strDup("Hello USERNAME");
    char *before = text;
    EXPECT_EQ(strReplaceAllExact(&text, "USERNAME", nullptr), STRBUF_OK);
    EXPECT_EQ(text, before);
    EXPECT_EQ(strReplaceAllExact(&text, "ABSENT", "x"), STRBUF_OK);
    EXPECT_EQ(text, before);
    EXPECT_EQ(strReplaceAllExact(nullptr, "A", "B"), STRBUF_OK);
    free(text);
    char *none = nullptr;
    EXPECT_EQ(strReplaceAllExact(&none, "A", "B"), STRBUF_OK);
    EXPECT_EQ(none, nullptr);
}

TEST(Placeholders, AppendToHeapString)
{
    // strAppend starts a new string when the target is null and treats a null suffix as nothing to
    // add. Only a null target pointer itself is an error.
    char *text = nullptr;
    EXPECT_EQ(strAppend(&text, "abc"), STRBUF_OK);
    EXPECT_STREQ(text, "abc");
    EXPECT_EQ(strAppend(&text, nullptr), STRBUF_OK);
    EXPECT_STREQ(text, "abc");
    EXPECT_EQ(strAppend(&text, "def"), STRBUF_OK);
    EXPECT_STREQ(text, "abcdef");
    EXPECT_EQ(strAppend(nullptr, "x"), STRBUF_EPARAM);
    free(text);
}
