/* parse_test.cpp - how configuration text becomes sections, entries and comment blocks, in
 * both parse forms, and how it is written back. */
#include "config_fixture.h"

#include <cstring>

namespace
{

// One line per section, entry and comment: names as written and folded, values, comments.
std::string describe(const ConfigFile *config)
{
    // Builds a plain text image of what the parser kept, so one string comparison covers section
    // order, entry order, both spellings of each name, values and where every comment went.
    std::string out;
    // Appends each comment line as " //" plus its text, so a block of count lines becomes count
    // fragments on the current output line; an empty block adds nothing.
    auto comments = [&out](const CommentBlock &block) {
        for (int i = 0; i < block.count; ++i)
            out += " //" + std::string(block.lines[i]);
    };
    // Walks sections and, inside each, entries in list order, so repeated sections and repeated
    // keys show up in the order the parser kept them.
    for (const ConfigSection *s = config->sections; s; s = s->next) {
        // Each section prints as [written|folded], e.g. "[ Main b ]" gives [Main b|MAIN B], so
        // trimming and upper-casing are both visible.
        out += "[" + std::string(s->nameWritten) + "|" + s->name + "]";
        comments(s->comments);
        out += "\n";
        for (const ConfigEntry *e = s->entries; e; e = e->next) {
            // A null value prints as (absent), which tells an absent value apart from a present
            // empty string; the empty string prints as nothing after =.
            out += "  " + std::string(e->keyWritten) + "|" + e->key + "=" +
                   (e->value ? e->value : "(absent)");
            comments(e->comments);
            out += "\n";
        }
    }
    // Comments left after the last entry belong to the configuration, not to a section; they get a
    // line starting with ~ only when there are any.
    if (config->trailingComments.count) {
        out += "~";
        comments(config->trailingComments);
        out += "\n";
    }
    return out;
}

// what names the rule in a failure message, text is fed to the parser and expected is the output
// of describe for it.
struct ParseCase {
    const char *what;
    const char *text;
    const char *expected;
};

// Every case runs in both parse forms, so each expectation must hold in place and copied alike; no
// entry here has an empty value, the one thing the two forms keep differently. In the comment
// case, trailing blanks are cut (// two), inner leading blanks stay (//  three), and empty or
// blank // lines, "#" and "/ x" are dropped.
const ParseCase kParseCases[] = {
    {"runs of CR and LF are one break", "[A]\r\n\r\n\n\rk=v\r\rj=w\n", "[A|A]\n  k|K=v\n  j|J=w\n"},
    {"lines and names are trimmed, further = stay in the value",
     "  \t[ Main b ]  \r\n\t key \t = \t  v = x  \t\n", "[Main b|MAIN B]\n  key|KEY=v = x\n"},
    {"text after ] is ignored", "[Sec]junk]more\nk=v", "[Sec|SEC]\n  k|K=v\n"},
    {"entries before the first section are ignored", "k=v\n[S]\nj=w", "[S|S]\n  j|J=w\n"},
    {"entry lines start with a letter, digit or one of $%.-&,'_",
     "[S]\n$a=1\n%b=2\n.c=3\n-d=4\n&e=5\n,f=6\n'g=7\n_h=8\n9i=9\n#x=1\n;y=2\n*z=3\n=w\n!a=1\n"
     "(p=1\n\xC3\xA9t\xC3\xA9=1\n",
     "[S|S]\n  $a|$A=1\n  %b|%B=2\n  .c|.C=3\n  -d|-D=4\n  &e|&E=5\n  ,f|,F=6\n  'g|'G=7\n"
     "  _h|_H=8\n  9i|9I=9\n"},
    {"lines without = and unclosed section lines are ignored", "[S]\nplain words\n[open\nk=v",
     "[S|S]\n  k|K=v\n"},
    {"the key ends at the first =", "[S]\nk==v\nurl=a=b&c=d",
     "[S|S]\n  k|K==v\n  url|URL=a=b&c=d\n"},
    {"repeated keys and sections are all kept", "[S]\nk=1\nK=2\n[s]\nk=3",
     "[S|S]\n  k|K=1\n  K|K=2\n[s|S]\n  k|K=3\n"},
    {"an empty section name is a section", "[]\nk=v", "[|]\n  k|K=v\n"},
    {"upper-casing touches ASCII letters only", "[\xC3\xA9t\xC3\xA9 b]\nK\xC3\xA9y=v",
     "[\xC3\xA9t\xC3\xA9 b|\xC3\xA9T\xC3\xA9 B]\n  K\xC3\xA9y|K\xC3\xA9Y=v\n"},
    {"comments go to the next section or entry, the rest trail",
     "//one\n// two  \n[S]\n//  three\n# not a comment\n//\n// \t\n/ x\nk=v\n//end\n",
     "[S|S] //one // two\n  k|K=v //  three\n~ //end\n"},
    {"comments before an ignored entry wait for the section", "//c\nk=v\n[S]", "[S|S] //c\n"},
    {"only comments and blank lines give no sections", "// a\r\n\r\n//b\n\n", "~ // a //b\n"},
};

// Runs every case in each form of kBothForms and prints the options with the case's name, so a
// failure says which form broke.
TEST(ConfigParse, LineRulesInBothForms)
{
    for (int options : kBothForms) {
        for (const auto &c : kParseCases) {
            // A fresh ParsedConfig per case matters because the copying form appends on a further
            // parse, which would mix two cases' sections.
            ParsedConfig parsed(c.text, options);
            EXPECT_EQ(describe(parsed), c.expected) << c.what << " (options " << options << ")";
        }
    }
}

// In place an empty value stays an empty string that stops the Default fallback; the copying form
// stores it as absent, so Default or the caller's default answers.
TEST(ConfigParse, EmptyValueIsPresentInPlaceAndAbsentWhenCopied)
{
    // Shape holds only blanks after =, which the trimming of the line turns into an empty value,
    // so it behaves like Colour.
    const char *text = "[Default]\nColour=blue\n[Task]\nColour=\nShape=  \t\n";
    {
        ParsedConfig inPlace(text);
        EXPECT_EQ(describe(inPlace), "[Default|DEFAULT]\n  Colour|COLOUR=blue\n"
                                     "[Task|TASK]\n  Colour|COLOUR=\n  Shape|SHAPE=\n");
        // The present empty value wins over both Default's blue and the caller's red.
        EXPECT_EQ(readString(inPlace, "Task", "Colour", "red"), "");
        EXPECT_TRUE(inPlace.config->readOnly);
    }
    {
        ParsedConfig copied(text, CONFIG_LOAD_COPY);
        EXPECT_EQ(describe(copied), "[Default|DEFAULT]\n  Colour|COLOUR=blue\n"
                                    "[Task|TASK]\n  Colour|COLOUR=(absent)\n"
                                    "  Shape|SHAPE=(absent)\n");
        // Colour falls back to Default's blue, while Shape has no Default entry, so the caller's
        // round is returned.
        EXPECT_EQ(readString(copied, "Task", "Colour", "red"), "blue");
        EXPECT_EQ(readString(copied, "Task", "Shape", "round"), "round");
        EXPECT_FALSE(copied.config->readOnly);
    }
}

TEST(ConfigParse, CaretMTextWarnsAndIsKept)
{
    LogCapture log;
    // The literal ^M text draws exactly one warning and stays in the value, while the bare CR in j
    // is a line break that leaves "return" as a line without =, which is ignored.
    ParsedConfig parsed("[S]\r\nk=a^Mb\r\nj=carriage\rreturn\n");
    EXPECT_EQ(log.lines, std::vector<std::string>{"WARNING: ^M characters in line\n"});
    EXPECT_EQ(readString(parsed, "S", "k"), "a^Mb");
}

TEST(ConfigParse, ArgumentsAndRepeatedParses)
{
    ConfigFile *config = configCreate(0);
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(configParse(nullptr, "[S]"), CONFIG_BAD_PARAMETER);
    EXPECT_EQ(configParse(config, nullptr), CONFIG_BAD_PARAMETER);
    // An empty text is refused like a null one, and config stays usable for the parse that
    // follows.
    EXPECT_EQ(configParse(config, ""), CONFIG_BAD_PARAMETER);
    EXPECT_EQ(configParse(config, "[S]\nk=1"), CONFIG_OK);
    // The in-place form keeps its buffer; a second text would have nowhere to live.
    EXPECT_EQ(configParse(config, "[T]\nk=2"), CONFIG_READ_ONLY);
    // configRelease takes the pointer by address and sets it to null, which the next check
    // confirms.
    configRelease(&config);
    EXPECT_EQ(config, nullptr);

    // The copying form appends: entries and comments stay with the text they came from.
    ParsedConfig copied("[S]\nk=1\n//tail1", CONFIG_LOAD_COPY);
    // j=lost stands before any section of the new text and is dropped, so a further parse does not
    // continue the previous one's last section [S]; //tail2 joins //tail1 in the trailing block.
    EXPECT_EQ(configParse(copied, "j=lost\n[T]\nk=2\n//tail2"), CONFIG_OK);
    EXPECT_EQ(describe(copied), "[S|S]\n  k|K=1\n[T|T]\n  k|K=2\n~ //tail1 //tail2\n");
}

TEST(ConfigParse, LongLinesAndBinaryTextAreSafe)
{
    std::string longValue(100 * 1024, 'x');
    // A value, a line of [ with no ], and a comment, each of 100 KiB; the bracket line is an
    // ignored unclosed section, so k still gets the long comment.
    std::string text = "[S]\nlong=" + longValue + "\n" + std::string(100 * 1024, '[') + "\n" +
                       "//" + std::string(100 * 1024, 'c') + "\nk=v\n";
    for (int options : kBothForms) {
        ParsedConfig parsed(text, options);
        EXPECT_EQ(readString(parsed, "S", "long"), longValue);
        ConfigEntry *k = configFindEntry(configFindSection(parsed, "S"), "k");
        ASSERT_NE(k, nullptr);
        // Exactly one comment reaches k, so the ignored bracket line between the comment and k
        // neither took that comment nor split it.
        ASSERT_EQ(k->comments.count, 1);
        EXPECT_EQ(strlen(k->comments.lines[0]), 100u * 1024);
    }

    // Every byte value but NUL, in a fixed pseudo-random order, with section and entry
    // fragments mixed in.
    std::string garbage;
    // A fixed seed makes the garbage the same on every run, so a failure can be reproduced.
    unsigned state = 12345;
    for (int i = 0; i < 64 * 1024; ++i) {
        // A multiply-add on an unsigned value, which wraps modulo 2^32 by the language's rules.
        state = state * 1103515245u + 12345u;
        // (state >> 16) % 255 lies in 0..254, and adding one gives 1..255, so no NUL byte can cut
        // the string short.
        char c = static_cast<char>((state >> 16) % 255 + 1);
        garbage += c;
        // At i = 0, 997, 1994 and so on a section header and the start of an entry are inserted,
        // so the parser also builds sections and entries out of the noise.
        if (i % 997 == 0) garbage += "\n[x]\na=";
    }
    for (int options : kBothForms) {
        ParsedConfig parsed(garbage, options);
        char *out = nullptr;
        // Only success and a non-null result are required; nothing in the written garbage is
        // compared.
        EXPECT_EQ(configWrite(parsed, nullptr, &out), CONFIG_OK);
        EXPECT_NE(out, nullptr);
        free(out);
    }
}

TEST(ConfigWrite, WritesCommentsSectionsAndEntriesWithCrLf)
{
    const char *text = "//head\n[Main]\n//about k\nk = 1\nempty=\n[Other]\n// x\nz=2\n[main]\n"
                       "q=3\n//tail\n";
    ParsedConfig copied(text, CONFIG_LOAD_COPY);
    char *out = nullptr;
    ASSERT_EQ(configWrite(copied, nullptr, &out), CONFIG_OK);
    // The writer ends lines with CR LF, drops the blanks around = (k = 1 becomes k=1), puts an
    // empty line after each section's entries and keeps each comment before its section or entry.
    EXPECT_STREQ(out, "//head\r\n[Main]\r\n//about k\r\nk=1\r\nempty=\r\n\r\n"
                      "[Other]\r\n// x\r\nz=2\r\n\r\n[main]\r\nq=3\r\n\r\n//tail\r\n");
    free(out);

    // The name is matched trimmed and in any case, so both [Main] and [main] are written, and
    // //head comes along because it belongs to [Main].
    ASSERT_EQ(configWrite(copied, " MAIN ", &out), CONFIG_OK);
    EXPECT_STREQ(out,
                 "//head\r\n[Main]\r\n//about k\r\nk=1\r\nempty=\r\n\r\n[main]\r\nq=3\r\n\r\n");
    free(out);

    // A name that matches nothing still succeeds, with an empty string the caller must free.
    ASSERT_EQ(configWrite(copied, "Nowhere", &out), CONFIG_OK);
    EXPECT_STREQ(out, "");
    free(out);

    // The in-place form writes the same text back.
    ParsedConfig inPlace(text);
    // empty= comes out the same in place, where the value is an empty string, as in the copy,
    // where it is absent.
    ASSERT_EQ(configWrite(inPlace, nullptr, &out), CONFIG_OK);
    EXPECT_STREQ(out, "//head\r\n[Main]\r\n//about k\r\nk=1\r\nempty=\r\n\r\n"
                      "[Other]\r\n// x\r\nz=2\r\n\r\n[main]\r\nq=3\r\n\r\n//tail\r\n");
    free(out);

    // out still holds the pointer freed just before; on a bad parameter configWrite must set it to
    // null.
    EXPECT_EQ(configWrite(nullptr, nullptr, &out), CONFIG_BAD_PARAMETER);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(configWrite(copied, nullptr, nullptr), CONFIG_BAD_PARAMETER);
}

// Codes 0 to -6 each have their own text; -7 and 1 fall outside and give Unknown error.
TEST(ConfigErrors, TextPerCode)
{
    const std::pair<int, const char *> cases[] = {
        {0, "Success"},
        {-1, "Error: Bad parameter"},
        {-2, "Error: Out of memory"},
        {-3, "Error: File not found"},
        {-4, "Error: Read only"},
        {-5, "Error: Section exists"},
        {-6, "Error: Key exists"},
        {-7, "Unknown error"},
        {1, "Unknown error"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(configErrorText(c.first), c.second) << c.first;
}

} // namespace
