/* stringlist.cpp - the growable StringList and collecting texts between markers. */
#include "support/strings.h"

#include <stdlib.h>
#include <string.h>

extern "C" {

StringList *stringListCreate(int capacity)
{
    if (capacity < 0) capacity = 0;
    StringList *list = static_cast<StringList *>(zeroAlloc(sizeof(StringList)));
    if (list == nullptr) return nullptr;
    if (capacity > 0) {
        list->items = static_cast<char **>(zeroAllocArray((size_t)capacity, sizeof(char *)));
        if (list->items == nullptr) {
            free(list);
            return nullptr;
        }
    }
    list->capacity = capacity;
    return list;
}

/* Grows the slots to hold needed entries; on failure the list is emptied. */
static int stringListReserve(StringList *list, int needed)
{
    if (needed <= list->capacity) return 1;
    long long capacity = list->capacity == 0 ? needed : list->capacity;
    while (capacity < needed) capacity *= 2;
    char **grown = nullptr;
    if (capacity <= 0x3fffffff)
        grown = static_cast<char **>(realloc(list->items, (size_t)capacity * sizeof(char *)));
    if (grown == nullptr) {
        for (int i = 0; i < list->count; i++) free(list->items[i]);
        free(list->items);
        list->items = nullptr;
        list->capacity = 0;
        list->count = 0;
        return 0;
    }
    memset(grown + list->capacity, 0, (size_t)(capacity - list->capacity) * sizeof(char *));
    list->items = grown;
    list->capacity = (int)capacity;
    return 1;
}

void stringListAdd(StringList *list, int n, char **texts, int copy)
{
    if (list == nullptr || n < 1 || texts == nullptr) return;
    int first = list->count;
    if (n > 0x3fffffff - first || !stringListReserve(list, first + n)) return;
    list->count = first + n;
    for (int i = 0; i < n; i++) {
        char *text = texts[i];
        if (text == nullptr || *text == '\0') {
            if (!copy) free(text);
            list->items[first + i] = nullptr;
        } else {
            list->items[first + i] = copy ? strDup(text) : text;
        }
    }
}

void stringListAddCopy(StringList *list, const char *text)
{
    char *one = const_cast<char *>(text);
    if (text == nullptr) {
        /* a null text still takes a slot, as an empty one does */
        char *none[1] = {nullptr};
        stringListAdd(list, 1, none, 1);
        return;
    }
    stringListAdd(list, 1, &one, 1);
}

void stringListFree(StringList *list)
{
    if (list == nullptr) return;
    for (int i = 0; i < list->count && list->items != nullptr; i++) free(list->items[i]);
    free(list->items);
    free(list);
}

void strCollectBetween(const char *text, const char *start, const char *end, StringList **list)
{
    if (text == nullptr || start == nullptr || end == nullptr || list == nullptr) return;
    if (*text == '\0' || *start == '\0' || *end == '\0' || *list != nullptr) return;
    size_t startLength = strlen(start), endLength = strlen(end);
    const char *open = strstr(text, start);
    const char *close = open ? strstr(open + startLength, end) : nullptr;
    if (close == nullptr) return;
    *list = stringListCreate(1);
    if (*list == nullptr) return;
    while (open != nullptr && close != nullptr) {
        const char *inner = open + startLength;
        char *enclosed = strDupN(inner, (int)(close - inner));
        stringListAddCopy(*list, enclosed ? enclosed : "");
        free(enclosed);
        open = strstr(close + endLength, start);
        close = open ? strstr(open + startLength, end) : nullptr;
    }
}

} // extern "C"
