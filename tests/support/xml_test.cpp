// XML unescaping and the library diagnostic log.
#include "support/liblog.h"
#include "support/xml.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(XmlUnescape, ResolvesOnceOnly)
{
    // One pass resolves only the five named references in lower case, so "&amp;lt;" becomes "&lt;"
    // and not "<". Upper-case and numeric references, a bare "&" and a reference without its
    // semicolon stay as written.
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"a&amp;lt;b", "a&lt;b"},
        {"&AMP;&#38;", "&AMP;&#38;"},
        {"x & y", "x & y"},
        {"&am", "&am"},
        {"&lt;&gt;&quot;&apos;&amp;", "<>\"'&"},
        {"&&amp;", "&&"},
        {"tail &quot", "tail &quot"},
    };
    for (const Case &c : cases) {
        char *out = xmlUnescapeCopy(c.in);
        EXPECT_STREQ(out, c.out) << c.in;
        free(out);
    }
    // Empty input gives null rather than an empty copy, and unescaping a null builder is accepted.
    EXPECT_EQ(xmlUnescapeCopy(""), nullptr);
    EXPECT_EQ(xmlUnescapeCopy(nullptr), nullptr);
    xmlUnescape(nullptr);
}

TEST(XmlUnescape, StopsAtTheBuilderLength)
{
    StringBuilder *sb = stringBuilderCreate("a&lt;b&amp;c");
    sb->length = 5; // only "a&lt;" is the builder's text
    xmlUnescape(sb);
    // Only the first five bytes are read. "&lt;" shrinks to "<", so the length drops from 5 to 2
    // and the text is terminated there.
    EXPECT_EQ(sb->length, 2);
    EXPECT_STREQ(sb->data, "a<");
    stringBuilderFree(sb);
}

// Escaping writes each of the five once and undoes exactly with one unescape pass.
TEST(XmlEscape, WritesTheFiveReferencesAndRoundTrips)
{
    // Escaping also turns the "&" of an existing reference into "&amp;", so a single unescape
    // gives back the original. An empty input escapes to "" but unescapes to null, hence the
    // fallback below.
    struct Case {
        const char *text, *escaped;
    } cases[] = {
        {"<script>alert(\"x\")</script>", "&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;"},
        {"Tom & 'Jerry'", "Tom &amp; &apos;Jerry&apos;"},
        {"&amp; stays text", "&amp;amp; stays text"},
        {"", ""},
    };
    for (const Case &c : cases) {
        char *escaped = xmlEscapeCopy(c.text);
        ASSERT_NE(escaped, nullptr);
        EXPECT_STREQ(escaped, c.escaped);
        char *back = xmlUnescapeCopy(escaped);
        EXPECT_STREQ(back != nullptr ? back : "", c.text);
        free(back);
        free(escaped);
    }
    EXPECT_EQ(xmlEscapeCopy(nullptr), nullptr);
}

TEST(LibraryLog, SilentUntilSetThenDeliversLines)
{
    // With no callback and no file the log is disabled and lines are dropped. The callback then
    // gets each formatted line whole, newline included. A file that cannot be opened gives 0.
    libLogSetCallback(nullptr, nullptr);
    libLogSetFile(nullptr);
    EXPECT_EQ(libLogEnabled(), 0);
    libLog("dropped %d\n", 1);
    std::vector<std::string> lines;
    libLogSetCallback([](const char *line, void *ctx) {
        static_cast<std::vector<std::string> *>(ctx)->push_back(line);
    }, &lines);
    libLog("WARNING: %s\n", "kept");
    libLogSetCallback(nullptr, nullptr);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "WARNING: kept\n");
    EXPECT_EQ(libLogSetFile("/nonexistent-dir/x.log"), 0);
}
