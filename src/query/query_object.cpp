/* query_object.cpp - creation and release of query objects; release walks a whole answer
 * tree and the following siblings without recursion, so any nesting depth is safe. */
#include "query/query.h"
#include "query/query_list.h"

#include <cstdlib>

// The answer cache lives in its own module; a connection can only hold a cache when that
// module is linked, so a weak reference is enough to release one.
extern "C" int responseCacheFree(QueryObject *connection) __attribute__((weak));

namespace
{

// A node from queryNodeCreate carries its name entry inside its own block, right after the
// node; that entry stays first in the list because entries are never removed. Every other
// object is allocated one byte longer, so no separately allocated entry can start there.
QueryParam *embeddedName(QueryObject *object)
{
    return reinterpret_cast<QueryParam *>(object + 1);
}

void releaseOne(QueryObject *object)
{
    QueryParam *embedded = embeddedName(object);
    if (object->options == embedded) {
        object->options = embedded->next;
        if (!queryParamValueInline(embedded)) std::free(embedded->value);
    }
    queryListFree(&object->options);
    queryListFree(&object->attributes);
    std::free(object->proxyHost);
    std::free(object->proxyUser);
    std::free(object->proxyPassword);
    if (object->cache && !object->cacheShared && responseCacheFree) responseCacheFree(object);
    std::free(object);
}

} // namespace

int32_t queryObjectCreate(int32_t kind, QueryObject **object)
{
    if (!object) return QUERY_BAD_PARAMETER;
    auto *created = static_cast<QueryObject *>(std::calloc(1, sizeof(QueryObject) + 1));
    if (!created) return QUERY_BAD_PARAMETER;
    created->kind = kind;
    *object = created;
    return QUERY_OK;
}

QueryObject *queryNodeCreate(const char *name, size_t length)
{
    size_t extra = sizeof(QueryParam) + sizeof(QUERY_NODE_NAME) + length + 1;
    if (length > SIZE_MAX - sizeof(QueryObject) - extra) return nullptr;
    auto *node = static_cast<QueryObject *>(std::calloc(1, sizeof(QueryObject) + extra));
    if (!node) return nullptr;
    node->kind = QUERY_DATA;
    queryParamPlace(embeddedName(node), QUERY_NODE_NAME, name, length);
    node->options = embeddedName(node);
    return node;
}

int32_t queryObjectFree(QueryObject **object)
{
    if (!object || !*object) return QUERY_BAD_PARAMETER;
    // Each node's children are spliced into the chain right after it before it is released,
    // so the walk needs no memory of its own: a release cannot fail and leak the tree.
    QueryObject *current = *object;
    while (current) {
        if (QueryObject *last = current->firstChild) {
            while (last->nextSibling)
                last = last->nextSibling;
            last->nextSibling = current->nextSibling;
            current->nextSibling = current->firstChild;
        }
        QueryObject *next = current->nextSibling;
        releaseOne(current);
        current = next;
    }
    *object = nullptr;
    return QUERY_OK;
}
