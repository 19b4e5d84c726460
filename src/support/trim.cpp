/* trim.cpp - in-place edits of texts: trimming, skipping white space, byte replacement and
 * the word wrap used for mail bodies. Each returns its text argument. */
#include "support/strops.h"

#include <string.h>

extern "C" {

int strIsTrimSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

char *strTrim(char *text)
{
    if (text == nullptr || *text == '\0') return text;
    int length = (int)strlen(text);
    return strTrimLength(text, &length);
}

char *strTrimLength(char *text, int *length)
{
    if (text == nullptr || length == nullptr || *text == '\0' || *length <= 0) return text;
    int end = *length;
    while (end > 0 && strIsTrimSpace(text[end - 1]))
        end--;
    int start = 0;
    while (start < end && strIsTrimSpace(text[start]))
        start++;
    if (start > 0) memmove(text, text + start, (size_t)(end - start));
    text[end - start] = '\0';
    *length = end - start;
    return text;
}

char *strSkipSpace(const char *text)
{
    if (text == nullptr) return nullptr;
    while (strIsTrimSpace(*text))
        text++;
    return const_cast<char *>(text);
}

char *strReplaceChar(char *text, char from, char to)
{
    if (text == nullptr) return nullptr;
    for (char *p = text; *p != '\0'; p++) {
        if (*p == from) *p = to;
    }
    return text;
}

char *strLineBreaksToSpaces(char *text)
{
    if (text == nullptr) return nullptr;
    for (char *p = text; *p != '\0'; p++) {
        if (*p == '\r' || *p == '\n') *p = ' ';
    }
    return text;
}

/* Windows are measured from where the previous one stopped, not from the line feed just
 * written, and the break candidate survives from window to window. */
char *strWordWrap(char *text, int width)
{
    if (text == nullptr || width < 1) return text;
    char *pos = text;
    char *lastBreak = nullptr;
    while (*pos != '\0') {
        int column = 0;
        while (*pos != '\0' && column < width) {
            if (*pos == ' ') lastBreak = pos;
            if (*pos == '\n') {
                lastBreak = pos;
                column = 0;
            }
            column++;
            pos++;
        }
        if (column == width && lastBreak != nullptr) *lastBreak = '\n';
    }
    return text;
}

} // extern "C"
