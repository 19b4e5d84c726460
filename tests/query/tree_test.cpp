/* tree_test.cpp - answers parsed into trees: the server's own answer shapes, trimming and the
 * sanitising retries, the unparsable-answer tree, text handling, searches that stay inside a
 * record, and answers nested far deeper than any call stack. */
#include "query/query.h"
#include "query_test_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace querytest;

namespace
{

// Wraps a fragment in an XML declaration that names UTF-8 and in a quilresponse root, so each case
// parses as a whole answer; the root's own children are then the fragment's elements.
std::string wrap(const std::string &body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><quilresponse>" + body + "</quilresponse>";
}

// Lists only the direct children, in order, by following the first child and then each next
// sibling; grandchildren are not included, so a comparison checks one level's exact order and
// count.
std::vector<std::string> childNames(const QueryObject *node)
{
    std::vector<std::string> names;
    for (QueryObject *c = queryFirstChild(node); c; c = queryNextSibling(c))
        names.push_back(nodeName(c));
    return names;
}

// Renders the attribute list as "name=value;" pairs in list order; an empty result means the node
// kept no attributes at all.
std::string attributes(const QueryObject *node)
{
    std::string out;
    for (const QueryParam *p = node->attributes; p; p = p->next)
        out += std::string(p->name) + "=" + p->value + ";";
    return out;
}

} // namespace

// Parses the success fixture, checks the root's shape and its three top-level children, then walks
// the hits one sibling at a time and compares every field of each against the table.
TEST(ResponseTree, SuccessAnswerGivesHitsWithTheirValues)
{
    std::string text = readFixture("answer_success.xml");
    ASSERT_FALSE(text.empty());
    int32_t result = -100;
    Tree tree = parse(text, &result);
    ASSERT_EQ(result, QUERY_OK);
    QueryObject *root = tree.get();
    EXPECT_EQ(nodeName(root), "quilresponse");
    EXPECT_EQ(root->parent, nullptr);
    EXPECT_EQ(root->nextSibling, nullptr);
    EXPECT_EQ(attributes(root), "") << "namespace declarations are not kept";
    EXPECT_EQ(childNames(root), (std::vector<std::string>{"action", "response", "responsedata"}));
    // The lookup starts at the root but finds numhits below it, so valueOf searches the whole
    // subtree and not only the direct children.
    EXPECT_EQ(valueOf(root, "quil:numhits"), "3");

    // One row per expected hit; "<error -4>" is the text valueOf gives when a lookup fails, which
    // is how the missing TRAINING of the second record shows up.
    struct Hit {
        const char *username, *email, *name, *training, *weight, *links;
    } expected[] = {
        {"ann", "ann@example.org", "Energy prices", "oil gas pipeline", "87.50", "OIL,GAS"},
        {"bob", "bob@example.org", "Markets & Trade", "<error -4>", "61.25", "MARKETS"},
        {"cy", "cy@example.org", "Shipping", "tanker freight", "50.00", "SHIPPING"},
    };
    // The search name is upper case while the stored name is lower case, so the search ignores
    // case; later hits are reached by sibling links, not by searching again.
    QueryObject *hit = queryFindNode(root, "QUIL:HIT");
    for (const Hit &e : expected) {
        ASSERT_NE(hit, nullptr);
        EXPECT_EQ(nodeName(hit), "quil:hit");
        EXPECT_EQ(valueOf(hit, "USERNAME"), e.username);
        EXPECT_EQ(valueOf(hit, "emailaddress"), e.email);
        EXPECT_EQ(valueOf(hit, "NAME"), e.name);
        // The second record has no TRAINING: the third record's must not be reported.
        EXPECT_EQ(valueOf(hit, "TRAINING"), e.training);
        EXPECT_EQ(valueOf(hit, "quil:weight"), e.weight);
        EXPECT_EQ(valueOf(hit, "quil:links"), e.links);
        // Moving by sibling assumes the hits are consecutive children of one parent; the null
        // check after the loop proves there are exactly three.
        hit = queryNextSibling(hit);
    }
    EXPECT_EQ(hit, nullptr);
}

