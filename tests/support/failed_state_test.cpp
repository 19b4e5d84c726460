// The failed state of the growable texts and the string list: each operation runs with its
// first, second, third ... allocation failing until a run needs no failure. A failure is always
// reported, later appends respect it, and no partial text is ever handed out as whole.
#include "alloc_seam.h"
#include "support/strbuf.h"
#include "support/strops.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace
{
using Outcome = std::optional<std::string>; // nothing: the operation reported its failure

// A 300-character text that appears in every expected result below.
const std::string kLong(300, 'q');
// USERNAME occurs twice, so a complete fill has to replace both occurrences.
const char kTemplate[] = "Dear USERNAME, your USERNAME alert";

// The test's own copies are not the code under test: they take memory with the seam paused.
Outcome copied(const char *text, size_t length)
{
    allocseam::Pause pause;
    return std::string(text, length);
}

Outcome builderAppends()
{
    StringBuilder *sb = stringBuilderCreate("");
    if (sb == nullptr) return std::nullopt;
    int failed = stringBuilderAppend(sb, kLong.c_str());
    // The piece "|\0|" is appended by length, so its zero byte becomes part of the text; the
    // failures are ORed so any failed append is remembered.
    failed |= stringBuilderAppendBytes(sb, "|\0|", 3);
    failed |= stringBuilderAppendFormat(sb, "%s=%d", kLong.c_str(), 7);
    // once failed, a builder takes nothing more, however small
    if (failed != 0) {
        EXPECT_EQ(stringBuilderAppend(sb, "x"), STRBUF_OUT_OF_MEMORY);
    }
    EXPECT_EQ(stringBuilderFailed(sb), (int)(failed != 0));
    // The length is taken before detaching, because the text holds a zero byte and strlen would
    // stop there.
    int length = sb->length;
    char *text = stringBuilderDetach(sb);
    // A null detach is the reported failure; past this point none of the appends may have failed.
    if (text == nullptr) return std::nullopt;
    EXPECT_EQ(failed, 0);
    Outcome out = copied(text, (size_t)length);
    free(text);
    return out;
}

Outcome formatted()
{
    char *text = formatString("%s-%d", kLong.c_str(), 42);
    if (text == nullptr) return std::nullopt;
    Outcome out = copied(text, strlen(text));
    free(text);
    return out;
}

Outcome heapAppends()
{
    char *text = nullptr;
    for (const char *piece : {"Subject: ", kLong.c_str(), "\r\n", "body"}) {
        if (strAppend(&text, piece) != STRBUF_OK) {
            EXPECT_EQ(text, nullptr) << "a failed append leaves nothing to send";
            return std::nullopt;
        }
    }
    Outcome out = copied(text, strlen(text));
    free(text);
    return out;
}

Outcome placeholders()
{
    char *text = strDup(kTemplate);
    if (text == nullptr) return std::nullopt;
    if (strReplaceAllExact(&text, "USERNAME", kLong.c_str()) != STRBUF_OK) {
        EXPECT_STREQ(text, kTemplate) << "a failed fill leaves the template, never its tail";
        free(text);
        return std::nullopt;
    }
    Outcome out = copied(text, strlen(text));
    free(text);
    return out;
}

// Joins the entries with ';' and prints a null entry as "-"; the expected results show that adding
// "" stores a null entry.
std::string listText(const StringList *list)
{
    allocseam::Pause pause;
    std::string all;
    for (int i = 0; i < list->count; i++)
        all += (list->items[i] ? list->items[i] : "-") + std::string(";");
    return all;
}

Outcome listAdds()
{
    char *adopted = strDup("five");
    StringList *list = adopted != nullptr ? stringListCreate(0) : nullptr;
    if (list == nullptr) {
        free(adopted);
        return std::nullopt;
    }
    int failed = 0;
    for (const char *text : {"one", "", "three", "four"})
        failed = failed ? failed : stringListAddCopy(list, text);
    if (failed == 0) failed = stringListAdd(list, 1, &adopted, 0);
    if (failed != 0) {
        free(adopted); // a refused add adopts nothing
        int count = list->count;
        EXPECT_EQ(stringListAddCopy(list, "late"), STRBUF_OUT_OF_MEMORY);
        EXPECT_EQ(list->count, count) << "a failed list takes no later entry";
        EXPECT_EQ(list->failed, 1);
        stringListFree(list);
        return std::nullopt;
    }
    Outcome out = listText(list);
    stringListFree(list);
    return out;
}

Outcome collected()
{
    StringList *list = nullptr;
    // An empty pair of markers gives a null entry, and the "x" outside any markers is skipped,
    // which yields "1;-;22;".
    if (strCollectBetween("<a>1</a><a></a>x<a>22</a>", "<a>", "</a>", &list) != STRBUF_OK) {
        EXPECT_EQ(list, nullptr);
        return std::nullopt;
    }
    Outcome out = listText(list);
    stringListFree(list);
    return out;
}
Outcome split()
{
    int count = 0;
    char **fields = nullptr;
    // The quoted "b,c" stays a single field and the empty field is kept as "", which yields
    // "a;b,c;;d;".
    if (!csvSplit("a,\"b,c\",,d", &count, &fields)) {
        EXPECT_EQ(fields, nullptr);
        return std::nullopt;
    }
    allocseam::Pause pause;
    std::string all;
    for (int i = 0; i < count; i++)
        all += std::string(fields[i]) + ";";
    strArrayFree(&count, &fields);
    return all;
}
} // namespace

TEST(FailedState, EveryFailedAllocationIsReportedAndNothingPartialComesOut)
{
    const std::string format = kLong + "=7";
    const struct Case {
        const char *name;
        std::function<Outcome()> run;
        std::string whole;
    } cases[] = {
        {"builder appends", builderAppends, kLong + std::string("|\0|", 3) + format},
        {"formatting", formatted, kLong + "-42"},
        {"heap string appends", heapAppends, "Subject: " + kLong + "\r\nbody"},
        {"placeholder fill", placeholders, "Dear " + kLong + ", your " + kLong + " alert"},
        {"string list adds", listAdds, "one;-;three;four;five;"},
        {"collect between markers", collected, "1;-;22;"},
        {"comma list split", split, "a;b,c;;d;"},
    };
    for (const Case &c : cases) {
        // Run n makes the n-th allocation fail; the loop ends with the first run in which no
        // failure was injected, meaning every allocation has been tried, and stops anyway at 100.
        for (long failAt = 1;; failAt++) {
            SCOPED_TRACE(std::string(c.name) + ", allocation " + std::to_string(failAt));
            allocseam::arm(failAt);
            Outcome outcome = c.run();
            bool injected = allocseam::disarm();
            // An outcome must be missing exactly when a failure was injected; whenever one is
            // present, it must be the whole text.
            EXPECT_EQ(outcome.has_value(), !injected) << "a failure went unreported";
            if (outcome) {
                EXPECT_EQ(*outcome, c.whole);
            }
            if (!injected) break;
            ASSERT_LT(failAt, 100);
        }
    }
}
