/* strbuf.cpp - the growable StringBuilder and printf-style formatting into new text.
 * Growth is 2 x (capacity + added) + 20, so many small appends cost amortised linear time. */
#include "support/strbuf.h"
#include "support/strops.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

namespace
{

// The storage stringBuilderAppend's rule wants beyond the text: ten bytes of headroom and the
// NUL. A builder with a maximum grows no further than this past it.
constexpr int kHeadroom = 11;

// The most text bytes the builder may hold, and what passing it reports.
long long textLimit(const StringBuilder *sb)
{
    return sb->maximum > 0 ? sb->maximum : INT_MAX - kHeadroom;
}

int limitResult(const StringBuilder *sb)
{
    return sb->maximum > 0 ? STRBUF_ELIMIT : STRBUF_OUT_OF_MEMORY;
}

// Fails the builder for good; the first failure is the one it keeps.
int stringBuilderFail(StringBuilder *sb, int result)
{
    if (sb->failed == 0) sb->failed = result;
    return result;
}

/* Growth for added more bytes and room bytes after them: the capacity becomes
 * 2 x (capacity + added) + 20, stopped at the maximum's storage; the sizes are checked before
 * anything is allocated, and a failed growth keeps the storage as it was. */
__attribute__((noinline)) int stringBuilderGrow(StringBuilder *sb, int added, int room)
{
    long long wanted = (long long)sb->length + added;
    if (wanted > textLimit(sb)) return stringBuilderFail(sb, limitResult(sb));
    if (wanted + room <= sb->capacity) return STRBUF_OK;
    long long capacity = 2LL * ((long long)sb->capacity + added) + 20;
    capacity = std::min(capacity, textLimit(sb) + kHeadroom);
    char *grown = static_cast<char *>(realloc(sb->data, (size_t)capacity));
    if (grown == nullptr) return stringBuilderFail(sb, STRBUF_OUT_OF_MEMORY);
    sb->data = grown;
    sb->capacity = (int)capacity;
    return STRBUF_OK;
}

// Room for added more bytes and room bytes after them. Most appends fit: that test stays
// inline, and the maximum holds even where the storage has room (its headroom is not text).
inline int stringBuilderRoom(StringBuilder *sb, int added, int room)
{
    long long wanted = (long long)sb->length + added;
    if (wanted + room <= sb->capacity && (sb->maximum == 0 || wanted <= sb->maximum))
        return STRBUF_OK;
    return stringBuilderGrow(sb, added, room);
}

/* What an append may do before it copies: refuse a null or failed builder. */
int stringBuilderUsable(const StringBuilder *sb)
{
    if (sb == nullptr) return STRBUF_EPARAM;
    return sb->failed;
}

} // namespace

