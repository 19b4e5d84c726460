/* release.cpp - creating an empty configuration and releasing one, with the optional listing
 * of which entries were used this run. */
#include "config/internal.h"

#include <cstdlib>

#include "support/liblog.h"
#include "support/strops.h"

namespace
{

// Prints one line per section that has entries, under the section's written name, then one line
// per entry: "Y" or "N" for its used flag, then the key as written. Sections with no entries are
// left out.
void listUsage(const ConfigFile *config)
{
    libLog("Config entries used this run:\n");
    for (const ConfigSection *s = config->sections; s; s = s->next) {
        if (!s->entries) continue;
        libLog("Section: %s\n", s->nameWritten);
        for (const ConfigEntry *e = s->entries; e; e = e->next)
            libLog("  %s %s\n", e->used ? "Y" : "N", e->keyWritten);
    }
}

// Frees a section's whole entry chain. An entry's key and value are freed only when the
// configuration copies its texts or the entry's ownsTexts flag is set. Otherwise they are not
// freed here. The written key and the comments are always freed.
void freeEntries(ConfigEntry *entry, bool copied)
{
    while (entry) {
        // The next link is read before the entry itself is freed.
        ConfigEntry *next = entry->next;
        if (copied || entry->ownsTexts) {
            free(entry->key);
            free(entry->value);
        }
        free(entry->keyWritten);
        configCommentClear(&entry->comments);
        free(entry);
        entry = next;
    }
}

} // namespace

// Only the CONFIG_LOAD_COPY bit of options is looked at. It sets copying to 1, which decides later
// what configRelease frees.
ConfigFile *configCreate(int options)
{
    auto *config = static_cast<ConfigFile *>(zeroAlloc(sizeof(ConfigFile)));
    if (config) config->copying = (options & CONFIG_LOAD_COPY) ? 1 : 0;
    return config;
}

void configRelease(ConfigFile **holder)
{
    // A null holder, or a holder that already points at null, does nothing. The caller's pointer
    // is cleared before any freeing, so it never points at freed memory.
    if (!holder || !*holder) return;
    ConfigFile *config = *holder;
    *holder = nullptr;

    int listUnused = 0;
    // The ListUnused setting is read while the sections are still whole, because the listing walks
    // them. When the setting is absent, the default 0 leaves the listing off.
    configBool(config, "ConfigHelp", "ListUnused", &listUnused, 0);
    if (listUnused) listUsage(config);

    const bool copied = config->copying != 0;
    ConfigSection *section = config->sections;
    while (section) {
        ConfigSection *next = section->next;
        freeEntries(section->entries, copied);
        // The section name is freed only in copying mode, matching how freeEntries treats keys and
        // values. nameWritten is freed either way.
        if (copied) free(section->name);
        free(section->nameWritten);
        configCommentClear(&section->comments);
        free(section);
        section = next;
    }
    configCommentClear(&config->trailingComments);
    free(config->text);
    free(config->fileName);
    free(config->directory);
    free(config);
}
