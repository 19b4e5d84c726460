// libFuzzer target: any byte string as a configuration file, parsed both ways (in place and
// copying), then every section and key read back through the lookups and typed reads and the
// store written out again. Nothing may crash, overread or leak.
#include "config/config.h"
#include "support/strops.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace
{

// Reads key of section through every typed read and the default-section lookup.
void readAll(ConfigFile *config, const char *section, const char *key)
{
    char *text = nullptr;
    configString(config, section, key, &text, "\"fallback\"");
    std::free(text);
    int number = 0, flag = 0, count = 0;
    configLong(config, section, key, &number, -1);
    configBool(config, section, key, &flag, 0);
    char **array = nullptr;
    if (configList(config, section, key, &count, &array)) strArrayFree(&count, &array);
    char *value = nullptr;
    if (configLookup(config, section, key, &value)) std::free(value);
    configBoolWord(key);
}

void exercise(const char *text, int options)
{
    ConfigFile *config = configCreate(options);
    if (!config) return;
    if (configParse(config, text) == CONFIG_OK) {
        // The logging of default fallbacks takes its own path through the lookup.
        config->logDefaults = text[0] & 1;
        for (ConfigSection *section = config->sections; section; section = section->next) {
            const char *name = section->nameWritten ? section->nameWritten : section->name;
            if (configFindSection(config, name) == nullptr) std::abort();
            for (ConfigEntry *entry = section->entries; entry; entry = entry->next) {
                const char *key = entry->keyWritten ? entry->keyWritten : entry->key;
                if (!key) continue;
                readAll(config, name, key);
                char *value = configValue(section, key);
                std::free(value);
            }
        }
        readAll(config, "Default", "missing");
        char *written = nullptr;
        if (configWrite(config, nullptr, &written) == CONFIG_OK) {
            // What the store writes must parse again.
            ConfigFile *again = configCreate(CONFIG_LOAD_COPY);
            if (again && written[0] && configParse(again, written) == CONFIG_BAD_PARAMETER)
                std::abort();
            configRelease(&again);
        }
        std::free(written);
    }
    configRelease(&config);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char *text = static_cast<char *>(std::malloc(size + 1));
    if (!text) return 0;
    std::memcpy(text, data, size);
    text[size] = '\0';
    exercise(text, 0);
    exercise(text, CONFIG_LOAD_COPY);
    std::free(text);
    return 0;
}
