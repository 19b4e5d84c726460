/* strbuf.h - heap strings grown in place, the growable StringBuilder, printf-style
 * formatting into new text and placeholder substitution for the mail templates. */
#ifndef ALERT_SUPPORT_STRBUF_H
#define ALERT_SUPPORT_STRBUF_H

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* data is NUL-terminated once storage exists; length + 1 <= storage size. */
typedef struct StringBuilder {
    char *data;
    int capacity;
    int length;
} StringBuilder;

/* New builder without storage, then text appended (so "" gives capacity 20); null on no
 * memory. */
StringBuilder *stringBuilderCreate(const char *text);
/* New builder with capacity + 1 zero-filled bytes of storage, then text appended; null for a
 * capacity below 1 or no memory. */
StringBuilder *stringBuilderCreateSized(int capacity, const char *text);
/* Appends a NUL-terminated text. A failed growth empties the builder. */
void stringBuilderAppend(StringBuilder *sb, const char *text);
/* Appends exactly count bytes (NULs allowed); nothing for count <= 0. */
void stringBuilderAppendBytes(StringBuilder *sb, const char *bytes, int count);
void stringBuilderAppendFormat(StringBuilder *sb, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
/* New builder holding the formatted text, or null. */
StringBuilder *stringBuilderFormat(const char *format, va_list args);
/* Reallocates the storage to size bytes and sets capacity to size. */
void stringBuilderResize(StringBuilder *sb, int size);
/* Hands data (possibly null) to the caller and releases the builder; null for null. */
char *stringBuilderDetach(StringBuilder *sb);
void stringBuilderFree(StringBuilder *sb);

/* vsnprintf contract: writes at most size - 1 bytes plus NUL, returns the full length. */
int boundedFormat(char *buffer, size_t size, const char *format, va_list args);
/* New heap string with the formatted text; null on failure. */
char *formatString(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* Appends tail to the heap string held at *holder (a copy when it holds null). */
void strAppend(char **holder, const char *tail);
/* Replaces every occurrence of word, left to right, never re-scanning a replacement. Leaves
 * the text untouched when anything is null, the word is empty or nothing matches. */
void strReplaceAll(char **holder, const char *word, const char *replacement, int caseSensitive);
void strReplaceAllExact(char **holder, const char *word, const char *replacement);

#ifdef __cplusplus
}
#endif

#endif
