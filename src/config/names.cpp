/* names.cpp - name folding and comment blocks of the configuration store, and the texts of
 * its result codes. */
#include "config/internal.h"

#include <cstdlib>
#include <cstring>

#include "support/strops.h"

void configUpperInPlace(char *text)
{
    // Only the bytes a to z change, so a null or empty text does nothing and bytes outside ASCII
    // pass unchanged.
    for (; text && *text; ++text)
        if (*text >= 'a' && *text <= 'z') *text = static_cast<char>(*text - 'a' + 'A');
}

char *configFoldedCopy(const char *text)
{
    if (!text) return nullptr;
    // Example: "  Main \t" gives "MAIN". Text made only of spaces gives an empty string, not null.
    while (strIsTrimSpace(*text))
        ++text;
    size_t length = strlen(text);
    while (length > 0 && strIsTrimSpace(text[length - 1]))
        --length;
    char *copy = static_cast<char *>(malloc(length + 1));
    if (!copy) return nullptr;
    memcpy(copy, text, length);
    copy[length] = '\0';
    configUpperInPlace(copy);
    return copy;
}

int configCommentAdd(CommentBlock *block, const char *text)
{
    char *copy = strDup(text);
    if (!copy) return CONFIG_OUT_OF_MEMORY;
    // The array grows by one slot per line. The copy is made first, and count rises only after
    // realloc succeeds, so a failure leaves the block as it was.
    char **grown = static_cast<char **>(
        realloc(block->lines, sizeof(char *) * (static_cast<size_t>(block->count) + 1)));
    if (!grown) {
        free(copy);
        return CONFIG_OUT_OF_MEMORY;
    }
    grown[block->count++] = copy;
    block->lines = grown;
    return CONFIG_OK;
}

int configCommentMove(CommentBlock *to, CommentBlock *from)
{
    if (from->count == 0) return CONFIG_OK;
    // When to is empty, the block is taken over whole with no allocation, so this path cannot
    // fail.
    if (to->count == 0) {
        *to = *from;
        *from = CommentBlock{};
        return CONFIG_OK;
    }
    size_t total = static_cast<size_t>(to->count) + static_cast<size_t>(from->count);
    char **grown = static_cast<char **>(realloc(to->lines, sizeof(char *) * total));
    // A failed realloc keeps to->lines valid and leaves from untouched.
    if (!grown) return CONFIG_OUT_OF_MEMORY;
    memcpy(grown + to->count, from->lines, sizeof(char *) * static_cast<size_t>(from->count));
    to->lines = grown;
    to->count = static_cast<int>(total);
    // Only from's array is freed; its strings now belong to to.
    free(from->lines);
    *from = CommentBlock{};
    return CONFIG_OK;
}

void configCommentClear(CommentBlock *block)
{
    // The block is reset to empty after freeing, so it can be cleared again or reused.
    for (int i = 0; i < block->count; ++i)
        free(block->lines[i]);
    free(block->lines);
    *block = CommentBlock{};
}

const char *configErrorText(int code)
{
    switch (code) {
    case CONFIG_OK:
        return "Success";
    case CONFIG_BAD_PARAMETER:
        return "Error: Bad parameter";
    case CONFIG_OUT_OF_MEMORY:
        return "Error: Out of memory";
    case CONFIG_FILE_NOT_FOUND:
        return "Error: File not found";
    case CONFIG_READ_ONLY:
        return "Error: Read only";
    case CONFIG_SECTION_EXISTS:
        return "Error: Section exists";
    case CONFIG_KEY_EXISTS:
        return "Error: Key exists";
    default:
        return "Unknown error";
    }
}
