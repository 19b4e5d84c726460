/* strbuf.h - heap strings grown in place, the growable StringBuilder, printf-style
 * formatting into new text and placeholder substitution for the mail templates. */
#ifndef ALERT_SUPPORT_STRBUF_H
#define ALERT_SUPPORT_STRBUF_H

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Results of the operations that grow text. */
#define STRBUF_OK 0
#define STRBUF_OUT_OF_MEMORY (-1)
#define STRBUF_EPARAM (-2)
#define STRBUF_ELIMIT (-3) /* the text would pass the maximum its owner set */

/* The result of an operation that grows a heap string or a list must be looked at: on failure
 * the text is gone or incomplete, and nothing built from it may be sent. */
#define STRBUF_NODISCARD __attribute__((warn_unused_result))

/* data is NUL-terminated once storage exists; length + 1 <= storage size. failed is 0, or the
 * result of the first growth that failed (STRBUF_OUT_OF_MEMORY, STRBUF_ELIMIT), never cleared: from
 * then on every append does nothing and reports it, and detaching gives null, so a text with
 * a piece missing never leaves the builder. maximum is the most text bytes the owner allows
 * (0: as many as an int length holds); the storage then never passes maximum + 11 bytes. */
typedef struct StringBuilder {
    char *data;
    int capacity;
    int length;
    int failed;
    int maximum;
} StringBuilder;

/* New builder without storage, then text appended (so "" gives capacity 20); null on no
 * memory. */
StringBuilder *stringBuilderCreate(const char *text);
/* New builder with capacity + 1 zero-filled bytes of storage, then text appended; null for a
 * capacity below 1 or no memory. */
StringBuilder *stringBuilderCreateSized(int capacity, const char *text);
/* Appends a NUL-terminated text; a null text appends nothing. 0; STRBUF_OUT_OF_MEMORY when the
 * growth fails now, STRBUF_ELIMIT when it would pass the maximum (the builder is then failed),
 * or the result of the growth that failed it before; STRBUF_EPARAM for a null builder.
 * Appends may be chained unchecked and the builder tested once with stringBuilderFailed or
 * through stringBuilderDetach. */
int stringBuilderAppend(StringBuilder *sb, const char *text);
/* Appends exactly count bytes (NULs allowed); nothing for count <= 0. Results as
 * stringBuilderAppend. */
int stringBuilderAppendBytes(StringBuilder *sb, const char *bytes, int count);
/* Appends the formatted text; results as stringBuilderAppend (a formatting failure fails the
 * builder). */
int stringBuilderAppendFormat(StringBuilder *sb, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
/* 1 when the builder is null or a growth of it has failed, else 0. */
int stringBuilderFailed(const StringBuilder *sb);
/* 0 for a builder that has not failed; the result of the growth that failed it; STRBUF_EPARAM
 * for a null builder. */
int stringBuilderResult(const StringBuilder *sb);
/* Fails the builder with result (a negative STRBUF_ code) unless it failed already: for an
 * owner that could not make a piece the text needs. 0; STRBUF_EPARAM for a null builder or a
 * result that is no failure. */
int stringBuilderSetFailed(StringBuilder *sb, int result);
/* Limits the text to maximum bytes (the NUL not counted): a growth beyond it fails the builder
 * with STRBUF_ELIMIT. 0; STRBUF_EPARAM (builder unchanged) for a null builder or a maximum
 * below 1, below the current length or above INT_MAX - 11. */
int stringBuilderSetMaximum(StringBuilder *sb, int maximum);
/* Makes room for count more bytes and the NUL by the builder's growth rule, without changing
 * the text, so that the owner may write them at data + length, add them to length and end
 * them with a NUL. 0; STRBUF_ELIMIT when length + count passes the maximum, STRBUF_OUT_OF_MEMORY
 * when memory runs out (either fails the builder, its storage kept); STRBUF_EPARAM for a null
 * builder or a negative count. */
int stringBuilderReserve(StringBuilder *sb, int count);
/* New builder holding the formatted text, or null. */
StringBuilder *stringBuilderFormat(const char *format, va_list args);
/* Reallocates the storage to size bytes and sets capacity to size. 0; STRBUF_OUT_OF_MEMORY when the
 * reallocation fails, STRBUF_ELIMIT for a size past the maximum's storage (either fails the
 * builder, its storage kept); STRBUF_EPARAM for a null builder or a size below 1. */
int stringBuilderResize(StringBuilder *sb, int size);
/* Hands data (possibly null) to the caller and releases the builder; null for null, and null
 * for a failed builder (whose text is released with it). */
char *stringBuilderDetach(StringBuilder *sb);
void stringBuilderFree(StringBuilder *sb);

/* vsnprintf contract: writes at most size - 1 bytes plus NUL, returns the full length. */
int boundedFormat(char *buffer, size_t size, const char *format, va_list args);
/* New heap string with the formatted text; null on failure. */
char *formatString(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* Appends tail to the heap string held at *holder (a copy when it holds null); a null tail
 * changes nothing. 0; STRBUF_EPARAM for a null holder address; STRBUF_OUT_OF_MEMORY when memory
 * runs out: the held text is then released and *holder set to null, so what was built so far can
 * never go out with a piece missing. A caller that appends several pieces stops at the first
 * failure (a later append to the null holder would start afresh from its tail). */
STRBUF_NODISCARD int strAppend(char **holder, const char *tail);
/* Replaces every occurrence of word, left to right, never re-scanning a replacement. Leaves
 * the text untouched when anything is null, the word is empty or nothing matches (0).
 * STRBUF_OUT_OF_MEMORY when memory runs out: the text is then left as it was, placeholders and all,
 * and the caller must not use it as filled. */
STRBUF_NODISCARD int strReplaceAll(char **holder, const char *word, const char *replacement,
                                   int caseSensitive);
STRBUF_NODISCARD int strReplaceAllExact(char **holder, const char *word, const char *replacement);

#ifdef __cplusplus
}
#endif

#endif
