/* tree_nodes.cpp - linking DATA nodes into a tree, stepping through it, and the error
 * record that stands in for an answer that could not be read. */
#include "query/query.h"
#include "query/query_list.h"

namespace
{

// A DATA node named name, with value as its text when value is given.
int32_t namedNode(const char *name, const char *value, QueryObject **node)
{
    QueryObject *created = nullptr;
    int32_t result = queryObjectCreate(QUERY_DATA, &created);
    if (result != QUERY_OK) return result;
    // The name is set before the optional value, and any failed setter frees the half-built node,
    // so *node is written only on success and is left untouched otherwise.
    result = querySetString(created, QUERY_NODE_NAME, name);
    if (result == QUERY_OK && value) result = querySetString(created, QUERY_NODE_VALUE, value);
    if (result != QUERY_OK) {
        queryObjectFree(&created);
        return result;
    }
    *node = created;
    return QUERY_OK;
}

bool present(const char *text)
{
    // A null pointer and an empty string both count as absent.
    return text && *text;
}

} // namespace

QueryObject *queryNextSibling(const QueryObject *node)
{
    return node ? node->nextSibling : nullptr;
}

QueryObject *queryFirstChild(const QueryObject *node)
{
    return node ? node->firstChild : nullptr;
}

int32_t queryAddChild(QueryObject *parent, QueryObject *child)
{
    if (!parent || !child) return QUERY_BAD_PARAMETER;
    // lastChild lets an append take constant time; the first child appended also becomes
    // firstChild.
    if (parent->lastChild)
        parent->lastChild->nextSibling = child;
    else
        parent->firstChild = child;
    parent->lastChild = child;
    child->parent = parent;
    return QUERY_OK;
}

int32_t queryAddError(QueryObject *node, const char *errorid, const char *errorstring,
                      const char *errordescription, const char *errorcode)
{
    // Only a DATA node takes an error record, and each of the four texts must be non-empty.
    if (!node || node->kind != QUERY_DATA || !present(errorid) || !present(errorstring) ||
        !present(errordescription) || !present(errorcode))
        return QUERY_BAD_PARAMETER;
    QueryObject *error = nullptr;
    int32_t result = namedNode("error", nullptr, &error);
    if (result != QUERY_OK) return result;
    const char *const names[] = {"errorid", "errorstring", "errordescription", "errorcode"};
    const char *const values[] = {errorid, errorstring, errordescription, errorcode};
    for (int i = 0; i < 4; ++i) {
        QueryObject *child = nullptr;
        result = namedNode(names[i], values[i], &child);
        if (result == QUERY_OK) {
            queryAddChild(error, child);
        } else if (i == 3) {
            queryObjectFree(&error);
            return result;
        }
    }
    // The error node goes in front of the existing children: children A, B become error, A, B.
    error->nextSibling = node->firstChild;
    node->firstChild = error;
    // lastChild changes only when the node had no children, so with A, B it stays B.
    if (!node->lastChild) node->lastChild = error;
    error->parent = node;
    return QUERY_OK;
}
