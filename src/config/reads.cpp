/* reads.cpp - the typed reads: string, integer with its range rule, boolean and comma list,
 * each over the lookup with the "Default" fallback. */
#include "config/internal.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "support/liblog.h"
#include "support/strops.h"

namespace
{

// For two runs of ten digits, byte order matches numeric order, so "2147483648" compares greater.
constexpr const char *kIntMaxText = "2147483647";

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The decimal number at the start of text (blanks, a sign, digits), held to the int range.
int leadingNumber(const char *text)
{
    while (isBlank(*text))
        ++text;
    bool negative = *text == '-';
    if (*text == '-' || *text == '+') ++text;
    long long magnitude = 0;
    // Digits stop adding once the magnitude passes INT_MAX + 1, so long runs cannot overflow.
    // "99999999999" stops at 9999999999 and clamps to INT_MAX; "-2147483648" gives INT_MIN; no
    // digits gives 0.
    for (; *text >= '0' && *text <= '9'; ++text)
        if (magnitude <= static_cast<long long>(INT_MAX) + 1)
            magnitude = magnitude * 10 + (*text - '0');
    if (negative)
        return magnitude > static_cast<long long>(INT_MAX) ? INT_MIN : static_cast<int>(-magnitude);
    return magnitude > INT_MAX ? INT_MAX : static_cast<int>(magnitude);
}

// Unsigned values too long for the int range are caught by their text, not their number.
bool exceedsIntMax(const char *value)
{
    size_t digits = 0;
    while (value[digits] >= '0' && value[digits] <= '9')
        ++digits;
    // Only digits at the very start are counted. A leading blank, a sign or a negative value skips
    // this check, and leadingNumber then clamps on its own.
    return digits >= 11 || (digits == 10 && strcmp(value, kIntMaxText) > 0);
}

} // namespace

int configString(ConfigFile *config, const char *section, const char *key, char **result,
                 const char *defaultValue)
{
    if (!config || !result) return 0;
    char *value = nullptr;
    int found = configLookup(config, section, key, &value);
    *result = found ? value : strDup(defaultValue);
    if (*result) csvUnquote(*result);
    return found;
}

int configLong(ConfigFile *config, const char *section, const char *key, int *result,
               int defaultValue)
{
    if (!config || !result) return 0;
    char *value = nullptr;
    if (!configLookup(config, section, key, &value)) {
        *result = defaultValue;
        return 0;
    }
    // This relies on configLookup reporting success with value still null when its copy fails.
    if (!value) { // found, but the copy failed
        *result = defaultValue;
        return 1;
    }
    if (exceedsIntMax(value)) {
        libLog("WARNING: Exceeded INT_MAX=%ld at %s for key %s in section/default %s, using "
               "INT_MAX\n",
               static_cast<long>(INT_MAX), value, key, section ? section : "");
        *result = INT_MAX;
    } else {
        *result = leadingNumber(value);
    }
    free(value);
    return 1;
}

int configBool(ConfigFile *config, const char *section, const char *key, int *result,
               int defaultValue)
{
    if (!config || !result) return 0;
    char *value = nullptr;
    if (!configLookup(config, section, key, &value)) {
        *result = defaultValue;
        return 0;
    }
    *result = value ? configBoolWord(value) : defaultValue;
    free(value);
    return 1;
}

int configList(ConfigFile *config, const char *section, const char *key, int *count, char ***array)
{
    if (!config || !count || !array) return 0;
    char *value = nullptr;
    // When the key is missing or its value is empty, count and array are left unchanged.
    if (!configLookup(config, section, key, &value)) return 0;
    if (!value || !*value) {
        free(value);
        return 0;
    }
    int n = 0;
    char **items = nullptr;
    // When csvSplit fails, count is 0 and array is null, yet the key still counts as found.
    if (csvSplit(value, &n, &items)) {
        *count = n;
        *array = items;
    } else {
        *count = 0;
        *array = nullptr;
    }
    free(value);
    return 1;
}

int configBoolWord(const char *text)
{
    if (!text || !*text) return 0;
    // Only the first ten bytes are lower-cased, and the zero fill keeps head terminated.
    char head[11] = {};
    for (int i = 0; i < 10 && text[i]; ++i)
        head[i] =
            (text[i] >= 'A' && text[i] <= 'Z') ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    static constexpr struct {
        const char *prefix;
        int truth;
    } kWords[] = {{"y", 1}, {"n", 0}, {"on", 1}, {"off", 0}, {"true", 1}, {"false", 0}};
    // Matching is by prefix and in order: "Yes" gives 1 and "none" gives 0. "tru" matches no word,
    // so it falls through to the number test.
    for (const auto &word : kWords)
        if (strncmp(head, word.prefix, strlen(word.prefix)) == 0) return word.truth;
    // The number test decides the rest: "2" gives 1, while "0" and "abc" give 0.
    return leadingNumber(head) != 0;
}
