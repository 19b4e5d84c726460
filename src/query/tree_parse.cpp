/* tree_parse.cpp - turns an answer text into a tree: trimming, the two sanitising retries for
 * answers that do not parse, and the error tree that stands in for an unreadable answer. */
#include "query/query.h"
#include "query/query_list.h"
#include "support/strops.h"

#include <cstdlib>

namespace
{

void blankControlBytes(char *text)
{
    for (unsigned char *p = reinterpret_cast<unsigned char *>(text); *p; ++p)
        if (*p < 32 && *p != '\t' && *p != '\n' && *p != '\r') *p = ' ';
}

void blankHighBytes(char *text)
{
    for (unsigned char *p = reinterpret_cast<unsigned char *>(text); *p; ++p)
        if (*p > 127) *p = ' ';
}

// The tree of the answer, retried with control bytes and then bytes above 127 blanked in
// place when it does not parse; null when none of the three parses.
template <typename Build> QueryObject *buildSanitising(char *answer, Build build)
{
    QueryObject *root = build(answer);
    if (!root) {
        blankControlBytes(answer);
        root = build(answer);
    }
    if (!root) {
        blankHighBytes(answer);
        root = build(answer);
    }
    return root;
}

} // namespace

int32_t queryParseAnswer(QueryObject **tree, char *answer)
{
    return queryParseAnswerIn(nullptr, tree, answer);
}

int32_t queryParseAnswerIn(QueryTreePool *pool, QueryObject **tree, char *answer)
{
    if (!tree || *tree || !answer || !*answer) return QUERY_BAD_PARAMETER;
    strTrim(answer);
    QueryObject *root =
        buildSanitising(answer, [pool](const char *text) { return queryBuildTreeIn(pool, text); });
    int32_t result = QUERY_OK;
    if (!root) {
        result = QUERY_XML_ERROR;
        if (queryObjectCreate(QUERY_DATA, &root) != QUERY_OK) return QUERY_OUT_OF_MEMORY;
        if (queryAddError(root, "UNPARSABLE XML", "UNPARSABLE XML",
                          "Error: XML response is unparsable", "ERROR") != QUERY_OK) {
            queryObjectFree(&root);
            return QUERY_OUT_OF_MEMORY;
        }
    }
    // The copy of the text is where a reader finds the answer's character set; a tree
    // without it would pass values off in the wrong set.
    if (querySetString(root, QUERY_OPT_DATA, answer) != QUERY_OK) {
        queryObjectFree(&root);
        return QUERY_OUT_OF_MEMORY;
    }
    *tree = root;
    return result;
}

int32_t queryParseAnswerRecords(QueryTreePool *pool, QueryObject **tree, char *answer)
{
    if (!tree || *tree || !answer || !*answer) {
        std::free(answer);
        return QUERY_BAD_PARAMETER;
    }
    strTrim(answer);
    int charsetId = 0;
    const char *parserEncoding = nullptr;
    QueryRecords *records = queryRecordsFit(answer, &charsetId, &parserEncoding)
                                ? queryRecordsCreate(pool, charsetId, parserEncoding)
                                : nullptr;
    QueryObject *root = records
                            ? buildSanitising(answer,
                                              [pool, records](const char *text) {
                                                  return queryBuildTreeRecords(pool, text, records);
                                              })
                            : nullptr;
    if (!root) {
        // the whole parse gives the same verdict, or the unparsable-answer tree
        queryRecordsFree(&records);
        int32_t result = queryParseAnswerIn(pool, tree, answer);
        std::free(answer);
        return result;
    }
    records->text = answer;
    root->records = records;
    *tree = root;
    return QUERY_OK;
}