TEST(ResponseTree, RootKeepsTheTrimmedAnswerText)
{
    std::string text = readFixture("answer_success.xml");
    // The fixture must start with two newlines and end with a carriage return, otherwise this test
    // would not exercise the trimming at all.
    ASSERT_EQ(text.substr(0, 2), "\n\n");
    ASSERT_EQ(text.back(), '\r');
    Tree tree = parse(text);
    ASSERT_TRUE(tree);
    // Drops two bytes at each end: for a 100-byte fixture the kept text is bytes 2 to 97, 96
    // bytes; the next check confirms that no more than two trailing bytes needed removing.
    std::string trimmed = text.substr(2, text.size() - 4);
    ASSERT_EQ(trimmed.back(), '>');
    EXPECT_EQ(option(tree.get(), QUERY_OPT_DATA), trimmed);
    // Only the root carries the answer text; the first child has no such option, so its lookup
    // yields the failure text.
    EXPECT_EQ(option(queryFirstChild(tree.get()), QUERY_OPT_DATA), "<error -4>");
}

TEST(ResponseTree, ParseTrimsTheCallersTextInPlace)
{
    // A writable array, not a literal, because parsing trims the caller's own buffer; it has a
    // space and a tab in front and a carriage return and line feed behind.
    char text[] = " \t<a>x</a>\r\n";
    QueryObject *tree = nullptr;
    ASSERT_EQ(queryParseAnswer(&tree, text), QUERY_OK);
    // After the call the buffer itself ends at the closing '>', so a caller must not expect its
    // text unchanged.
    EXPECT_STREQ(text, "<a>x</a>");
    queryObjectFree(&tree);
}

TEST(ResponseTree, SanitisingRetriesReplaceBadBytesBySpaces)
{
    struct Case {
        std::string answer;
        std::string value;
    } cases[] = {
        // a control byte: the second attempt
        {wrap("<v>a\x01z</v>"), "a z"},
        // bytes that are not UTF-8 in an answer declared UTF-8: the third attempt
        {wrap("<v>caf\xe9 \xff\xfex</v>"), "caf    x"},
        // both at once: the third attempt keeps the second's replacements
        {wrap("<v>\x02\xc3(</v>"), "("},
    };
    for (const Case &c : cases) {
        int32_t result = -100;
        Tree tree = parse(c.answer, &result);
        ASSERT_EQ(result, QUERY_OK);
        EXPECT_EQ(valueOf(tree.get(), "v"), c.value);
        // The root's stored answer text is the sanitised text, so neither the control byte nor the
        // non-UTF-8 byte survives in it.
        std::string data = option(tree.get(), QUERY_OPT_DATA);
        EXPECT_EQ(data.find('\x01'), std::string::npos);
        EXPECT_EQ(data.find('\xe9'), std::string::npos);
    }
}

// Every case below must come back as QUERY_XML_ERROR together with the same fixed error tree, and
// with the trimmed, sanitised answer kept as the root's data.
TEST(ResponseTree, UnparsableAnswersGiveTheErrorTree)
{
    struct Case {
        std::string answer, data;
    } cases[] = {
        {"<?xml version=\"1.0\"?><quilresponse><response>SUCCESS</response></quilresponse>",
         "<?xml version=\"1.0\"?><quilresponse><response>SUCCESS</response></quilresponse>"},
        {"<?xml version=\"1.0\" encoding=\"no-such-set\"?><a/>",
         "<?xml version=\"1.0\" encoding=\"no-such-set\"?><a/>"},
        {"<?xml version=\"1.0\" encoding=UTF-8?><a/>",
         "<?xml version=\"1.0\" encoding=UTF-8?><a/>"},
        {"\n<html><body>502 Bad\x01 Gateway\xff</body>", "<html><body>502 Bad  Gateway </body>"},
        {"Service Unavailable", "Service Unavailable"},
        {"   \r\n ", ""},
    };
    for (const Case &c : cases) {
        const std::string &answer = c.answer;
        int32_t result = -100;
        Tree tree = parse(answer, &result);
        ASSERT_EQ(result, QUERY_XML_ERROR) << answer;
        ASSERT_TRUE(tree);
        QueryObject *root = tree.get();
        EXPECT_EQ(root->kind, QUERY_DATA);
        EXPECT_EQ(nodeName(root), "<error -4>") << "the error tree's root has no name";
        EXPECT_EQ(childNames(root), std::vector<std::string>{"error"});
        QueryObject *error = queryFirstChild(root);
        EXPECT_EQ(error->parent, root);
        // The error node has no text of its own; its four children, in this fixed order, carry the
        // id, the short and long texts and the code.
        EXPECT_EQ(valueOf(error, "error"), "<none>");
        EXPECT_EQ(childNames(error), (std::vector<std::string>{"errorid", "errorstring",
                                                               "errordescription", "errorcode"}));
        EXPECT_EQ(valueOf(root, "errorid"), "UNPARSABLE XML");
        EXPECT_EQ(valueOf(root, "errorstring"), "UNPARSABLE XML");
        EXPECT_EQ(valueOf(root, "errordescription"), "Error: XML response is unparsable");
        EXPECT_EQ(valueOf(root, "errorcode"), "ERROR");
        // Nothing from the answer itself is kept as nodes, so even a response element it contained
        // cannot be found.
        EXPECT_EQ(queryFindNode(root, "response"), nullptr);
        EXPECT_EQ(option(root, QUERY_OPT_DATA), c.data);
    }
}

