/* write.cpp - the file text of a configuration (or one of its sections) as it would be saved:
 * comments, section lines and key=value lines, each ended by CR LF. */
#include "config/internal.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/strops.h"

namespace
{

// Every written line ends in CR LF, including comment lines and the blank line after each section.
constexpr const char *kLineEnd = "\r\n";

// Each stored comment line is written back with a "//" prefix in front of its text.
void appendComments(std::string &out, const CommentBlock &block)
{
    for (int i = 0; i < block.count; ++i)
        out.append("//").append(block.lines[i]).append(kLineEnd);
}

// Writes the section's comments, then "[name]" using the written spelling when there is one. Each
// entry follows as its comments plus "key=value". An entry with a null value gives "key=". A blank
// line closes the section.
void appendSection(std::string &out, const ConfigSection *section)
{
    appendComments(out, section->comments);
    const char *name = section->nameWritten ? section->nameWritten : section->name;
    out.append("[").append(name).append("]").append(kLineEnd);
    for (const ConfigEntry *e = section->entries; e; e = e->next) {
        appendComments(out, e->comments);
        out.append(e->keyWritten ? e->keyWritten : e->key).append("=");
        if (e->value) out.append(e->value);
        out.append(kLineEnd);
    }
    out.append(kLineEnd);
}

} // namespace

int configWrite(ConfigFile *config, const char *sectionName, char **text)
{
    // *text is set to null before anything else, so the caller sees null on every failure path
    // after this point.
    if (!text) return CONFIG_BAD_PARAMETER;
    *text = nullptr;
    if (!config) return CONFIG_BAD_PARAMETER;
    char *wanted = nullptr;
    if (sectionName) {
        // The requested name is folded with configFoldedCopy, then compared with strcmp against
        // each section's stored name.
        wanted = configFoldedCopy(sectionName);
        if (!wanted) return CONFIG_OUT_OF_MEMORY;
    }
    int rc = CONFIG_OK;
    try {
        std::string out;
        for (const ConfigSection *s = config->sections; s; s = s->next)
            if (!wanted || strcmp(s->name, wanted) == 0) appendSection(out, s);
        // Trailing comments belong to the whole file, so they are written only when no section was
        // asked for.
        if (!wanted) appendComments(out, config->trailingComments);
        // strDupN takes an int length. Text of INT_MAX bytes or more is therefore never copied,
        // and the call reports CONFIG_OUT_OF_MEMORY.
        if (out.size() < static_cast<size_t>(INT_MAX))
            *text = strDupN(out.data(), static_cast<int>(out.size()));
        if (!*text) rc = CONFIG_OUT_OF_MEMORY;
    } catch (...) { // only allocation can fail here
        rc = CONFIG_OUT_OF_MEMORY;
    }
    // wanted is freed on every path that gets past its allocation, including the catch.
    free(wanted);
    return rc;
}
