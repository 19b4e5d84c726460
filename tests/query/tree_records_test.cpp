/* tree_records_test.cpp - answers read record by record: each record built on its own equals
 * the record of the whole parse, the rest of the tree is the whole parse without its records,
 * and the answers that cannot be read so are read whole. */
#include "query/query.h"
#include "query_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace querytest;

namespace
{

// A node and its subtree as text: name, attributes, value, children in brackets.
std::string dump(const QueryObject *node)
{
    // The dump lists the name, then the attributes in chain order, then the value. It leaves out
    // all other options, such as the answer text kept on the root, which the tests compare on
    // their own.
    std::string out = nodeName(node);
    for (const QueryParam *p = node->attributes; p; p = p->next)
        out += std::string(" ") + p->name + "=" + p->value;
    for (const QueryParam *p = node->options; p; p = p->next)
        if (std::strcmp(p->name, QUERY_NODE_VALUE) == 0) out += std::string(" '") + p->value + "'";
    out += "[";
    // Each child dump ends with ";", so sibling boundaries and empty subtrees stay visible in the
    // text.
    for (QueryObject *c = queryFirstChild(node); c; c = queryNextSibling(c))
        out += dump(c) + ";";
    return out + "]";
}

// The whole parse, cut in two: the tree without the records, and each record.
struct Parts {
    std::string rest;
    std::vector<std::string> records;
};

Parts wholeParts(const std::string &answer)
{
    Tree tree = parse(answer);
    Parts parts;
    // Records are the first quil:hit found and every sibling after it, whatever its name. Elements
    // outside that parent are not records.
    QueryObject *first = queryFindNode(tree.get(), "quil:hit");
    QueryObject *parent = first ? first->parent : nullptr;
    for (QueryObject *record = first; record; record = queryNextSibling(record))
        parts.records.push_back(dump(record));
    // the records cut off their parent: what the tree read record by record holds
    if (parent) {
        QueryObject *before = nullptr;
        // Finds the child just before the first record, or null when the records start the
        // parent's list.
        for (QueryObject *c = queryFirstChild(parent); c != first; c = queryNextSibling(c))
            before = c;
        QueryObject *kept = parent->lastChild;
        // Cuts the parent's child list at that point so the dump shows the tree as
        // record-by-record reading leaves it.
        parent->lastChild = before;
        if (before) before->nextSibling = nullptr;
        else parent->firstChild = nullptr;
        parts.rest = dump(tree.get());
        // joined again, so that the tree is freed whole
        if (before) before->nextSibling = first;
        else parent->firstChild = first;
        // Restores the links and lastChild so TreeDeleter frees the whole tree, records included.
        parent->lastChild = kept;
    } else {
        parts.rest = dump(tree.get());
    }
    return parts;
}

Tree parseRecords(const std::string &answer, int32_t *result)
{
    QueryObject *tree = nullptr;
    *result = queryParseAnswerRecords(nullptr, &tree, strdup(answer.c_str()));
    return Tree(tree);
}

} // namespace