TEST(ResponseTree, ParseRefusesBadArgumentsWithoutTouchingTheVariable)
{
    char text[] = "<a/>";
    char empty[] = "";
    QueryObject *tree = nullptr;
    // Each refused call must return QUERY_BAD_PARAMETER before it writes anything, which the null
    // check on the variable confirms.
    EXPECT_EQ(queryParseAnswer(nullptr, text), QUERY_BAD_PARAMETER);
    EXPECT_EQ(queryParseAnswer(&tree, nullptr), QUERY_BAD_PARAMETER);
    EXPECT_EQ(queryParseAnswer(&tree, empty), QUERY_BAD_PARAMETER);
    EXPECT_EQ(tree, nullptr);
    ASSERT_EQ(queryParseAnswer(&tree, text), QUERY_OK);
    QueryObject *held = tree;
    char again[] = "<b/>";
    // A variable that already holds a tree is refused, so an earlier tree is never overwritten and
    // lost; it stays exactly as it was.
    EXPECT_EQ(queryParseAnswer(&tree, again), QUERY_BAD_PARAMETER);
    EXPECT_EQ(tree, held);
    queryObjectFree(&tree);
    // Building a tree from a null or empty text gives no tree at all, unlike parsing, which gives
    // the error tree.
    EXPECT_EQ(queryBuildTree(nullptr), nullptr);
    EXPECT_EQ(queryBuildTree(""), nullptr);
}

TEST(ResponseTree, ElementTextsAndAttributes)
{
    Tree tree = parse(wrap("<blank>  \r\n\t </blank><none/><empty></empty>"
                           "<padded>\n  two words \n</padded>"
                           "<twice>&amp;lt;b&amp;gt; &amp;amp;</twice>"
                           "<mixed>lead<inner>x</inner>tail</mixed>"
                           "<e id=\"7\" empty=\"\" quil:kind=\"a&amp;amp;b\" xmlns=\"urn:d\""
                           " xmlns:q=\"urn:q\">v</e>"));
    ASSERT_TRUE(tree);
    QueryObject *root = tree.get();
    EXPECT_EQ(valueOf(root, "blank"), "");
    EXPECT_EQ(valueOf(root, "none"), "<none>");
    EXPECT_EQ(valueOf(root, "empty"), "<none>");
    EXPECT_EQ(valueOf(root, "padded"), "two words");
    // The text is decoded twice: the parser turns "&amp;lt;b&amp;gt; &amp;amp;" into "&lt;b&gt;
    // &amp;", and a second pass turns that into "<b> &".
    EXPECT_EQ(valueOf(root, "twice"), "<b> &");
    // Mixed content gives the element no value, although the child inside it is still found by the
    // depth-first lookup on the next line.
    EXPECT_EQ(valueOf(root, "mixed"), "<none>");
    EXPECT_EQ(valueOf(root, "inner"), "x");
    QueryObject *e = queryFindNode(root, "e");
    ASSERT_NE(e, nullptr);
    // The empty attribute and the prefixed namespace declaration are dropped, while the default
    // xmlns is kept; quil:kind is decoded twice, from "a&amp;amp;b" to "a&b"; document order is
    // preserved.
    EXPECT_EQ(attributes(e), "id=7;quil:kind=a&b;xmlns=urn:d;");
    EXPECT_EQ(valueOf(e, "e"), "v");
}

