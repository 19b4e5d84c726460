/* query_access.cpp - setters and getters of options, parameters and attributes: texts,
 * decimal numbers and boolean words (the configuration's word rule), each getter handing out
 * a copy. */
#include "query/query.h"
#include "query/query_list.h"
#include "config/config.h"
#include "support/strops.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

// Every setter and getter rejects a null or empty name with -1.
bool validName(const char *name)
{
    return name && *name;
}

// Case-insensitive first match in the options; null here becomes -4 in the getters.
const char *findValue(const QueryObject *object, const char *name)
{
    QueryParam *entry = queryListFind(object->options, name);
    return entry ? entry->value : nullptr;
}

bool isSpace(unsigned char c)
{
    // A space, or one of tab, LF, VT, FF and CR (9 to 13).
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Leading white space, an optional sign, then digits up to the first other byte; saturates
// at the 32-bit range instead of overflowing.
int32_t leadingNumber(const char *text)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    while (isSpace(*p))
        ++p;
    bool negative = false;
    // A sign with no digits after it reads 0.
    if (*p == '+' || *p == '-') negative = (*p++ == '-');
    long long number = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        number = number * 10 + (*p - '0');
        // Clamping at INT32_MAX + 1 keeps the sum from overflowing on long digit runs and still
        // lets "-2147483648" come back exactly: "99999999999" stops at 2147483648, giving
        // 2147483647 unsigned or -2147483648 with a minus sign.
        if (number > static_cast<long long>(INT32_MAX) + 1)
            number = static_cast<long long>(INT32_MAX) + 1;
    }
    if (negative) return static_cast<int32_t>(-number);
    return number > INT32_MAX ? INT32_MAX : static_cast<int32_t>(number);
}

// Shared front of the typed getters: -1, -4, -5 or 0 with the value found.
int32_t typedLookup(const QueryObject *object, const char *name, const void *out,
                    const char **value)
{
    // out is only tested for null; nothing is written through it, so on -4 or -5 the caller's
    // value stays.
    if (!object || !validName(name) || !out) return QUERY_BAD_PARAMETER;
    *value = findValue(object, name);
    if (!*value) return QUERY_NOT_FOUND;
    // An empty value is -5 rather than the 0 leadingNumber would read.
    if (!**value) return QUERY_BAD_TAG_VALUE;
    return QUERY_OK;
}

} // namespace

int32_t querySetString(QueryObject *object, const char *name, const char *value)
{
    if (!object || !validName(name) || !value) return QUERY_BAD_PARAMETER;
    // The name must match exactly, so "nqio command" gets no prefix. "search" is stored as
    // "ACTION=search"; "/cgi/x" and "do?action=x" are stored as given.
    if (std::strcmp(name, QUERY_OPT_COMMAND) == 0 && value[0] != '/' &&
        !strFindNoCase(value, "ACTION=")) {
        size_t length = std::strlen(value);
        // 7 bytes for "ACTION=", the value, and its terminator.
        char *action = static_cast<char *>(std::malloc(length + 8));
        if (!action) return QUERY_OUT_OF_MEMORY;
        std::memcpy(action, "ACTION=", 7);
        std::memcpy(action + 7, value, length + 1);
        // queryListSetOwned takes the buffer over and frees it on failure, so no free is needed
        // here.
        return queryListSetOwned(object->arena, &object->options, name, action);
    }
    return queryListSet(object->arena, &object->options, name, value);
}

int32_t querySetLong(QueryObject *object, const char *name, int32_t value)
{
    char text[16];
    // 16 bytes hold the longest text, "-2147483648", with its terminator.
    std::snprintf(text, sizeof text, "%ld", static_cast<long>(value));
    return querySetString(object, name, text);
}

int32_t querySetBool(QueryObject *object, const char *name, int32_t flag)
{
    return querySetString(object, name, flag ? "true" : "false");
}

int32_t queryGetString(const QueryObject *object, const char *name, char **value)
{
    if (!object || !validName(name) || !value) return QUERY_BAD_PARAMETER;
    const char *found = findValue(object, name);
    if (!found) return QUERY_NOT_FOUND;
    // An empty value still yields a fresh "" copy; *value is written only after the copy succeeds.
    char *copy = static_cast<char *>(std::malloc(std::strlen(found) + 1));
    if (!copy) return QUERY_OUT_OF_MEMORY;
    std::strcpy(copy, found);
    *value = copy;
    return QUERY_OK;
}

int32_t queryGetInt(const QueryObject *object, const char *name, int *value)
{
    const char *text = nullptr;
    int32_t result = typedLookup(object, name, value, &text);
    if (result == QUERY_OK) *value = leadingNumber(text);
    return result;
}

int32_t queryGetLong(const QueryObject *object, const char *name, int32_t *value)
{
    const char *text = nullptr;
    int32_t result = typedLookup(object, name, value, &text);
    if (result == QUERY_OK) *value = leadingNumber(text);
    return result;
}

int32_t queryGetBool(const QueryObject *object, const char *name, int32_t *flag)
{
    const char *text = nullptr;
    int32_t result = typedLookup(object, name, flag, &text);
    // The configuration's word rule decides; any non-zero result is stored as 1.
    if (result == QUERY_OK) *flag = configBoolWord(text) ? 1 : 0;
    return result;
}

int32_t querySetAttribute(QueryObject *object, const char *name, const char *value)
{
    // Unlike options, attributes are taken only on DATA nodes and need a non-empty value.
    if (!object || object->kind != QUERY_DATA || !validName(name) || !value || !*value)
        return QUERY_BAD_PARAMETER;
    // With the node's arena set, new entries come from the answer's blocks.
    return queryListSet(object->arena, &object->attributes, name, value);
}

int32_t queryGetAttribute(const QueryObject *object, const char *name, char **value)
{
    if (!object || !validName(name) || !value) return QUERY_BAD_PARAMETER;
    QueryParam *entry = queryListFind(object->attributes, name);
    if (!entry) return QUERY_NOT_FOUND;
    char *copy = static_cast<char *>(std::malloc(std::strlen(entry->value) + 1));
    if (!copy) return QUERY_OUT_OF_MEMORY;
    std::strcpy(copy, entry->value);
    *value = copy;
    return QUERY_OK;
}
