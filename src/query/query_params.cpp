/* query_params.cpp - the ordered QueryParam list: case-sensitive replace in place,
 * case-insensitive first-match lookup, and release. */
#include "query/query_list.h"

#include <cstdlib>
#include <cstring>

#include "support/strings.h"

namespace
{

// An entry is one block: the entry, its name and, until it is first replaced, its value. A
// parsed answer holds millions of entries, so this saves two allocations for most of them.
// The byte after the name always belongs to the block, so a value allocated elsewhere can
// never sit where an inline one would.
QueryParam *newParam(const char *name, const char *value, size_t valueLength)
{
    size_t nameLength = std::strlen(name);
    size_t extra = nameLength + 1 + (value ? valueLength + 1 : 1);
    auto *param = static_cast<QueryParam *>(std::calloc(1, sizeof(QueryParam) + extra));
    if (!param) return nullptr;
    param->name = reinterpret_cast<char *>(param + 1);
    std::memcpy(param->name, name, nameLength + 1);
    if (value) {
        param->value = param->name + nameLength + 1;
        std::memcpy(param->value, value, valueLength);
    }
    return param;
}

void releaseValue(QueryParam *param)
{
    if (!queryParamValueInline(param)) std::free(param->value);
}

} // namespace

int queryParamValueInline(const QueryParam *param)
{
    return param->value == param->name + std::strlen(param->name) + 1;
}

void queryParamPlace(void *block, const char *name, const char *value, size_t valueLength)
{
    auto *param = static_cast<QueryParam *>(block);
    size_t nameLength = std::strlen(name);
    param->name = reinterpret_cast<char *>(param + 1);
    std::memcpy(param->name, name, nameLength + 1);
    param->value = param->name + nameLength + 1;
    std::memcpy(param->value, value, valueLength);
    param->value[valueLength] = '\0';
    param->next = nullptr;
}

QueryParam *queryListFind(QueryParam *list, const char *name)
{
    if (!name) return nullptr;
    for (QueryParam *p = list; p; p = p->next)
        if (strEqualNoCase(p->name, name)) return p;
    return nullptr;
}

int32_t queryListSetOwned(QueryParam **list, const char *name, char *value)
{
    QueryParam **tail = list;
    for (QueryParam *p = *list; p; p = p->next) {
        if (std::strcmp(p->name, name) == 0) {
            releaseValue(p);
            p->value = value;
            return QUERY_OK;
        }
        tail = &p->next;
    }
    QueryParam *param = newParam(name, nullptr, 0);
    if (!param) {
        std::free(value);
        return QUERY_NO_MEMORY;
    }
    param->value = value;
    *tail = param;
    return QUERY_OK;
}

int32_t queryListSetBytes(QueryParam **list, const char *name, const char *value, size_t length)
{
    QueryParam **tail = list;
    for (QueryParam *p = *list; p; p = p->next) {
        if (std::strcmp(p->name, name) == 0) {
            char *copy = static_cast<char *>(std::malloc(length + 1));
            if (!copy) return QUERY_NO_MEMORY;
            std::memcpy(copy, value, length);
            copy[length] = '\0';
            releaseValue(p);
            p->value = copy;
            return QUERY_OK;
        }
        tail = &p->next;
    }
    QueryParam *param = newParam(name, value, length);
    if (!param) return QUERY_NO_MEMORY;
    *tail = param;
    return QUERY_OK;
}

int32_t queryListSet(QueryParam **list, const char *name, const char *value)
{
    return queryListSetBytes(list, name, value, std::strlen(value));
}

void queryListFree(QueryParam **list)
{
    QueryParam *p = *list;
    while (p) {
        QueryParam *next = p->next;
        releaseValue(p);
        std::free(p);
        p = next;
    }
    *list = nullptr;
}