TEST(ResponseTree, UndeclaredAndOtherwiseSpelledUtf8)
{
    // No declaration, "utf8", and a single-quoted "Utf_8" with spaces around '=' must all be
    // accepted as UTF-8, so the two-byte é passes through unchanged.
    const char *answers[] = {
        "<quilresponse><NAME>caf\xc3\xa9</NAME></quilresponse>",
        "<?xml version=\"1.0\" encoding=\"utf8\"?><quilresponse><NAME>caf\xc3\xa9</NAME>"
        "</quilresponse>",
        "<?xml version='1.0' encoding = 'Utf_8' ?><quilresponse><NAME>caf\xc3\xa9</NAME>"
        "</quilresponse>",
    };
    for (const char *answer : answers) {
        int32_t result = -100;
        Tree tree = parse(answer, &result);
        ASSERT_EQ(result, QUERY_OK) << answer;
        EXPECT_EQ(valueOf(tree.get(), "NAME"), "caf\xc3\xa9") << answer;
    }
}

TEST(ResponseTree, SearchesCompareTrimmedNamesWithoutCase)
{
    Tree tree = parse(readFixture("answer_success.xml"));
    ASSERT_TRUE(tree);
    QueryObject *root = tree.get();
    QueryObject *hit = queryFindNode(root, "quil:hit");
    ASSERT_NE(hit, nullptr);
    // Surrounding blanks are trimmed and case is ignored, so this spelling finds the very same
    // node pointer.
    EXPECT_EQ(queryFindNode(root, "  Quil:Hit\t"), hit);
    EXPECT_EQ(queryFindNode(root, "quil:nothing"), nullptr);
    // Empty or null names, and null start nodes, all give null rather than failing.
    EXPECT_EQ(queryFindNode(root, ""), nullptr);
    EXPECT_EQ(queryFindNode(root, nullptr), nullptr);
    EXPECT_EQ(queryFindNode(nullptr, "quil:hit"), nullptr);
    EXPECT_EQ(queryFindBelow(nullptr, "x"), nullptr);
    EXPECT_EQ(queryNextSibling(nullptr), nullptr);
    EXPECT_EQ(queryFirstChild(nullptr), nullptr);

    // From a record, the depth-first search goes on into the following records, the search
    // below it does not; neither climbs out of the level it started on.
    QueryObject *second = queryNextSibling(hit);
    QueryObject *third = queryNextSibling(second);
    QueryObject *training = queryFindNode(second, "TRAINING");
    ASSERT_NE(training, nullptr);
    // The TRAINING found from the second record sits three levels below the third record, proving
    // the depth-first search moves on through later siblings.
    EXPECT_EQ(training->parent->parent->parent, third);
    EXPECT_EQ(queryFindBelow(second, "TRAINING"), nullptr);
    EXPECT_EQ(queryFindNode(queryFirstChild(second), "TRAINING"), nullptr);
    EXPECT_EQ(queryFindNode(queryFirstChild(third), "quil:numhits"), nullptr);
    // The search below a node includes the node itself, so a hit finds itself by its own name.
    EXPECT_EQ(queryFindBelow(hit, "quil:hit"), hit);
}

