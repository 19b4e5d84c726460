/* tree_records.cpp - an answer read record by record: the tree holds the answer's text and
 * where each record lies in it instead of the records' nodes, which take several times the
 * text's size; each record is built when it is read and released after. */
#include "query/query.h"
#include "query/query_list.h"

#include <expat.h>

#include <climits>
#include <cstdlib>
#include <cstring>

namespace
{

// A text the parse of a whole answer would not read; the records' one, else the copy kept.
const char *keptText(const QueryObject *tree)
{
    if (tree->records) return tree->records->text;
    const QueryParam *data = queryListFind(tree->options, QUERY_OPT_DATA);
    return data ? data->value : nullptr;
}

} // namespace

QueryRecords *queryRecordsCreate(QueryTreePool *pool, int charsetId, const char *parserEncoding)
{
    auto *records = static_cast<QueryRecords *>(std::calloc(1, sizeof(QueryRecords)));
    if (!records) return nullptr;
    records->charsetId = charsetId;
    records->parserEncoding = parserEncoding;
    records->pool = pool;
    if (pool) queryTreePoolRetain(pool);
    return records;
}

int32_t queryRecordsAdd(QueryRecords *records, size_t offset, size_t length)
{
    if (offset > UINT_MAX || length > UINT_MAX) return QUERY_OUT_OF_MEMORY;
    if (records->count == records->capacity) {
        size_t capacity = records->capacity ? 2 * records->capacity : 1024;
        if (capacity > SIZE_MAX / (2 * sizeof(unsigned))) return QUERY_OUT_OF_MEMORY;
        void *grown = std::realloc(records->places, capacity * 2 * sizeof(unsigned));
        if (!grown) return QUERY_OUT_OF_MEMORY;
        records->places = static_cast<unsigned *>(grown);
        records->capacity = capacity;
    }
    records->places[2 * records->count] = static_cast<unsigned>(offset);
    records->places[2 * records->count + 1] = static_cast<unsigned>(length);
    ++records->count;
    return QUERY_OK;
}

void queryRecordsFree(QueryRecords **records)
{
    if (!records || !*records) return;
    std::free((*records)->text);
    std::free((*records)->places);
    if ((*records)->parser) XML_ParserFree(static_cast<XML_Parser>((*records)->parser));
    queryTreePoolRelease((*records)->pool);
    std::free(*records);
    *records = nullptr;
}

int32_t queryRecordCount(const QueryObject *tree)
{
    if (!tree || !tree->records) return -1;
    return tree->records->count > INT32_MAX ? INT32_MAX
                                            : static_cast<int32_t>(tree->records->count);
}

int32_t queryRecordOpen(const QueryObject *tree, int32_t index, QueryObject **record)
{
    if (!tree || !tree->records || !record || *record || index < 0 ||
        static_cast<size_t>(index) >= tree->records->count)
        return QUERY_BAD_PARAMETER;
    int32_t result = QUERY_OK;
    *record = queryBuildRecord(tree->records, static_cast<size_t>(index), &result);
    return result;
}

const char *queryAnswerText(const QueryObject *tree)
{
    return tree ? keptText(tree) : nullptr;
}
