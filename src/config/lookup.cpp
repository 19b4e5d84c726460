/* lookup.cpp - finding sections (two caches and a wrapping cursor) and entries, and the
 * lookup that falls back to the "Default" section. */
#include "config/internal.h"

#include <cstdlib>
#include <cstring>

#include "support/liblog.h"
#include "support/strops.h"

namespace
{

// Section names are compared after folding (trimmed, upper-cased), so any spelling of "Default",
// such as " default ", equals this text.
constexpr const char *kDefaultName = "DEFAULT";

// The present value of key in the named section, copied, the entry marked used. 1 when found.
int valueIn(ConfigFile *config, const char *sectionName, const char *key, char **value)
{
    // A missing section gives a null section, and configFindEntry returns null for that, so a
    // missing section ends here without a separate check.
    ConfigEntry *entry = configFindEntry(configFindSection(config, sectionName), key);
    if (!entry) return 0;
    // The entry is marked used even when its value is null. A null value, which a copying parse
    // leaves for "key=", counts as not found, so the caller falls back to Default.
    entry->used = 1;
    if (!entry->value) return 0;
    // A failed copy still reports 1 and leaves *value as it was; configLong handles that case.
    if (value) *value = strDup(entry->value);
    return 1;
}

} // namespace

ConfigSection *configFindSection(ConfigFile *config, const char *name)
{
    if (!config || !name || !config->sections) return nullptr;
    char *wanted = configFoldedCopy(name);
    if (!wanted) return nullptr;
    const bool isDefault = strcmp(wanted, kDefaultName) == 0;
    ConfigSection *found = nullptr;
    if (isDefault && config->defaultCache) {
        found = config->defaultCache;
    } else if (config->namedCache && strcmp(config->namedCache->name, wanted) == 0) {
        found = config->namedCache;
    } else {
        // The search starts at the last section found and wraps to the head, stopping when it is
        // back at the start, so each section is compared once. With A, B, C and the cursor on B,
        // looking for A visits B, C, then A.
        ConfigSection *start = config->cursor ? config->cursor : config->sections;
        ConfigSection *s = start;
        do {
            if (strcmp(s->name, wanted) == 0) {
                found = s;
                break;
            }
            s = s->next ? s->next : config->sections;
        } while (s != start);
        // A miss leaves the cursor and both caches unchanged.
        if (found) {
            config->cursor = found;
            if (isDefault)
                config->defaultCache = found;
            else
                config->namedCache = found;
        }
    }
    free(wanted);
    return found;
}

ConfigEntry *configFindEntry(ConfigSection *section, const char *key)
{
    if (!section || !key) return nullptr;
    char *wanted = configFoldedCopy(key);
    if (!wanted) return nullptr;
    ConfigEntry *entry = section->entries;
    // The first match wins. configOverride puts its entry first, so an override shadows the file's
    // own entry.
    while (entry && strcmp(entry->key, wanted) != 0)
        entry = entry->next;
    free(wanted);
    return entry;
}

char *configValue(ConfigSection *section, const char *key)
{
    ConfigEntry *entry = configFindEntry(section, key);
    if (!entry) return nullptr;
    entry->used = 1;
    return strDup(entry->value);
}

int configLookup(ConfigFile *config, const char *sectionName, const char *key, char **value)
{
    if (!config || !key) return 0;
    if (valueIn(config, sectionName, key, value)) return 1;
    // This lookup also serves a null or missing sectionName. "Default" folds to DEFAULT, so it
    // goes through defaultCache.
    if (valueIn(config, "Default", key, value)) {
        if (config->logDefaults) libLog("Using %s from default section\n", key);
        return 1;
    }
    if (config->logDefaults) libLog("Failed to find %s in default section\n", key);
    return 0;
}
