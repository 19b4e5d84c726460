/* parse.cpp - cutting configuration text into sections, entries and comment blocks, in place
 * (pieces of the file buffer) or as copies. */
#include "config/internal.h"

#include <cstdlib>
#include <cstring>

#include "support/liblog.h"
#include "support/strops.h"

namespace
{

// Carries the position in the text from line to line of one parse.
struct ParseState {
    ConfigFile *config;
    bool inPlace;
    ConfigSection *lastSection; // where new sections are appended
    // Starts null on every parse. Entry lines met before the first section line of this text are
    // ignored, even if the configuration already has sections.
    ConfigSection *current;     // section of the latest section line of this text
    ConfigEntry *lastEntry;
    // Comment lines wait here until the next section or entry takes them; comments left at the end
    // go to trailingComments.
    CommentBlock pending;
};

bool isEntryStart(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // The '\0' test is needed because strchr also finds the terminator. Lines starting with '#' or
    // ';' are therefore never entries.
    return c != '\0' && strchr("$%.-&,'_", c) != nullptr;
}

// Trims [*start, *end) in place and terminates it.
void trimPiece(char **start, char **end)
{
    // The terminator is written at *end, so end must point at a writable byte: a line break, the
    // final NUL, or ']'.
    while (*start < *end && strIsTrimSpace(**start))
        ++*start;
    while (*end > *start && strIsTrimSpace((*end)[-1]))
        --*end;
    **end = '\0';
}

// The folded name and the name as written, either pointing into the buffer or copied.
int takeName(const ParseState &st, char *piece, char **folded, char **written)
{
    *written = strDup(piece);
    if (!*written) return CONFIG_OUT_OF_MEMORY;
    if (st.inPlace) {
        // In place, the buffer text itself is upper-cased and kept as the folded name.
        configUpperInPlace(piece);
        *folded = piece;
        return CONFIG_OK;
    }
    *folded = strDup(piece);
    if (!*folded) {
        free(*written);
        *written = nullptr;
        return CONFIG_OUT_OF_MEMORY;
    }
    configUpperInPlace(*folded);
    return CONFIG_OK;
}

int addSection(ParseState &st, char *line)
{
    // Example: "[ Main ]x" gives written "Main" and folded "MAIN". The ']' is overwritten and text
    // after it is ignored.
    char *start = line + 1;
    char *end = strchr(start, ']');
    trimPiece(&start, &end);
    auto *section = static_cast<ConfigSection *>(zeroAlloc(sizeof(ConfigSection)));
    if (!section) return CONFIG_OUT_OF_MEMORY;
    if (takeName(st, start, &section->name, &section->nameWritten) != CONFIG_OK) {
        free(section);
        return CONFIG_OUT_OF_MEMORY;
    }
    section->comments = st.pending;
    // Pending is emptied so the same comment lines are not attached twice.
    st.pending = CommentBlock{};
    section->prev = st.lastSection;
    if (st.lastSection)
        st.lastSection->next = section;
    else
        st.config->sections = section;
    st.lastSection = section;
    st.current = section;
    // The first entry of the new section then becomes its head.
    st.lastEntry = nullptr;
    return CONFIG_OK;
}

int addEntry(ParseState &st, char *line, char *equals)
{
    char *keyStart = line;
    char *keyEnd = equals;
    // Example: "Port = 80" gives key "Port" and value "80". The line was trimmed already, so only
    // the blanks before '=' need removing here.
    while (keyEnd > keyStart && (keyEnd[-1] == ' ' || keyEnd[-1] == '\t'))
        --keyEnd;
    *keyEnd = '\0';
    char *value = equals + 1;
    while (*value == ' ' || *value == '\t')
        ++value;

    auto *entry = static_cast<ConfigEntry *>(zeroAlloc(sizeof(ConfigEntry)));
    if (!entry) return CONFIG_OUT_OF_MEMORY;
    if (takeName(st, keyStart, &entry->key, &entry->keyWritten) != CONFIG_OK) {
        free(entry);
        return CONFIG_OUT_OF_MEMORY;
    }
    // In place, an empty value stays an empty string, which lookups find. A copy is made only for
    // non-empty text, so a copying parse leaves "key=" with a null value, which lookups treat as
    // absent.
    if (st.inPlace) {
        entry->value = value;
    } else if (*value) {
        entry->value = strDup(value);
        if (!entry->value) {
            free(entry->key);
            free(entry->keyWritten);
            free(entry);
            return CONFIG_OUT_OF_MEMORY;
        }
    }
    entry->comments = st.pending;
    st.pending = CommentBlock{};
    entry->prev = st.lastEntry;
    if (st.lastEntry)
        st.lastEntry->next = entry;
    else
        st.current->entries = entry;
    st.lastEntry = entry;
    return CONFIG_OK;
}

int addComment(ParseState &st, const char *line)
{
    // Only the two slashes are skipped: "// note" keeps " note".
    const char *text = line + 2;
    // The line is trimmed already, so only an empty comment is left to drop.
    if (*text == '\0') return CONFIG_OK;
    return configCommentAdd(&st.pending, text);
}

int parseLine(ParseState &st, char *line, size_t length)
{
    // This looks for the two characters '^' and 'M', not a carriage return byte. It only logs a
    // warning, and the line is still parsed.
    if (strstr(line, "^M")) libLog("WARNING: ^M characters in line\n");
    // A line starting with '[' that has no ']' falls through and is ignored, because '[' cannot
    // start an entry.
    if (line[0] == '[' && strchr(line, ']')) return addSection(st, line);
    if (length >= 2 && line[0] == '/' && line[1] == '/') return addComment(st, line);
    if (st.current && isEntryStart(line[0])) {
        char *equals = strchr(line, '=');
        if (equals) return addEntry(st, line, equals);
    }
    return CONFIG_OK;
}

} // namespace

int configParseBuffer(ConfigFile *config, char *buffer, bool inPlace)
{
    // Sections are appended after the configuration's existing last one, so a second parse adds to
    // the first.
    ParseState st{config, inPlace, config->sections, nullptr, nullptr, CommentBlock{}};
    while (st.lastSection && st.lastSection->next)
        st.lastSection = st.lastSection->next;

    int rc = CONFIG_OK;
    char *p = buffer;
    while (*p && rc == CONFIG_OK) {
        // Runs of CR and LF are skipped, so CRLF and LF line endings and blank lines all work.
        while (*p == '\r' || *p == '\n')
            ++p;
        if (!*p) break;
        char *start = p;
        while (*p && *p != '\r' && *p != '\n')
            ++p;
        char *end = p;
        // p moves past the break byte before trimPiece writes its terminator at end. That write
        // lands on the break byte, never on the next line.
        if (*p) ++p; // the break byte is overwritten by trimPiece below
        trimPiece(&start, &end);
        if (start == end) continue;
        rc = parseLine(st, start, static_cast<size_t>(end - start));
    }
    // On failure the pending comments are freed, and the result is out of memory even if every
    // line parsed.
    if (configCommentMove(&config->trailingComments, &st.pending) != CONFIG_OK) {
        configCommentClear(&st.pending);
        rc = CONFIG_OUT_OF_MEMORY;
    }
    return rc;
}