TEST(AnswerRecords, EachRecordBuiltAloneEqualsTheWholeParse)
{
    const std::string hit = "<quil:hit><USERNAME> ann </USERNAME><NAME>Markets &amp; Trade"
                            "</NAME><quil:links a=\"x&gt;y\">OIL</quil:links></quil:hit>";
    struct Case {
        const char *what;
        std::string answer;
        size_t records;
    } cases[] = {
        {"hits with entities, attributes and trimmed values, an empty one in capitals",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><quilresponse><response>SUCCESS</response>"
         "<responsedata><quil:numhits>3</quil:numhits>" +
             hit + "\n<QUIL:HIT id=\"2\"/>\n" + hit + "</responsedata></quilresponse>",
         3},
        {"any element after the first hit is a record; elements after their parent are not",
         "<quilresponse><responsedata>text<quil:hit><A>1</A></quil:hit><other><B>2</B></other>"
         "<quil:hit/></responsedata><after>3</after></quilresponse>",
         3},
        {"hits one level further down, after other elements",
         "<quilresponse><responsedata><x>0</x><group><quil:hit><A>1</A></quil:hit>"
         "<quil:hit><A>2</A><quil:hit><A>3</A></quil:hit></quil:hit></group><y/>"
         "</responsedata></quilresponse>",
         2},
        {"an answer in ISO-8859-1",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r><quil:hit><NAME>Caf\xe9</NAME>"
         "</quil:hit><quil:hit><NAME>Na\xefve</NAME></quil:hit></r>",
         2},
        {"a control byte blanked before the answer parses",
         "<r><quil:hit><NAME>a\x01z</NAME></quil:hit></r>", 1},
        {"no hit at all", "<r><response>SUCCESS</response></r>", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The whole parse is the reference for both the rest of the tree and each record.
        Parts whole = wholeParts(c.answer);
        int32_t result = -100;
        Tree tree = parseRecords(c.answer, &result);
        ASSERT_EQ(result, QUERY_OK);
        EXPECT_EQ(dump(tree.get()), whole.rest);
        // The record count must match both the case's expected number and the records cut from the
        // whole parse.
        ASSERT_EQ(queryRecordCount(tree.get()), (int32_t)c.records);
        ASSERT_EQ(whole.records.size(), c.records);
        for (size_t i = 0; i < c.records; ++i) {
            QueryObject *record = nullptr;
            // Each record opened by index is a separate tree, so the test frees it itself.
            ASSERT_EQ(queryRecordOpen(tree.get(), (int32_t)i, &record), QUERY_OK);
            EXPECT_EQ(dump(record), whole.records[i]) << "record " << i;
            queryObjectFree(&record);
        }
        QueryObject *past = nullptr;
        // An index equal to the count is refused and leaves the output null.
        EXPECT_EQ(queryRecordOpen(tree.get(), (int32_t)c.records, &past), QUERY_BAD_PARAMETER);
        EXPECT_EQ(past, nullptr);
        // the text kept is the one parsed (a blanked byte stays blanked)
        std::string trimmed = option(parse(c.answer).get(), QUERY_OPT_DATA);
        EXPECT_EQ(queryAnswerText(tree.get()), trimmed);
    }
}

TEST(AnswerRecords, AnswersThatCannotBeReadSoAreReadWhole)
{
    struct Case {
        const char *what;
        std::string answer;
        int32_t result;
    } cases[] = {
        {"a set the parse converts",
         "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?><r><quil:hit><A>1</A></quil:hit></r>",
         QUERY_OK},
        {"a document type declaration",
         "<!DOCTYPE r [<!ENTITY w \"word\">]><r><quil:hit><A>&w;</A></quil:hit></r>", QUERY_OK},
        {"no XML", "not an answer", QUERY_XML_ERROR},
    };
    // In each case, record reading falls back to a whole parse: the same result code, a record
    // count of -1, the same dump and the same kept text.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int32_t wholeResult = -100;
        Tree whole = parse(c.answer, &wholeResult);
        int32_t result = -100;
        Tree tree = parseRecords(c.answer, &result);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(wholeResult, c.result);
        EXPECT_EQ(queryRecordCount(tree.get()), -1);
        EXPECT_EQ(dump(tree.get()), dump(whole.get()));
        EXPECT_EQ(queryAnswerText(tree.get()), option(whole.get(), QUERY_OPT_DATA));
    }
    QueryObject *tree = nullptr;
    // A null answer or an empty answer is refused and leaves the tree null. A null tree gives a
    // count of -1 and a null answer text.
    EXPECT_EQ(queryParseAnswerRecords(nullptr, &tree, nullptr), QUERY_BAD_PARAMETER);
    EXPECT_EQ(queryParseAnswerRecords(nullptr, &tree, strdup("")), QUERY_BAD_PARAMETER);
    EXPECT_EQ(tree, nullptr);
    EXPECT_EQ(queryRecordCount(nullptr), -1);
    EXPECT_EQ(queryAnswerText(nullptr), nullptr);
}
