/* strbuf.cpp - the growable StringBuilder and printf-style formatting into new text.
 * Growth is 2 x (capacity + added) + 20, so many small appends cost amortised linear time. */
#include "support/strbuf.h"
#include "support/strings.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Ensures room for the append; a failed growth empties the builder, as callers expect. */
static int stringBuilderGrow(StringBuilder *sb, int added)
{
    long long capacity = 2LL * ((long long)sb->capacity + added) + 20;
    char *grown = nullptr;
    if (capacity <= 0x7fffffff) grown = static_cast<char *>(realloc(sb->data, (size_t)capacity));
    if (grown == nullptr) {
        free(sb->data);
        sb->data = nullptr;
        sb->capacity = 0;
        sb->length = 0;
        return 0;
    }
    sb->data = grown;
    sb->capacity = (int)capacity;
    return 1;
}

extern "C" {

StringBuilder *stringBuilderCreate(const char *text)
{
    StringBuilder *sb = static_cast<StringBuilder *>(zeroAlloc(sizeof(StringBuilder)));
    if (sb != nullptr) stringBuilderAppend(sb, text);
    return sb;
}

StringBuilder *stringBuilderCreateSized(int capacity, const char *text)
{
    if (capacity < 1 || capacity == 0x7fffffff) return nullptr;
    StringBuilder *sb = static_cast<StringBuilder *>(zeroAlloc(sizeof(StringBuilder)));
    if (sb == nullptr) return nullptr;
    sb->data = static_cast<char *>(zeroAlloc((size_t)capacity + 1));
    if (sb->data == nullptr) {
        free(sb);
        return nullptr;
    }
    sb->capacity = capacity;
    stringBuilderAppend(sb, text);
    return sb;
}

void stringBuilderAppend(StringBuilder *sb, const char *text)
{
    if (sb == nullptr || text == nullptr) return;
    size_t n = strlen(text);
    if (n > 0x7ffffff0) return;
    int added = (int)n;
    if ((long long)sb->length + added + 10 >= sb->capacity && !stringBuilderGrow(sb, added)) return;
    memcpy(sb->data + sb->length, text, n + 1);
    sb->length += added;
}

void stringBuilderAppendBytes(StringBuilder *sb, const char *bytes, int count)
{
    if (sb == nullptr || bytes == nullptr || count <= 0) return;
    if ((long long)sb->length + count + 1 > sb->capacity && !stringBuilderGrow(sb, count)) return;
    memcpy(sb->data + sb->length, bytes, (size_t)count);
    sb->length += count;
    sb->data[sb->length] = '\0';
}

void stringBuilderAppendFormat(StringBuilder *sb, const char *format, ...)
{
    if (sb == nullptr || format == nullptr) return;
    va_list args;
    va_start(args, format);
    StringBuilder *formatted = stringBuilderFormat(format, args);
    va_end(args);
    if (formatted == nullptr) return;
    stringBuilderAppendBytes(sb, formatted->data, formatted->length);
    stringBuilderFree(formatted);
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
    while (needed >= sb->capacity) {
        stringBuilderResize(sb, needed + 1);
        if (sb->data == nullptr) break;
        va_copy(again, args);
        needed = boundedFormat(sb->data, (size_t)sb->capacity, format, again);
        va_end(again);
    }
    if (needed < 0 || sb->data == nullptr) {
        stringBuilderFree(sb);
        return nullptr;
    }
    sb->length = needed;
    return sb;
}

void stringBuilderResize(StringBuilder *sb, int size)
{
    if (sb == nullptr || size < 1) return;
    char *grown = static_cast<char *>(realloc(sb->data, (size_t)size));
    if (grown == nullptr) {
        /* formatting notices the lost storage and gives up */
        free(sb->data);
        sb->data = nullptr;
        sb->capacity = 0;
        sb->length = 0;
        return;
    }
    sb->data = grown;
    sb->capacity = size;
    if (sb->length >= size) sb->length = size - 1;
    sb->data[sb->length] = '\0';
}

char *stringBuilderDetach(StringBuilder *sb)
{
    if (sb == nullptr) return nullptr;
    char *data = sb->data;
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
