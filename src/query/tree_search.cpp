/* tree_search.cpp - finding elements of an answer tree by name and reading their text. The
 * walks are iterative and never leave the part of the tree they were started on, so any
 * nesting depth is safe and a search inside one record never reaches the next. */
#include "query/query.h"
#include "query/query_list.h"
#include "support/strops.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace
{

std::string_view trimmed(const char *text)
{
    std::string_view view(text);
    while (!view.empty() && strIsTrimSpace(view.front()))
        view.remove_prefix(1);
    while (!view.empty() && strIsTrimSpace(view.back()))
        view.remove_suffix(1);
    return view;
}

bool nameMatches(const QueryObject *node, std::string_view wanted)
{
    const QueryParam *entry = queryListFind(node->options, QUERY_NODE_NAME);
    if (!entry) return false;
    std::string_view name = trimmed(entry->value);
    return name.size() == wanted.size() &&
           strEqualNoCaseN(name.data(), wanted.data(), name.size());
}

QueryObject *findFrom(QueryObject *node, std::string_view wanted)
{
    size_t depth = 0; // levels below the starting node's own level
    QueryObject *current = node;
    while (current) {
        if (nameMatches(current, wanted)) return current;
        if (current->firstChild) {
            current = current->firstChild;
            ++depth;
            continue;
        }
        while (!current->nextSibling) {
            if (depth == 0) return nullptr;
            current = current->parent;
            --depth;
            if (!current) return nullptr;
        }
        current = current->nextSibling;
    }
    return nullptr;
}

} // namespace

QueryObject *queryFindNode(QueryObject *node, const char *name)
{
    if (!node || !name) return nullptr;
    std::string_view wanted = trimmed(name);
    if (wanted.empty()) return nullptr;
    return findFrom(node, wanted);
}

QueryObject *queryFindBelow(QueryObject *node, const char *name)
{
    if (!node || !name) return nullptr;
    std::string_view wanted = trimmed(name);
    if (wanted.empty()) return nullptr;
    if (nameMatches(node, wanted)) return node;
    return node->firstChild ? findFrom(node->firstChild, wanted) : nullptr;
}

int32_t queryGetNodeValue(QueryObject *node, const char *name, char **value)
{
    if (!node || !name || !*name || !value) return QUERY_BAD_PARAMETER;
    QueryObject *found = queryFindBelow(node, name);
    if (!found) return QUERY_NOT_FOUND;
    const QueryParam *entry = queryListFind(found->options, QUERY_NODE_VALUE);
    if (!entry) {
        *value = nullptr;
        return QUERY_OK;
    }
    size_t length = std::strlen(entry->value);
    char *copy = static_cast<char *>(std::malloc(length + 1));
    if (!copy) return QUERY_OUT_OF_MEMORY;
    std::memcpy(copy, entry->value, length + 1);
    *value = copy;
    return QUERY_OK;
}
