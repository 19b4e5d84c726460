/* strops.h - zero-filled allocation, searching, trimming, tokenizing, comma lists,
 * URL escaping, word wrapping and the growable StringList.
 * Texts are NUL-terminated bytes; case folding touches ASCII letters only. */
#ifndef ALERT_SUPPORT_STROPS_H
#define ALERT_SUPPORT_STROPS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define STRINGS_NODISCARD __attribute__((warn_unused_result))

/* Growable array of heap strings; the list owns its texts, an entry may be null. failed is set
 * by the first add that runs out of memory and never cleared: the entries added before stay,
 * every later add is refused, so a list with a hole in it is never taken for complete. */
typedef struct StringList {
    char **items;
    int capacity;
    int count;
    int failed;
} StringList;

/* n zero-filled bytes; null for n == 0 or when memory is exhausted. */
void *zeroAlloc(size_t n);
/* count * size zero-filled bytes; null for a zero argument, an overflow or no memory. */
void *zeroAllocArray(size_t count, size_t size);
/* Reallocates block to newSize, zero-filling newly gained bytes past oldSize. A null block is
 * allocated fresh, newSize 0 releases it; null on failure (the old block is then released). */
void *reallocZeroTail(void *block, size_t newSize, size_t oldSize);
/* Releases every entry and the array when *count >= 1 and *array is set; clears both. */
void strArrayFree(int *count, char ***array);

/* First byte-exact occurrence of word, or null; an empty word is found at the start. */
char *strFind(const char *text, const char *word);
/* First case-insensitive occurrence; null for a null or empty text; the text's start for a
 * null or empty word. */
char *strFindNoCase(const char *text, const char *word);
/* 1 when the first n bytes of a and b match with ASCII letters folded (n == 0 gives 1),
 * else 0. The bytes need no NUL within n. */
int strEqualNoCaseN(const char *a, const char *b, size_t n);
/* 1 when the NUL-terminated texts a and b match with ASCII letters folded; 0 when they differ
 * or either is null. */
int strEqualNoCase(const char *a, const char *b);
/* Like strFind, but the position just past the occurrence. */
char *strFindEnd(const char *text, const char *word);
/* New copy of text; null for null or no memory. */
char *strDup(const char *text);
/* New NUL-terminated copy of exactly n bytes; n == 0 gives "" even for null bytes;
 * n < 0, or null bytes with n > 0, give null. */
char *strDupN(const char *bytes, int n);
/* 1 when text ends with tail (both non-empty, tail not longer), else 0. */
int strEndsWith(const char *text, const char *tail);
/* 1 when text is not empty and its last byte equals c's first byte, else 0. */
int strEndsWithChar(const char *text, const char *c);
/* New text in which, for each i in turn, the first case-insensitive occurrence of words[i]
 * is replaced by replacements[i]; null when an argument is null or n is 0. */
char *strReplaceFirstEach(const char *text, int n, const char *const *words,
                          const char *const *replacements);

/* 1 for the bytes trimming removes: blank, tab, CR and LF; else 0. */
int strIsTrimSpace(char c);

/* In-place edits; each returns its text argument. */
char *strTrim(char *text);
char *strTrimLength(char *text, int *length);
char *strSkipSpace(const char *text);
char *strReplaceChar(char *text, char from, char to);
char *strLineBreaksToSpaces(char *text);
char *strWordWrap(char *text, int width);

/* Re-entrant tokenizer: the state lives only in *position. Runs of delimiters count as one;
 * the delimiter after a token is overwritten with NUL. Null when no token is left. */
char *strToken(char *text, const char *delimiters, char **position);
/* Next comma-separated field (quoted fields unquoted), modifying the text in place;
 * null when no field is left. */
char *csvNextField(char *text, char **position);
/* Rewrites a field that starts and ends with a double quote: unescaped quotes dropped,
 * backslash escapes \n \r \t resolved. 1 when the field was quoted, else 0. */
int csvUnquote(char *field);
/* Splits a comma list into a new array of new strings (not trimmed). 1 on success, 0 for a
 * null or empty text or no memory. Release with strArrayFree. */
int csvSplit(const char *text, int *count, char ***array);

/* A list with capacity slots; null when memory is exhausted. */
StringList *stringListCreate(int capacity);
/* Appends n entries, copying them when copy is set, else adopting them. Null or empty texts
 * become null entries (an adopted empty text is released). 0; STRBUF_EPARAM (strbuf.h) for a
 * null list or null texts; STRBUF_OUT_OF_MEMORY when memory runs out now or ran out before: the
 * list is then failed and keeps exactly the entries it had, and adopted texts stay the caller's. */
STRINGS_NODISCARD int stringListAdd(StringList *list, int n, char **texts, int copy);
/* stringListAdd of one text, copied; a null text takes a null entry. */
STRINGS_NODISCARD int stringListAddCopy(StringList *list, const char *text);
void stringListFree(StringList *list);
/* Collects every text between start and end markers into a new list stored in *list, which
 * must be null on entry; the list is created only when a pair is found. 0 (also when nothing
 * is collected); -1 when memory runs out, with *list left null. */
STRINGS_NODISCARD int strCollectBetween(const char *text, const char *start, const char *end,
                                        StringList **list);

/* New text with every byte but A-Z, a-z, 0-9 as %XX (upper-case hex); null for null. */
char *urlEncode(const char *text);
/* In place: + becomes blank, %XX becomes its byte; a % too near the end stays. Returns text. */
char *urlDecode(char *text);

#ifdef __cplusplus
}
#endif

#endif
