/* strbuf.cpp - the growable StringBuilder and printf-style formatting into new text.
 * Growth is 2 x (capacity + added) + 20, so many small appends cost amortised linear time. */
#include "support/strbuf.h"
#include "support/strings.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Ensures room for the append. A failed growth keeps the storage as it was and fails the
 * builder for good. */
static int stringBuilderGrow(StringBuilder *sb, int added)
{
    long long capacity = 2LL * ((long long)sb->capacity + added) + 20;
    char *grown = nullptr;
    if (capacity <= 0x7fffffff) grown = static_cast<char *>(realloc(sb->data, (size_t)capacity));
    if (grown == nullptr) {
        sb->failed = 1;
        return STRBUF_OUT_OF_MEMORY;
    }
    sb->data = grown;
    sb->capacity = (int)capacity;
    return STRBUF_OK;
}

/* What an append may do before it copies: refuse a null or failed builder. */
static int stringBuilderUsable(const StringBuilder *sb)
{
    if (sb == nullptr) return STRBUF_EPARAM;
    return sb->failed ? STRBUF_OUT_OF_MEMORY : STRBUF_OK;
}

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
    if (n > 0x7ffffff0) {
        sb->failed = 1;
        return STRBUF_OUT_OF_MEMORY;
    }
    int added = (int)n;
    if ((long long)sb->length + added + 10 >= sb->capacity &&
        stringBuilderGrow(sb, added) != STRBUF_OK)
        return STRBUF_OUT_OF_MEMORY;
    memcpy(sb->data + sb->length, text, n + 1);
    sb->length += added;
    return STRBUF_OK;
}

int stringBuilderAppendBytes(StringBuilder *sb, const char *bytes, int count)
{
    int usable = stringBuilderUsable(sb);
    if (usable != STRBUF_OK || bytes == nullptr || count <= 0) return usable;
    if ((long long)sb->length + count + 1 > sb->capacity &&
        stringBuilderGrow(sb, count) != STRBUF_OK)
        return STRBUF_OUT_OF_MEMORY;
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
    if (formatted == nullptr) {
        sb->failed = 1;
        return STRBUF_OUT_OF_MEMORY;
    }
    int result = stringBuilderAppendBytes(sb, formatted->data, formatted->length);
    stringBuilderFree(formatted);
    return result;
}

int stringBuilderFailed(const StringBuilder *sb)
{
    return sb == nullptr || sb->failed;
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
    char *grown = static_cast<char *>(realloc(sb->data, (size_t)size));
    if (grown == nullptr) {
        sb->failed = 1;
        return STRBUF_OUT_OF_MEMORY;
    }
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
