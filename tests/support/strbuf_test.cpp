// Growable strings: the builder's growth rule, formatting and placeholder substitution.
#include "support/strbuf.h"
#include "support/strings.h"

#include <gtest/gtest.h>

#include <string>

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
    stringBuilderAppendBytes(sb, "zzz", -4);
    EXPECT_EQ(sb->length, 18);
    char *text = stringBuilderDetach(sb);
    free(text);
}

TEST(Builder, AppendBytesGrowsOnlyWhenItMustAndEmptyAppendAllocates)
{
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
    EXPECT_EQ(stringBuilderDetach(nullptr), nullptr);
    EXPECT_EQ(stringBuilderDetach(stringBuilderCreate(nullptr)), nullptr);
}

TEST(Builder, SizedCreation)
{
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
    EXPECT_EQ(formatString(nullptr), nullptr);
}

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
