/* detach.cpp - a configuration loaded in place made editable: every name and value that points
 * into the file buffer becomes a copy of its own, so that lookups answer exactly as before
 * (empty values stay present) and editing no longer reaches into the file's text. */
#include "config/internal.h"

#include <cstdlib>

#include "support/strops.h"

namespace
{

// Every text that still points into the buffer: section names, and the keys and values of
// entries that are not copies already.
int countBorrowed(const ConfigFile *config)
{
    int count = 0;
    for (const ConfigSection *s = config->sections; s; s = s->next) {
        ++count;
        for (const ConfigEntry *e = s->entries; e; e = e->next)
            if (!e->ownsTexts) count += 2;
    }
    return count;
}

// The slots of those texts, in the order countBorrowed counts them.
void listBorrowed(ConfigFile *config, char ***slots)
{
    int n = 0;
    for (ConfigSection *s = config->sections; s; s = s->next) {
        slots[n++] = &s->name;
        for (ConfigEntry *e = s->entries; e; e = e->next) {
            if (e->ownsTexts) continue;
            slots[n++] = &e->key;
            slots[n++] = &e->value;
        }
    }
}

} // namespace

int configDetach(ConfigFile *config)
{
    if (config == nullptr) return CONFIG_BAD_PARAMETER;
    if (config->copying) return CONFIG_OK;
    const int count = countBorrowed(config);
    auto **slots =
        static_cast<char ***>(zeroAllocArray(static_cast<size_t>(count) + 1, sizeof(char **)));
    auto **copies =
        static_cast<char **>(zeroAllocArray(static_cast<size_t>(count) + 1, sizeof(char *)));
    int rc = slots != nullptr && copies != nullptr ? CONFIG_OK : CONFIG_OUT_OF_MEMORY;
    if (rc == CONFIG_OK) listBorrowed(config, slots);
    // every copy is made before any is put in place: on no memory nothing has changed
    for (int i = 0; rc == CONFIG_OK && i < count; ++i) {
        if (*slots[i] == nullptr) continue;
        copies[i] = strDup(*slots[i]);
        if (copies[i] == nullptr) rc = CONFIG_OUT_OF_MEMORY;
    }
    for (int i = 0; i < count && copies != nullptr; ++i) {
        if (rc == CONFIG_OK)
            *slots[i] = copies[i];
        else
            free(copies[i]);
    }
    free(slots);
    free(copies);
    if (rc != CONFIG_OK) return rc;
    config->copying = 1;
    config->readOnly = 0;
    return CONFIG_OK;
}
