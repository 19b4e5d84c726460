/* search.cpp - finding words (exact and ASCII case-insensitive), copying and the
 * first-occurrence replacement used for query parameters. */
#include "support/strops.h"
#include "support/strbuf.h"

#include <stdlib.h>
#include <string.h>

static int lowerAscii(unsigned char c)
{
    // Only A to Z are folded; bytes of 0x80 and above compare exactly.
    return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}

extern "C" {

int strEqualNoCaseN(const char *a, const char *b, size_t n)
{
    // There is no NUL check, so both strings need n readable bytes unless a mismatch stops the
    // loop first.
    for (size_t i = 0; i < n; i++) {
        if (lowerAscii((unsigned char)a[i]) != lowerAscii((unsigned char)b[i])) return 0;
    }
    return 1;
}

int strEqualNoCase(const char *a, const char *b)
{
    // Either argument being null, even both, counts as unequal.
    if (a == nullptr || b == nullptr) return 0;
    for (;; a++, b++) {
        int x = lowerAscii((unsigned char)*a);
        if (x != lowerAscii((unsigned char)*b)) return 0;
        if (x == 0) return 1;
    }
}

char *strFind(const char *text, const char *word)
{
    if (text == nullptr || word == nullptr) return nullptr;
    return const_cast<char *>(strstr(text, word));
}

char *strFindNoCase(const char *text, const char *word)
{
    // An empty text finds nothing, even for an empty word; an empty word in any other text matches
    // at its start.
    if (text == nullptr || *text == '\0') return nullptr;
    if (word == nullptr || *word == '\0') return const_cast<char *>(text);
    size_t wordLength = strlen(word);
    int lower = lowerAscii((unsigned char)word[0]);
    int upper = (lower >= 'a' && lower <= 'z') ? lower - ('a' - 'A') : lower;
    for (const char *p = text; *p != '\0'; p++) {
        unsigned char c = (unsigned char)*p;
        // The first byte is checked in both cases before the full comparison runs.
        if (c != lower && c != upper) continue;
        /* the comparison stops at the text's NUL, which differs from any byte of the word */
        if (strEqualNoCaseN(p, word, wordLength)) return const_cast<char *>(p);
        if (p[1] == '\0') return nullptr;
    }
    return nullptr;
}

char *strFindEnd(const char *text, const char *word)
{
    char *found = strFind(text, word);
    // This returns the position just past the match; for example, "key=v" with "key=" gives "v".
    return found ? found + strlen(word) : nullptr;
}

char *strDup(const char *text)
{
    if (text == nullptr) return nullptr;
    size_t n = strlen(text);
    char *copy = static_cast<char *>(malloc(n + 1));
    if (copy != nullptr) memcpy(copy, text, n + 1);
    return copy;
}

char *strDupN(const char *bytes, int n)
{
    if (n < 0 || (bytes == nullptr && n > 0)) return nullptr;
    // A count of 0 returns a new empty string even when bytes is null.
    char *copy = static_cast<char *>(zeroAlloc((size_t)n + 1));
    if (copy != nullptr && n > 0) memcpy(copy, bytes, (size_t)n);
    return copy;
}

int strEndsWith(const char *text, const char *tail)
{
    // Either string being empty counts as no match.
    if (text == nullptr || tail == nullptr || *text == '\0' || *tail == '\0') return 0;
    size_t textLength = strlen(text), tailLength = strlen(tail);
    if (tailLength > textLength) return 0;
    return memcmp(text + textLength - tailLength, tail, tailLength) == 0;
}

int strEndsWithChar(const char *text, const char *c)
{
    if (text == nullptr || c == nullptr || *text == '\0') return 0;
    // Only c's first byte is compared, and an empty c never matches, because the last byte of a
    // non-empty text is not NUL.
    return text[strlen(text) - 1] == c[0];
}

char *strReplaceFirstEach(const char *text, int n, const char *const *words,
                          const char *const *replacements)
{
    if (text == nullptr || words == nullptr || replacements == nullptr || n <= 0) return nullptr;
    // The size is the text plus every replacement's length, because each pair replaces at most
    // once and a replacement removes its word's bytes.
    size_t size = strlen(text) + 1;
    for (int i = 0; i < n; i++) {
        if (words[i] == nullptr || replacements[i] == nullptr) return nullptr;
        size += strlen(replacements[i]);
    }
    char *result = static_cast<char *>(zeroAlloc(size));
    if (result == nullptr) return nullptr;
    strcpy(result, text);
    for (int i = 0; i < n; i++) {
        // Each word replaces only its first case-insensitive match in the result so far, so a
        // later word can match text written by an earlier replacement. For example, "q=NAME" with
        // "name" and "bob" gives "q=bob".
        char *at = strFindNoCase(result, words[i]);
        if (at == nullptr) continue;
        size_t wordLength = strlen(words[i]), replacementLength = strlen(replacements[i]);
        memmove(at + replacementLength, at + wordLength, strlen(at + wordLength) + 1);
        memcpy(at, replacements[i], replacementLength);
    }
    return result;
}

} // extern "C"