TEST(ResponseTree, NodeValueArguments)
{
    Tree tree = parse(readFixture("answer_success.xml"));
    ASSERT_TRUE(tree);
    // A non-null dummy pointer that is never dereferenced, used only to show that no failing call
    // writes to the output.
    char *value = reinterpret_cast<char *>(1);
    EXPECT_EQ(queryGetNodeValue(nullptr, "USERNAME", &value), QUERY_BAD_PARAMETER);
    EXPECT_EQ(queryGetNodeValue(tree.get(), nullptr, &value), QUERY_BAD_PARAMETER);
    EXPECT_EQ(queryGetNodeValue(tree.get(), "", &value), QUERY_BAD_PARAMETER);
    EXPECT_EQ(queryGetNodeValue(tree.get(), "USERNAME", nullptr), QUERY_BAD_PARAMETER);
    // A name that is not found is reported as QUERY_NOT_FOUND and, like the refusals, leaves the
    // output untouched.
    EXPECT_EQ(queryGetNodeValue(tree.get(), "missing", &value), QUERY_NOT_FOUND);
    EXPECT_EQ(value, reinterpret_cast<char *>(1));
}

TEST(ResponseTree, AddChildAndAddErrorChecks)
{
    QueryObject *node = nullptr, *command = nullptr;
    ASSERT_EQ(queryObjectCreate(QUERY_DATA, &node), QUERY_OK);
    ASSERT_EQ(queryObjectCreate(QUERY_COMMAND, &command), QUERY_OK);
    EXPECT_EQ(queryAddChild(nullptr, node), QUERY_BAD_PARAMETER);
    EXPECT_EQ(queryAddChild(node, nullptr), QUERY_BAD_PARAMETER);
    // An error can only be added to a data object; a command object, a null object, an empty short
    // text or a null code are all refused.
    EXPECT_EQ(queryAddError(command, "a", "b", "c", "d"), QUERY_BAD_PARAMETER);
    EXPECT_EQ(queryAddError(nullptr, "a", "b", "c", "d"), QUERY_BAD_PARAMETER);
    EXPECT_EQ(queryAddError(node, "a", "", "c", "d"), QUERY_BAD_PARAMETER);
    EXPECT_EQ(queryAddError(node, "a", "b", "c", nullptr), QUERY_BAD_PARAMETER);
    // None of the refused calls attached anything.
    EXPECT_EQ(node->firstChild, nullptr);

    QueryObject *existing = nullptr;
    ASSERT_EQ(queryObjectCreate(QUERY_DATA, &existing), QUERY_OK);
    querySetString(existing, QUERY_NODE_NAME, "existing");
    ASSERT_EQ(queryAddChild(node, existing), QUERY_OK);
    ASSERT_EQ(queryAddError(node, "id7", "short", "long text", "ERRORMEMORY"), QUERY_OK);
    // The error node is put in front of the child that already existed, while lastChild still
    // points to the earlier child.
    EXPECT_EQ(childNames(node), (std::vector<std::string>{"error", "existing"}));
    EXPECT_EQ(node->lastChild, existing);
    EXPECT_EQ(valueOf(node, "errorcode"), "ERRORMEMORY");
    queryObjectFree(&node);
    queryObjectFree(&command);
}

TEST(ResponseTree, HundredThousandLevelsParseSearchAndFree)
{
    const int depth = 100000;
    std::string text;
    // Each level needs 7 bytes ("<n>" plus "</n>"); reserving 8 per level plus 64 for the leaf
    // part, 800064 bytes here, avoids regrowing the text.
    text.reserve(depth * 8 + 64);
    for (int i = 0; i < depth; ++i)
        text += "<n>";
    text += "<leaf>deep</leaf><other/>";
    for (int i = 0; i < depth; ++i)
        text += "</n>";

    int32_t result = -100;
    Tree tree = parse(text, &result);
    ASSERT_EQ(result, QUERY_OK);
    EXPECT_EQ(valueOf(tree.get(), "leaf"), "deep");
    EXPECT_EQ(queryFindNode(tree.get(), "absent"), nullptr);
    QueryObject *leaf = queryFindNode(tree.get(), "leaf");
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(nodeName(queryNextSibling(leaf)), "other");

    // The same nesting left open is refused, and the half-built tree released.
    std::string broken = text.substr(0, text.size() - 4);
    tree = parse(broken, &result);
    EXPECT_EQ(result, QUERY_XML_ERROR);
    // Even a failure this deep still gives the complete error tree, not a null result.
    EXPECT_EQ(valueOf(tree.get(), "errorid"), "UNPARSABLE XML");
}

