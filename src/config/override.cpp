/* override.cpp - a value a program sets over what its configuration file says (a command
 * line option that applies to every task, say): a new first entry of the section. A
 * configuration loaded in place is read-only; configDetach makes it editable first. */
#include "config/internal.h"

#include <cstdlib>

#include "support/strops.h"

extern "C" int configOverride(ConfigFile *config, const char *sectionName, const char *key,
                              const char *value)
{
    if (config == nullptr || key == nullptr || value == nullptr) return CONFIG_BAD_PARAMETER;
    if (config->readOnly) return CONFIG_READ_ONLY;
    ConfigSection *section = configFindSection(config, sectionName);
    if (section == nullptr) return CONFIG_BAD_PARAMETER;
    auto *entry = static_cast<ConfigEntry *>(zeroAlloc(sizeof(ConfigEntry)));
    if (entry == nullptr) return CONFIG_OUT_OF_MEMORY;
    entry->ownsTexts = 1;
    entry->key = configFoldedCopy(key);
    entry->keyWritten = strDup(key);
    entry->value = strDup(value);
    if (entry->key == nullptr || entry->keyWritten == nullptr || entry->value == nullptr) {
        free(entry->key);
        free(entry->keyWritten);
        free(entry->value);
        free(entry);
        return CONFIG_OUT_OF_MEMORY;
    }
    entry->next = section->entries;
    if (section->entries != nullptr) section->entries->prev = entry;
    section->entries = entry;
    return CONFIG_OK;
}
