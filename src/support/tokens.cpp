/* tokens.cpp - re-entrant tokenizing and comma-separated lists with quoted fields.
 * All state lives in the caller's position variable; texts are cut in place. */
#include "support/strops.h"

#include <stdlib.h>
#include <string.h>

extern "C" {

char *strToken(char *text, const char *delimiters, char **position)
{
    if (position == nullptr || delimiters == nullptr) return nullptr;
    // A non-null text starts a new scan; null continues from *position.
    char *p = text != nullptr ? text : *position;
    if (p == nullptr) return nullptr;
    p += strspn(p, delimiters);
    // Position is left at the NUL, so every later call with a null text also returns null.
    if (*p == '\0') {
        *position = p;
        return nullptr;
    }
    char *token = p;
    p += strcspn(p, delimiters);
    // Example: "  a,,b" with delimiters " ," yields "a", then "b", then null.
    if (*p != '\0') {
        *p = '\0';
        *position = p + 1;
    } else {
        *position = p;
    }
    return token;
}

/* Scans a quoted field from its opening quote; returns the closing quote or the end. */
static char *findClosingQuote(char *field)
{
    char *p = field + 1;
    while (*p != '\0' && *p != '"') {
        if (*p == '\\') {
            // A backslash as the last byte returns a pointer to the NUL, so the caller sees no
            // closing quote.
            if (p[1] == '\0') return p + 1;
            // The escaped byte is stepped over, so \" does not end the field.
            p++;
        }
        p++;
    }
    return p;
}

char *csvNextField(char *text, char **position)
{
    if (position == nullptr) return nullptr;
    // When text is null, the scan continues from *position; a null *position means every field has
    // been returned.
    if (text != nullptr) *position = text;
    char *field = *position;
    if (field == nullptr) return nullptr;

    // Unquoted fields are cut at the first comma and kept as written. "a," gives "a", then "",
    // then null.
    if (*field != '"') {
        char *comma = strchr(field, ',');
        if (comma != nullptr) {
            *comma = '\0';
            *position = comma + 1;
        } else {
            *position = nullptr;
        }
        return field;
    }

    // Example: "\"x,y\",z" yields x,y (quotes removed), then z.
    char *p = findClosingQuote(field);
    if (*p == '"') p++;
    if (*p == ',') {
        *p = '\0';
        *position = p + 1;
    } else {
        /* text after the closing quote: the field runs to the end, uncut */
        *position = nullptr;
    }
    csvUnquote(field);
    return field;
}

int csvUnquote(char *field)
{
    if (field == nullptr) return 0;
    size_t length = strlen(field);
    // Only a field with a quote at both ends is rewritten.
    if (length < 2 || field[0] != '"' || field[length - 1] != '"') return 0;
    char *out = field;
    for (char *in = field; *in != '\0'; in++) {
        // Every unescaped quote is dropped, not only the outer two: "\"a\"\"b\"" becomes ab. The
        // output is never longer than the input, so the rewrite can happen in place.
        if (*in == '"') continue;
        if (*in == '\\' && in[1] != '\0') {
            in++;
            switch (*in) {
            case 'n': *out++ = '\n'; break;
            case 'r': *out++ = '\r'; break;
            case 't': *out++ = '\t'; break;
            default: *out++ = *in; break;
            }
            continue;
        }
        *out++ = *in;
    }
    *out = '\0';
    return 1;
}

int csvSplit(const char *text, int *count, char ***array)
{
    if (text == nullptr || *text == '\0' || count == nullptr || array == nullptr) return 0;
    // The fields are cut out of a copy, because csvNextField writes NULs into its text.
    char *copy = strDup(text);
    if (copy == nullptr) return 0;
    size_t commas = 0;
    // Each field after the first needs a comma before it, so commas + 1 slots always suffice.
    // Commas inside quotes only leave slots unused.
    for (const char *p = copy; *p != '\0'; p++) commas += (*p == ',');
    char **fields = static_cast<char **>(zeroAllocArray(commas + 1, sizeof(char *)));
    if (fields == nullptr) {
        free(copy);
        return 0;
    }
    int n = 0;
    char *position = nullptr;
    // The n <= commas condition keeps every write inside the commas + 1 slots.
    for (char *field = csvNextField(copy, &position); field != nullptr && (size_t)n <= commas;
         field = csvNextField(nullptr, &position)) {
        fields[n] = strDup(field);
        // a missing field would read as an empty one
        if (fields[n++] == nullptr) {
            free(copy);
            // n already counts the failed null slot, and strArrayFree releases the entries copied
            // before it together with the array.
            strArrayFree(&n, &fields);
            return 0;
        }
    }
    free(copy);
    *array = fields;
    *count = n;
    return 1;
}

} // extern "C"