TEST(ResponseTree, EntityAmplificationIsRefused)
{
    // Each entity below refers to the one before it ten times, so a9 would expand to a0 repeated
    // 10^9 times; the parse must fail rather than build that text.
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><!DOCTYPE r [<!ENTITY a0 "
                       "\"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\">";
    for (int i = 1; i < 10; ++i) {
        text += "<!ENTITY a" + std::to_string(i) + " \"";
        for (int j = 0; j < 10; ++j)
            text += "&a" + std::to_string(i - 1) + ";";
        text += "\">";
    }
    text += "]><r>&a9;</r>";
    int32_t result = -100;
    Tree tree = parse(text, &result);
    EXPECT_EQ(result, QUERY_XML_ERROR);
    // The result is the error tree, so the r element does not appear anywhere in it.
    EXPECT_EQ(queryFindNode(tree.get(), "r"), nullptr);
}

// Parsed nodes are ordinary objects: their entries can be replaced and added to, and the tree
// still releases cleanly (the sanitizer run checks the release).
TEST(ResponseTree, ParsedNodesTakeNewEntries)
{
    Tree tree = parse(readFixture("answer_success.xml"));
    ASSERT_TRUE(tree);
    QueryObject *hit = queryFindNode(tree.get(), "quil:hit");
    QueryObject *user = queryFindBelow(hit, "USERNAME");
    // Renames the node twice; only the last name counts, and the old name USERNAME is no longer
    // found.
    ASSERT_EQ(querySetString(user, QUERY_NODE_NAME, "LOGIN"), QUERY_OK);
    ASSERT_EQ(querySetString(user, QUERY_NODE_VALUE, "ann.b"), QUERY_OK);
    ASSERT_EQ(querySetString(user, "extra", "1"), QUERY_OK);
    ASSERT_EQ(querySetString(user, QUERY_NODE_NAME, "LOGIN2"), QUERY_OK);
    EXPECT_EQ(valueOf(hit, "USERNAME"), "<error -4>");
    // The lower-case lookup still finds "LOGIN2", because searches ignore case.
    EXPECT_EQ(valueOf(hit, "login2"), "ann.b");
    EXPECT_EQ(option(user, "extra"), "1");
    // The root's stored answer text can be replaced like any other entry.
    ASSERT_EQ(querySetString(tree.get(), QUERY_OPT_DATA, "replaced"), QUERY_OK);
    EXPECT_EQ(option(tree.get(), QUERY_OPT_DATA), "replaced");
}

// An answer's nodes share the answer's blocks, yet each part of the tree keeps its own life:
// a freed subtree goes at once, a subtree taken out of the answer outlives it, and objects of
// their own hung into the tree are freed with it (the sanitizer run checks every release).
TEST(ResponseTree, PartsOfAnAnswerAreFreedOnTheirOwn)
{
    // Takes the root out of the holder, so this test owns it and must free it explicitly with
    // queryObjectFree.
    QueryObject *root = parse(readFixture("answer_success.xml")).release();
    ASSERT_NE(root, nullptr);
    QueryObject *first = queryFindNode(root, "quil:hit");
    ASSERT_NE(first, nullptr);
    QueryObject *data = first->parent;
    QueryObject *second = first->nextSibling;
    ASSERT_NE(second, nullptr);

    // Take the second hit out of the answer, keep it, and free the first hit and its followers.
    first->nextSibling = second->nextSibling;
    if (data->lastChild == second) data->lastChild = first;
    second->nextSibling = nullptr;
    second->parent = nullptr;
    // Cuts third off from first before freeing it, so the later free of the root no longer reaches
    // it.
    QueryObject *third = first->nextSibling;
    first->nextSibling = nullptr;
    ASSERT_EQ(queryObjectFree(&third), QUERY_OK);

    QueryObject *own = nullptr;
    ASSERT_EQ(queryObjectCreate(QUERY_DATA, &own), QUERY_OK);
    ASSERT_EQ(querySetString(own, QUERY_NODE_NAME, "note"), QUERY_OK);
    // Adds an object of the test's own to the first hit, plus an attribute, both of which must go
    // away when the root is freed.
    ASSERT_EQ(queryAddChild(first, own), QUERY_OK);
    EXPECT_EQ(querySetAttribute(first, "seen", "yes"), QUERY_OK);

    ASSERT_EQ(queryObjectFree(&root), QUERY_OK);
    EXPECT_EQ(root, nullptr);
    // The detached hit still answers lookups after its answer has been freed, and it can still
    // take a new value and then be freed on its own.
    EXPECT_EQ(valueOf(second, "USERNAME"), "bob") << "the kept hit outlives its answer";
    EXPECT_EQ(querySetString(second, QUERY_NODE_VALUE, "kept"), QUERY_OK);
    EXPECT_EQ(queryObjectFree(&second), QUERY_OK);
}

// Answers built one after the other from one pool give the same trees as from the heap, and a
// tree (or a hit taken out of it) outlives the pool's holder.
TEST(ResponseTree, PooledAnswersReuseBlocksAndOutliveTheirHolder)
{
    QueryTreePool *pool = queryTreePoolCreate();
    ASSERT_NE(pool, nullptr);
    std::string hits;
    // 3000 small hits make an answer much larger than the fixture, so each round switches between
    // a small tree and a large one within the same pool.
    for (int i = 0; i < 3000; i++)
        hits += "<quil:hit><USERNAME>user" + std::to_string(i) + "</USERNAME></quil:hit>";
    const std::string large = wrap("<responsedata>" + hits + "</responsedata>");
    for (int round = 0; round < 3; round++) {
        for (const std::string &text : {readFixture("answer_success.xml"), large}) {
            // Parses a copy, because parsing trims the caller's buffer in place and the original
            // is still needed for the comparison.
            std::string copy = text;
            QueryObject *tree = nullptr;
            ASSERT_EQ(queryParseAnswerIn(pool, &tree, copy.data()), QUERY_OK);
            QueryObject *hit = queryFindNode(tree, "quil:hit");
            ASSERT_NE(hit, nullptr);
            // The answer text is compared by content, which tells which of the two answers this
            // pass parsed.
            EXPECT_EQ(valueOf(hit, "USERNAME"), text == large ? "user0" : "ann");
            queryObjectFree(&tree);
        }
    }
    std::string copy = large;
    QueryObject *tree = nullptr;
    ASSERT_EQ(queryParseAnswerIn(pool, &tree, copy.data()), QUERY_OK);
    // The last child of responsedata is the 3000th hit, whose user name ends in 2999.
    QueryObject *last = queryFindNode(tree, "responsedata")->lastChild;
    // Freeing the pool nulls the caller's pointer, yet the tree parsed from it can still be read
    // and freed afterwards.
    queryTreePoolFree(&pool);
    EXPECT_EQ(pool, nullptr);
    EXPECT_EQ(valueOf(last, "USERNAME"), "user2999");
    queryObjectFree(&tree);
    // Freeing through a pointer that is already null, or with no pointer at all, is accepted.
    queryTreePoolFree(&pool);
    queryTreePoolFree(nullptr);
}

#if defined(__SANITIZE_ADDRESS__)
// A released node stays in its answer's blocks until the answer goes, so only the poisoning
// of released nodes lets the sanitizer still catch a use after release.
TEST(ResponseTreeDeathTest, ANodeUsedAfterItsReleaseIsReported)
{
    Tree tree = parse(readFixture("answer_success.xml"));
    QueryObject *hit = queryFindNode(tree.get(), "quil:hit");
    ASSERT_NE(hit, nullptr);
    QueryObject *last = hit;
    // Stops at the second-to-last hit, which requires at least two hits to exist.
    while (last->nextSibling->nextSibling)
        last = last->nextSibling;
    // Keeps a copy of the pointer, because the free nulls the variable it is given.
    QueryObject *gone = last->nextSibling;
    QueryObject *released = gone;
    last->nextSibling = nullptr;
    // Makes the one-before-last hit the end of the list, so the released node is no longer
    // reachable from the tree.
    last->parent->lastChild = last;
    ASSERT_EQ(queryObjectFree(&released), QUERY_OK);
    EXPECT_DEATH(
        { std::printf("%d\n", static_cast<int>(*static_cast<volatile int32_t *>(&gone->kind))); },
        "use-after-poison");
}
#endif
