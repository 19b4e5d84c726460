/* names.cpp - the name table of the 34 character sets, its one alias, the loose name
 * comparison and reading the encoding that an XML declaration names. */
#include "charsets/charsets.h"
#include "support/strops.h"

#include <cstdlib>
#include <cstring>

namespace
{

// Position i holds the name of charset id i: charsetName reads it, and charsetIdFromName returns
// the position that matches.
constexpr const char *kNames[CHARSET_COUNT] = {
    "ISO-8859-1",   "UTF-8",        "ISO-10646-UCS-2", "windows-1253",
    "ISO-8859-7",   "windows-1255", "ISO-8859-8",      "windows-1256",
    "ISO-8859-6",   "windows-1251", "KOI8-R",          "ISO-8859-5",
    "TIS-620",      "windows-1250", "ISO-8859-2",      "windows-1254",
    "GBK",          "Big5",         "KS_C_5601-1987",  "Shift_JIS",
    "JIS_Encoding", "EUC-JP",       "IBM866",          "windows-1258",
    "windows-1257", "ISO-8859-4",   "IBM850",          "windows-1252",
    "ISO-8859-3",   "ISO-8859-9",   "ISO-8859-10",     "ISO-8859-13",
    "ISO-8859-15",  "x-mac-arabic",
};

struct Alias {
    const char *alias;
    const char *name;
};
// An alias is replaced by its name before the table is searched.
constexpr Alias kAliases[] = {{"GB2312", "GBK"}};

// These characters are skipped on both sides, so "iso_8859 1" and "ISO-8859-1" compare equal;
// lower folds only ASCII letters.
bool ignorable(unsigned char c)
{
    return c == '-' || c == '_' || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' ||
           c == '\f';
}

unsigned char lower(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}

} // namespace

extern "C" {

// Gives 0 when either name is null or empty. A name made only of skipped characters matches only
// another such name.
int charsetNamesEqual(const char *a, const char *b)
{
    if (a == nullptr || b == nullptr || *a == '\0' || *b == '\0') return 0;
    const auto *p = reinterpret_cast<const unsigned char *>(a);
    const auto *q = reinterpret_cast<const unsigned char *>(b);
    for (;;) {
        while (*p && ignorable(*p))
            p++;
        while (*q && ignorable(*q))
            q++;
        // The names are equal only when both run out together, so "UTF-8" against "UTF-8X" gives
        // 0.
        if (*p == '\0' || *q == '\0') return *p == *q;
        if (lower(*p) != lower(*q)) return 0;
        p++;
        q++;
    }
}

int charsetIdFromName(const char *name)
{
    if (name == nullptr || *name == '\0') return CHARSET_NONE;
    for (const Alias &alias : kAliases) {
        if (charsetNamesEqual(name, alias.alias)) {
            name = alias.name;
            break;
        }
    }
    for (int id = 0; id < CHARSET_COUNT; id++) {
        if (charsetNamesEqual(name, kNames[id])) return id;
    }
    return CHARSET_NONE;
}

const char *charsetName(int id)
{
    return id >= 0 && id < CHARSET_COUNT ? kNames[id] : nullptr;
}

// Once "<?xml " appears anywhere, the first "encoding" anywhere in the text is read, even outside
// the declaration, and characters strIsTrimSpace accepts may surround the equals sign. <?xml
// version="1.0" encoding = 'Shift_JIS'?> gives 19, the position of Shift_JIS.
int detectXmlEncoding(const char *text)
{
    if (text == nullptr || strstr(text, "<?xml ") == nullptr) return CHARSET_NONE;
    const char *p = strstr(text, "encoding");
    if (p == nullptr) return CHARSET_NONE;
    p += strlen("encoding");
    while (strIsTrimSpace(*p))
        p++;
    if (*p != '=') return CHARSET_NONE;
    p++;
    while (strIsTrimSpace(*p))
        p++;
    char quote = *p;
    if (quote != '"' && quote != '\'') return CHARSET_NONE;
    const char *start = p + 1;
    const char *end = strchr(start, quote);
    if (end == nullptr) return CHARSET_NONE;
    // No known name is near this long; a copy on the stack cannot fail the way a heap one can.
    char name[64];
    size_t length = static_cast<size_t>(end - start);
    // A name of 64 bytes or more gives CHARSET_NONE.
    if (length >= sizeof name) return CHARSET_NONE;
    memcpy(name, start, length);
    name[length] = '\0';
    return charsetIdFromName(name);
}

} // extern "C"