extern "C" {

StringBuilder *stringBuilderCreate(const char *text)
{
    StringBuilder *sb = static_cast<StringBuilder *>(zeroAlloc(sizeof(StringBuilder)));
    if (sb != nullptr && stringBuilderAppend(sb, text) != STRBUF_OK) {
        stringBuilderFree(sb);
        return nullptr;
    }
    return sb;
}

StringBuilder *stringBuilderCreateSized(int capacity, const char *text)
{
    if (capacity < 1 || capacity == 0x7fffffff) return nullptr;
    StringBuilder *sb = static_cast<StringBuilder *>(zeroAlloc(sizeof(StringBuilder)));
    if (sb == nullptr) return nullptr;
    sb->data = static_cast<char *>(zeroAlloc((size_t)capacity + 1));
    sb->capacity = capacity;
    if (sb->data == nullptr || stringBuilderAppend(sb, text) != STRBUF_OK) {
        stringBuilderFree(sb);
        return nullptr;
    }
    return sb;
}

int stringBuilderAppend(StringBuilder *sb, const char *text)
{
    int usable = stringBuilderUsable(sb);
    if (usable != STRBUF_OK || text == nullptr) return usable;
    size_t n = strlen(text);
    if (n > (size_t)INT_MAX - kHeadroom) return stringBuilderFail(sb, limitResult(sb));
    int added = (int)n;
    int room = stringBuilderRoom(sb, added, kHeadroom);
    if (room != STRBUF_OK) return room;
    memcpy(sb->data + sb->length, text, n + 1);
    sb->length += added;
    return STRBUF_OK;
}

int stringBuilderAppendBytes(StringBuilder *sb, const char *bytes, int count)
{
    int usable = stringBuilderUsable(sb);
    if (usable != STRBUF_OK || bytes == nullptr || count <= 0) return usable;
    int room = stringBuilderRoom(sb, count, 1);
    if (room != STRBUF_OK) return room;
    memcpy(sb->data + sb->length, bytes, (size_t)count);
    sb->length += count;
    sb->data[sb->length] = '\0';
    return STRBUF_OK;
}

int stringBuilderAppendFormat(StringBuilder *sb, const char *format, ...)
{
    int usable = stringBuilderUsable(sb);
    if (usable != STRBUF_OK || format == nullptr) return usable;
    va_list args;
    va_start(args, format);
    StringBuilder *formatted = stringBuilderFormat(format, args);
    va_end(args);
    if (formatted == nullptr) return stringBuilderFail(sb, STRBUF_OUT_OF_MEMORY);
    int result = stringBuilderAppendBytes(sb, formatted->data, formatted->length);
    stringBuilderFree(formatted);
    return result;
}

int stringBuilderFailed(const StringBuilder *sb)
{
    return sb == nullptr || sb->failed != 0;
}

int stringBuilderResult(const StringBuilder *sb)
{
    return stringBuilderUsable(sb);
}

int stringBuilderSetFailed(StringBuilder *sb, int result)
{
    if (sb == nullptr || result >= 0) return STRBUF_EPARAM;
    stringBuilderFail(sb, result);
    return STRBUF_OK;
}

int stringBuilderSetMaximum(StringBuilder *sb, int maximum)
{
    if (sb == nullptr || maximum < 1 || maximum < sb->length || maximum > INT_MAX - kHeadroom)
        return STRBUF_EPARAM;
    sb->maximum = maximum;
    return STRBUF_OK;
}

int stringBuilderReserve(StringBuilder *sb, int count)
{
    int usable = stringBuilderUsable(sb);
    if (usable != STRBUF_OK) return usable;
    if (count < 0) return STRBUF_EPARAM;
    return stringBuilderRoom(sb, count, 1);
}

StringBuilder *stringBuilderFormat(const char *format, va_list args)
{
    if (format == nullptr) return nullptr;
    StringBuilder *sb = stringBuilderCreateSized(128, "");
    if (sb == nullptr) return nullptr;
    va_list again;
    va_copy(again, args);
    int needed = boundedFormat(sb->data, (size_t)sb->capacity, format, again);
    va_end(again);
    while (needed >= sb->capacity && stringBuilderResize(sb, needed + 1) == STRBUF_OK) {
        va_copy(again, args);
        needed = boundedFormat(sb->data, (size_t)sb->capacity, format, again);
        va_end(again);
    }
    if (needed < 0 || sb->failed) {
        stringBuilderFree(sb);
        return nullptr;
    }
    sb->length = needed;
    return sb;
}

int stringBuilderResize(StringBuilder *sb, int size)
{
    if (sb == nullptr || size < 1) return STRBUF_EPARAM;
    if (sb->maximum > 0 && size > sb->maximum + kHeadroom)
        return stringBuilderFail(sb, STRBUF_ELIMIT);
    char *grown = static_cast<char *>(realloc(sb->data, (size_t)size));
    if (grown == nullptr) return stringBuilderFail(sb, STRBUF_OUT_OF_MEMORY);
    sb->data = grown;
    sb->capacity = size;
    if (sb->length >= size) sb->length = size - 1;
    sb->data[sb->length] = '\0';
    return STRBUF_OK;
}

char *stringBuilderDetach(StringBuilder *sb)
{
    if (sb == nullptr) return nullptr;
    char *data = sb->data;
    if (sb->failed) {
        free(data);
        data = nullptr;
    }
    free(sb);
    return data;
}

void stringBuilderFree(StringBuilder *sb)
{
    if (sb == nullptr) return;
    free(sb->data);
    free(sb);
}

int boundedFormat(char *buffer, size_t size, const char *format, va_list args)
{
    return vsnprintf(buffer, size, format, args);
}

char *formatString(const char *format, ...)
{
    if (format == nullptr) return nullptr;
    va_list args;
    va_start(args, format);
    StringBuilder *sb = stringBuilderFormat(format, args);
    va_end(args);
    return stringBuilderDetach(sb);
}

} // extern "C"
