/* query_params.cpp - the ordered QueryParam list: case-sensitive replace in place,
 * case-insensitive first-match lookup, and release. */
#include "query/query_list.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "support/strops.h"

namespace
{

// An entry is one block: the entry, its name and, until it is first replaced, its value. A
// parsed answer holds millions of entries, so this saves two allocations for most of them.
// The byte after the name always belongs to the block, so a value allocated elsewhere can
// never sit where an inline one would.
QueryParam *newParam(QueryArena *arena, const char *name, const char *value, size_t valueLength)
{
    size_t nameLength = std::strlen(name);
    if (valueLength > SIZE_MAX / 2 - sizeof(QueryParam) - nameLength) return nullptr;
    char *shared = arena && value ? queryArenaName(arena, name) : nullptr;
    if (shared) {
        void *block = queryArenaTake(arena, sizeof(QueryParam) + valueLength + 1);
        if (block) queryParamPlaceNamed(block, shared, value, valueLength);
        return static_cast<QueryParam *>(block);
    }
    size_t size = sizeof(QueryParam) + nameLength + 1 + (value ? valueLength + 1 : 1);
    void *block = arena ? queryArenaTake(arena, size) : std::calloc(1, size);
    if (!block) return nullptr;
    if (value) {
        queryParamPlace(block, name, value, valueLength);
        return static_cast<QueryParam *>(block);
    }
    auto *param = static_cast<QueryParam *>(block);
    param->name = reinterpret_cast<char *>(param + 1);
    std::memcpy(param->name, name, nameLength + 1);
    param->value = nullptr;
    param->next = nullptr;
    return param;
}

// A NUL-terminated copy of length bytes, from the arena when there is one.
char *copyBytes(QueryArena *arena, const char *value, size_t length)
{
    if (length == SIZE_MAX) return nullptr;
    char *copy =
        static_cast<char *>(arena ? queryArenaTake(arena, length + 1) : std::malloc(length + 1));
    if (!copy) return nullptr;
    std::memcpy(copy, value, length);
    copy[length] = '\0';
    return copy;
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

void queryParamPlaceNamed(void *block, char *name, const char *value, size_t valueLength)
{
    auto *param = static_cast<QueryParam *>(block);
    param->name = name;
    param->value = reinterpret_cast<char *>(param + 1);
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

int32_t queryListSetOwned(QueryArena *arena, QueryParam **list, const char *name, char *value)
{
    if (arena) {
        int32_t result = queryListSet(arena, list, name, value);
        std::free(value);
        return result;
    }
    QueryParam **tail = list;
    for (QueryParam *p = *list; p; p = p->next) {
        if (std::strcmp(p->name, name) == 0) {
            releaseValue(p);
            p->value = value;
            return QUERY_OK;
        }
        tail = &p->next;
    }
    QueryParam *param = newParam(nullptr, name, nullptr, 0);
    if (!param) {
        std::free(value);
        return QUERY_OUT_OF_MEMORY;
    }
    param->value = value;
    *tail = param;
    return QUERY_OK;
}

int32_t queryListSetBytes(QueryArena *arena, QueryParam **list, const char *name, const char *value,
                          size_t length)
{
    QueryParam **tail = list;
    for (QueryParam *p = *list; p; p = p->next) {
        if (std::strcmp(p->name, name) == 0) {
            char *copy = copyBytes(arena, value, length);
            if (!copy) return QUERY_OUT_OF_MEMORY;
            // a replaced value in an arena stays there until the answer goes
            if (!arena) releaseValue(p);
            p->value = copy;
            return QUERY_OK;
        }
        tail = &p->next;
    }
    QueryParam *param = newParam(arena, name, value, length);
    if (!param) return QUERY_OUT_OF_MEMORY;
    *tail = param;
    return QUERY_OK;
}

int32_t queryListSet(QueryArena *arena, QueryParam **list, const char *name, const char *value)
{
    return queryListSetBytes(arena, list, name, value, std::strlen(value));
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
