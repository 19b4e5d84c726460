/* tree_charsets_test.cpp - answers declaring a character set other than UTF-8: parsed from their
 * UTF-8 form, with every value handed back in the answer's own set and the answer text kept as
 * received. */
#include "query/query.h"
#include "query_test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

using namespace querytest;

namespace
{

// Conversion unpacks its table files into the current directory; each test gets a directory
// of its own so that test programs running side by side never read each other's half-written
// tables.
class ResponseTreeCharsets : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        previous_ = std::filesystem::current_path();
        char pattern[] = "/tmp/alert-tree-charsets-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory_ = pattern;
        std::filesystem::current_path(directory_);
    }
    void TearDown() override
    {
        std::filesystem::current_path(previous_);
        std::error_code ignored;
        if (!directory_.empty()) std::filesystem::remove_all(directory_, ignored);
    }

  private:
    std::filesystem::path previous_;
    std::filesystem::path directory_;
};

} // namespace

TEST_F(ResponseTreeCharsets, ValuesStayInTheDeclaredSet)
{
    struct Case {
        const char *fixture;
        const char *username;
        const char *name;
    } cases[] = {
        {"answer_windows1252.xml", "zo\xeb", "\x93Prices\x94 in \x80 at the caf\xe9"},
        {"answer_shiftjis.xml", "\x82\xbd\x82\xc8\x82\xa9", "\x93\x8c\x8b\x9e"},
        {"answer_latin1.xml",
         "ren\xe9"
         "e",
         "caf\xe9"},
    };
    for (const Case &c : cases) {
        std::string text = readFixture(c.fixture);
        ASSERT_FALSE(text.empty()) << c.fixture;
        int32_t result = -100;
        Tree tree = parse(text, &result);
        ASSERT_EQ(result, QUERY_OK) << c.fixture;
        QueryObject *hit = queryFindNode(tree.get(), "quil:hit");
        ASSERT_NE(hit, nullptr) << c.fixture;
        EXPECT_EQ(valueOf(hit, "USERNAME"), c.username) << c.fixture;
        EXPECT_EQ(valueOf(hit, "quil:weight").size(), 5u) << c.fixture;
        EXPECT_EQ(valueOf(hit, "NAME"), c.name) << c.fixture;
        EXPECT_EQ(valueOf(tree.get(), "response"), "SUCCESS") << c.fixture;
        EXPECT_EQ(queryIsSuccess(tree.get()), 1) << c.fixture;
        // The root keeps the answer as received, declaration included, not the parsing copy.
        text.pop_back(); // the trailing line feed is trimmed
        EXPECT_EQ(option(tree.get(), QUERY_OPT_DATA), text) << c.fixture;
    }
}

TEST_F(ResponseTreeCharsets, ConvertedNamesAttributesAndReferences)
{
    // windows-1252 element and attribute texts, and a text escaped twice.
    Tree tree = parse("<?xml version=\"1.0\" encoding=\"windows-1252\"?>"
                      "<quilresponse><caf\xe9 note=\"\x80 5\">&amp;lt;\xe9&amp;gt;</caf\xe9>"
                      "</quilresponse>");
    ASSERT_TRUE(tree);
    QueryObject *node = queryFindNode(tree.get(), "caf\xe9");
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(valueOf(node, "caf\xe9"), "<\xe9>");
    char *note = nullptr;
    ASSERT_EQ(queryGetAttribute(node, "note", &note), QUERY_OK);
    EXPECT_STREQ(note, "\x80 5");
    std::free(note);
}

TEST_F(ResponseTreeCharsets, OtherSpellingOfLatin1Parses)
{
    int32_t result = -100;
    Tree tree =
        parse("<?xml version=\"1.0\" encoding=\"iso_8859_1\"?><a><v>caf\xe9</v></a>", &result);
    ASSERT_EQ(result, QUERY_OK);
    EXPECT_EQ(valueOf(tree.get(), "v"), "caf\xe9");
}

TEST_F(ResponseTreeCharsets, AliasDeclarationParses)
{
    // "GB2312" names GBK, a name the parser does not know: it must be told that what it reads
    // is UTF-8.
    int32_t result = -100;
    Tree tree =
        parse("<?xml version=\"1.0\" encoding=\"GB2312\"?><a><v>\xc4\xe3\xba\xc3</v></a>", &result);
    ASSERT_EQ(result, QUERY_OK);
    EXPECT_EQ(valueOf(tree.get(), "v"), "\xc4\xe3\xba\xc3");
}

// The UTF-8 form of an answer ends at its first NUL, as one text would: a byte that a supplied
// table maps to nothing after the document element is not what fails the parse (which would
// blank the answer's other high bytes on the retry).
TEST_F(ResponseTreeCharsets, UnitZeroEndsTheConvertedAnswer)
{
    std::ifstream in(std::string(ALERT_SOURCE_DIR) + "/data/TB_arabic_mac_ucs2.txt");
    std::ofstream out("TB_arabic_mac_ucs2.txt");
    for (std::string line; std::getline(in, line);)
        out << (line.rfind("0xaa-", 0) == 0 ? "0xaa-0x0" : line) << "\n";
    out.close();
    int32_t result = -100;
    Tree tree = parse("<?xml version=\"1.0\" encoding=\"x-mac-arabic\"?><a><v>\xc1</v></a>\xaa<b/>",
                      &result);
    ASSERT_EQ(result, QUERY_OK);
    EXPECT_EQ(valueOf(tree.get(), "v"), "\xc1");
}
