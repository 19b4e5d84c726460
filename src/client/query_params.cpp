/* query_params.cpp - the ordered QueryParam list: case-sensitive replace in place,
 * case-insensitive first-match lookup, and release. */
#include "client/query_list.h"

#include <cstdlib>
#include <cstring>

namespace {

// Keeps request parameters as a singly linked list in insertion order. Setting matches names
// exactly and either replaces the value in place or appends a new entry at the tail; lookup
// matches names ignoring ASCII letter case and returns the first hit. Each entry owns its value,
// and its name lives in the entry's own block.
inline unsigned char foldAscii(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

// Stops only when both texts reach NUL together: "Name" and "NAME" compare equal, "Name" and
// "Names" do not.
bool namesEqualNoCase(const char *a, const char *b)
{
    for (;; ++a, ++b) {
        unsigned char x = foldAscii(static_cast<unsigned char>(*a));
        if (x != foldAscii(static_cast<unsigned char>(*b))) return false;
        if (x == 0) return true;
    }
}

// The name lives in the same block as the entry: one allocation per entry, and the name never
// changes after creation, unlike the value.
QueryParam *newParam(const char *name, char *value)
{
    size_t length = std::strlen(name);
    // The name follows the struct in one block, so the single free in queryListFree releases both;
    // calloc leaves next null.
    auto *param = static_cast<QueryParam *>(std::calloc(1, sizeof(QueryParam) + length + 1));
    if (!param) return nullptr;
    param->name = reinterpret_cast<char *>(param + 1);
    std::memcpy(param->name, name, length + 1);
    param->value = value;
    return param;
}

} // namespace

// Compares exactly n bytes without stopping at NUL, so both texts must hold at least n bytes.
int queryBytesEqualNoCase(const char *a, const char *b, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (foldAscii(static_cast<unsigned char>(a[i])) !=
            foldAscii(static_cast<unsigned char>(b[i])))
            return 0;
    return 1;
}

QueryParam *queryListFind(QueryParam *list, const char *name)
{
    if (!name) return nullptr;
    for (QueryParam *p = list; p; p = p->next)
        if (namesEqualNoCase(p->name, name)) return p;
    return nullptr;
}

// Takes over value on every path: it replaces the old value, joins a new entry, or is freed on
// failure. Matching here is case-sensitive while queryListFind is not, so "Id" and "ID" make two
// entries and a find returns the earlier one.
int32_t queryListSetOwned(QueryParam **list, const char *name, char *value)
{
    QueryParam **tail = list;
    for (QueryParam *p = *list; p; p = p->next) {
        if (std::strcmp(p->name, name) == 0) {
            std::free(p->value);
            p->value = value;
            return QUERY_OK;
        }
        tail = &p->next;
    }
    QueryParam *param = newParam(name, value);
    if (!param) {
        std::free(value);
        return QUERY_NO_MEMORY;
    }
    *tail = param;
    return QUERY_OK;
}

int32_t queryListSet(QueryParam **list, const char *name, const char *value)
{
    size_t length = std::strlen(value);
    char *copy = static_cast<char *>(std::malloc(length + 1));
    if (!copy) return QUERY_NO_MEMORY;
    std::memcpy(copy, value, length + 1);
    return queryListSetOwned(list, name, copy);
}

void queryListFree(QueryParam **list)
{
    QueryParam *p = *list;
    while (p) {
        QueryParam *next = p->next;
        std::free(p->value);
        std::free(p);
        p = next;
    }
    *list = nullptr;
}
