/* known.cpp - the keys of a section checked against the names a reader knows: every other
 * key reported, with the known name nearest to it when it looks like a slip of the pen. */
#include "config/config.h"
#include "support/nothrow.h"
#include "support/strbuf.h"

#include <ctype.h>
#include <limits.h>
#include <stdarg.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <vector>

namespace
{

// Edit distance of two names without regard to letter case; INT_MAX (no name is near) when
// memory runs out.
int distance(const char *a, const char *b)
{
    size_t n = strlen(a), m = strlen(b);
    std::vector<int> row;
    if (!noThrowRan([&] { row.resize(m + 1); })) return INT_MAX;
    for (size_t j = 0; j <= m; j++)
        row[j] = (int)j;
    for (size_t i = 1; i <= n; i++) {
        int diagonal = row[0];
        row[0] = (int)i;
        for (size_t j = 1; j <= m; j++) {
            int above = row[j];
            int same = tolower((unsigned char)a[i - 1]) == tolower((unsigned char)b[j - 1]);
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[m];
}

} // namespace

extern "C" {

void configReport(ConfigKeyReport sink, void *context, int level, const char *format, ...)
{
    if (sink == nullptr) return;
    va_list args;
    va_start(args, format);
    StringBuilder *line = stringBuilderFormat(format, args);
    va_end(args);
    if (line == nullptr) return;
    sink(context, level, line->data);
    stringBuilderFree(line);
}

const char *configClosestName(const char *word, const char *const *names, int count)
{
    if (word == nullptr) return nullptr;
    // a slip of a letter or two; longer names tolerate one more
    int allowed = strlen(word) >= 12 ? 3 : 2;
    const char *best = nullptr;
    int bestDistance = allowed + 1;
    for (int i = 0; i < count; i++) {
        int d = distance(word, names[i]);
        if (d < bestDistance) {
            best = names[i];
            bestDistance = d;
        }
    }
    return best;
}

int configCheckSectionKeys(ConfigFile *config, const char *section, const char *const *known,
                           int knownCount, ConfigKeyReport sink, void *context)
{
    ConfigSection *found = configFindSection(config, section);
    if (found == nullptr) return 0;
    const char *sectionName = found->nameWritten ? found->nameWritten : section;
    int unknown = 0;
    for (ConfigEntry *entry = found->entries; entry != nullptr; entry = entry->next) {
        const char *written = entry->keyWritten ? entry->keyWritten : entry->key;
        bool listed = false;
        for (int i = 0; i < knownCount && !listed; i++)
            listed = strcasecmp(written, known[i]) == 0;
        if (listed) continue;
        ++unknown;
        const char *near = configClosestName(written, known, knownCount);
        if (near != nullptr)
            configReport(sink, context, CONFIG_WARNING_LEVEL,
                         "Warning, unknown parameter %s in section %s; did you mean %s?\n", written,
                         sectionName, near);
        else
            configReport(sink, context, CONFIG_WARNING_LEVEL,
                         "Warning, unknown parameter %s in section %s\n", written, sectionName);
    }
    return unknown;
}

} // extern "C"
