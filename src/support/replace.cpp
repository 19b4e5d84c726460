/* replace.cpp - growing heap strings in place and the placeholder substitution that fills
 * mail templates: left to right, non-overlapping, never re-scanning a replacement. */
#include "support/strbuf.h"
#include "support/strops.h"

#include <stdlib.h>
#include <string.h>

extern "C" {

int strAppend(char **holder, const char *tail)
{
    if (holder == nullptr) return STRBUF_EPARAM;
    if (tail == nullptr) return STRBUF_OK;
    // A null holder is treated like an empty text, so the result is a copy of tail.
    if (*holder == nullptr) {
        *holder = strDup(tail);
        return *holder != nullptr ? STRBUF_OK : STRBUF_OUT_OF_MEMORY;
    }
    size_t oldLength = strlen(*holder), tailLength = strlen(tail);
    char *joined = static_cast<char *>(zeroAlloc(oldLength + tailLength + 1));
    // When memory runs out, the old text is freed and the holder set to null, so the caller must
    // not use the previous pointer.
    if (joined == nullptr) {
        free(*holder);
        *holder = nullptr;
        return STRBUF_OUT_OF_MEMORY;
    }
    memcpy(joined, *holder, oldLength);
    memcpy(joined + oldLength, tail, tailLength);
    free(*holder);
    *holder = joined;
    return STRBUF_OK;
}

static const char *findWord(const char *text, const char *word, int caseSensitive)
{
    return caseSensitive ? strFind(text, word) : strFindNoCase(text, word);
}

int strReplaceAll(char **holder, const char *word, const char *replacement, int caseSensitive)
{
    // An empty word is refused because it would match at every position; these no-op cases return
    // STRBUF_OK with the text unchanged.
    if (holder == nullptr || *holder == nullptr || word == nullptr || replacement == nullptr ||
        *word == '\0')
        return STRBUF_OK;
    const char *source = *holder;
    const char *found = findWord(source, word, caseSensitive);
    // When there is no match, nothing is allocated and the holder keeps its pointer.
    if (found == nullptr) return STRBUF_OK;
    size_t sourceLength = strlen(source);
    // This bound keeps the int lengths passed to the builder in range.
    if (sourceLength > 0x7fffff00) return STRBUF_OUT_OF_MEMORY;
    StringBuilder *sb = stringBuilderCreateSized((int)sourceLength + 128, "");
    if (sb == nullptr) return STRBUF_OUT_OF_MEMORY;
    size_t wordLength = strlen(word);
    int replacementLength = (int)strlen(replacement);
    const char *pos = source;
    while (found != nullptr) {
        stringBuilderAppendBytes(sb, pos, (int)(found - pos));
        stringBuilderAppendBytes(sb, replacement, replacementLength);
        // Searching resumes after the matched word in the source, never inside the replacement.
        // For example, "aaa" with word "aa" and replacement "b" becomes "ba".
        pos = found + wordLength;
        found = findWord(pos, word, caseSensitive);
    }
    stringBuilderAppendBytes(sb, pos, (int)(source + sourceLength - pos));
    char *replaced = stringBuilderDetach(sb);
    // The builder detaches as null when any append failed. In that case the holder is left as it
    // was and no partly replaced text escapes.
    if (replaced == nullptr) return STRBUF_OUT_OF_MEMORY;
    free(*holder);
    *holder = replaced;
    return STRBUF_OK;
}

int strReplaceAllExact(char **holder, const char *word, const char *replacement)
{
    return strReplaceAll(holder, word, replacement, 1);
}

} // extern "C"
