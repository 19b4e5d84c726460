/* stringlist.cpp - the growable StringList and collecting texts between markers. */
#include "support/strbuf.h"
#include "support/strops.h"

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

/* Grows the slots to hold needed entries; on failure the list keeps its slots and entries. */
static int stringListReserve(StringList *list, int needed)
{
    // Already large enough: capacity stays as is. Otherwise capacity doubles from the current size
    // (or starts at needed when 0) until it covers needed, e.g. capacity 3 and needed 7 give 3, 6,
    // 12.
    if (needed <= list->capacity) return STRBUF_OK;
    long long capacity = list->capacity == 0 ? needed : list->capacity;
    while (capacity < needed) capacity *= 2;
    char **grown = nullptr;
    // A capacity above this bound is treated as out of memory, so the doubled value still fits the
    // int field.
    if (capacity <= 0x3fffffff)
        grown = static_cast<char **>(realloc(list->items, (size_t)capacity * sizeof(char *)));
    if (grown == nullptr) return STRBUF_OUT_OF_MEMORY;
    // Zeroing the new slots keeps every slot at or past count null, which stringListCopyInto
    // depends on when it skips null or empty texts.
    memset(grown + list->capacity, 0, (size_t)(capacity - list->capacity) * sizeof(char *));
    list->items = grown;
    list->capacity = (int)capacity;
    return STRBUF_OK;
}

/* Copies of the n texts into the slots from first on; on a failed copy those made are
 * released again and the slots cleared. */
static int stringListCopyInto(StringList *list, int first, int n, char **texts)
{
    for (int i = 0; i < n; i++) {
        // The slot was left null by growth or an earlier rollback, so a null or empty text becomes
        // a null entry.
        if (texts[i] == nullptr || *texts[i] == '\0') continue;
        list->items[first + i] = strDup(texts[i]);
        if (list->items[first + i] != nullptr) continue;
        for (int j = 0; j < i; j++) {
            free(list->items[first + j]);
            list->items[first + j] = nullptr;
        }
        return STRBUF_OUT_OF_MEMORY;
    }
    return STRBUF_OK;
}

int stringListAdd(StringList *list, int n, char **texts, int copy)
{
    if (list == nullptr || (n >= 1 && texts == nullptr)) return STRBUF_EPARAM;
    if (list->failed) return STRBUF_OUT_OF_MEMORY;
    if (n < 1) return STRBUF_OK;
    int first = list->count;
    // The first check keeps first + n within int range. Room is reserved before anything is copied
    // or adopted, so a failure here leaves the entries and the caller's texts as they were.
    if (n > 0x3fffffff - first || stringListReserve(list, first + n) != STRBUF_OK ||
        (copy && stringListCopyInto(list, first, n, texts) != STRBUF_OK)) {
        list->failed = 1;
        return STRBUF_OUT_OF_MEMORY;
    }
    // This loop runs only when adopting. An empty adopted text is released, because the list
    // stores null for it.
    for (int i = 0; i < n && !copy; i++) {
        char *text = texts[i];
        if (text != nullptr && *text == '\0') {
            free(text);
            text = nullptr;
        }
        list->items[first + i] = text;
    }
    // Count grows only after every new slot is filled, so a failed add never exposes half-added
    // entries.
    list->count = first + n;
    return STRBUF_OK;
}

int stringListAddCopy(StringList *list, const char *text)
{
    // With copy set, stringListAdd only reads the text through strDup, so the cast just lets it
    // pass as a one-entry array.
    char *one = const_cast<char *>(text);
    return stringListAdd(list, 1, &one, 1);
}

void stringListFree(StringList *list)
{
    if (list == nullptr) return;
    // A list created with capacity 0 has no items array until its first add.
    for (int i = 0; i < list->count && list->items != nullptr; i++) free(list->items[i]);
    free(list->items);
    free(list);
}

int strCollectBetween(const char *text, const char *start, const char *end, StringList **list)
{
    if (text == nullptr || start == nullptr || end == nullptr || list == nullptr) return STRBUF_OK;
    if (*text == '\0' || *start == '\0' || *end == '\0' || *list != nullptr) return STRBUF_OK;
    size_t startLength = strlen(start), endLength = strlen(end);
    const char *open = strstr(text, start);
    const char *close = open ? strstr(open + startLength, end) : nullptr;
    // Without at least one complete start/end pair, *list stays null and no list is created.
    if (close == nullptr) return STRBUF_OK;
    StringList *collected = stringListCreate(1);
    if (collected == nullptr) return STRBUF_OUT_OF_MEMORY;
    // Each search resumes after the end marker just used, so pairs never overlap or nest:
    // "[a[b]c]" with "[" and "]" collects only "a[b". A trailing start marker without an end stops
    // the loop.
    while (open != nullptr && close != nullptr) {
        const char *inner = open + startLength;
        // "[]" gives "", which stringListAddCopy stores as a null entry.
        char *enclosed = strDupN(inner, (int)(close - inner));
        int added =
            enclosed != nullptr ? stringListAddCopy(collected, enclosed) : STRBUF_OUT_OF_MEMORY;
        free(enclosed);
        if (added != STRBUF_OK) {
            stringListFree(collected);
            return STRBUF_OUT_OF_MEMORY;
        }
        open = strstr(close + endLength, start);
        close = open ? strstr(open + startLength, end) : nullptr;
    }
    *list = collected;
    return STRBUF_OK;
}

} // extern "C"
