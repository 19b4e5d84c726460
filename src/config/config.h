/* config.h - the configuration store: sectioned key=value files held in memory, lookups with
 * fallback to the "Default" section, and typed reads (string, integer, boolean, list).
 * Editing operations, scrambled and XML save forms and their load options are not built. */
#ifndef ALERT_CONFIG_CONFIG_H
#define ALERT_CONFIG_CONFIG_H

#ifdef __cplusplus
extern "C" {
#endif

/* The result code of these operations must be looked at. */
#define CONFIG_NODISCARD __attribute__((warn_unused_result))

/* Result codes of the store; configErrorText gives their texts. */
enum {
    CONFIG_OK = 0,
    CONFIG_BAD_PARAMETER = -1,
    CONFIG_OUT_OF_MEMORY = -2,
    CONFIG_FILE_NOT_FOUND = -3,
    CONFIG_READ_ONLY = -4,
    CONFIG_SECTION_EXISTS = -5,
    CONFIG_KEY_EXISTS = -6
};

/* Options of configLoad and configCreate, combined with |. */
enum {
    CONFIG_LOAD_CREATE = 0x1, /* a missing or empty file gives an empty configuration */
    CONFIG_LOAD_COPY = 0x2    /* copying parse instead of the in-place parse */
};

/* Comment lines that stood before a section or entry: the text after "//" of each, trailing
 * blanks removed; empty comments are not kept. */
typedef struct CommentBlock {
    int count;
    char **lines;
} CommentBlock;

typedef struct ConfigEntry {
    char *key;        /* upper-cased, used for comparison */
    char *keyWritten; /* as written in the file */
    char *value;      /* null when the copying parse met an empty value */
    int used;         /* set by every lookup that reaches the entry */
    int ownsTexts;    /* key and value are copies of their own (configOverride) */
    CommentBlock comments;
    struct ConfigEntry *prev;
    struct ConfigEntry *next;
} ConfigEntry;

typedef struct ConfigSection {
    char *name;        /* upper-cased, used for comparison */
    char *nameWritten; /* as written in the file */
    ConfigEntry *entries;
    CommentBlock comments;
    struct ConfigSection *prev;
    struct ConfigSection *next;
} ConfigSection;

/* One loaded file. Lookups move the caches and the cursor, so one configuration is used by
 * one thread at a time. */
typedef struct ConfigFile {
    char *text;      /* the file content; in-place parses point into it */
    int readOnly;    /* set by the in-place parse */
    int copying;     /* names and values are separate copies (CONFIG_LOAD_COPY) */
    char *fileName;  /* null when not loaded from a file */
    char *directory; /* the file's directory, else the working directory */
    ConfigSection *sections;
    CommentBlock trailingComments;
    ConfigSection *namedCache;   /* last named section found */
    ConfigSection *defaultCache; /* the "Default" section once found */
    ConfigSection *cursor;       /* section of the last successful find */
    int logDefaults;             /* log fallbacks to, and misses in, the default section */
} ConfigFile;

/* ---- Files and lookups ---- */

/* New empty configuration; options chooses the copying parse for later configParse calls.
 * Null when memory is exhausted. Release with configRelease. */
ConfigFile *configCreate(int options);

/* Loads fileName into *config (set to null first). Up to five attempts without delay: a file
 * that opens and is not empty is read whole (under a shared record lock when one can be taken)
 * and parsed; a missing or empty file gives -3 and the next attempt, or with
 * CONFIG_LOAD_CREATE an empty configuration at once; a failed read gives -1 after the fifth
 * attempt. -1 for a null name or holder, -2 when memory is exhausted. After an in-place parse
 * the boolean ListDefaults of section ConfigHelp sets logDefaults. */
CONFIG_NODISCARD int configLoad(const char *fileName, int options, ConfigFile **config);

/* Parses text into config, appending its sections. The copying parse copies every name and
 * value (an empty value becomes absent); the in-place parse keeps a copy of text as the
 * configuration's buffer, keeps empty values present, and is allowed once (-4 afterwards).
 * The text ends at its first NUL byte. 0, -1 for a null config or a null or empty text, -2
 * when memory is exhausted (the sections parsed so far stay). */
CONFIG_NODISCARD int configParse(ConfigFile *config, const char *text);

/* The section called name (case and surrounding blanks ignored), searched from the cursor and
 * wrapping, so of two sections with one name the answer depends on earlier finds. Moves the
 * cursor and fills a cache. Null when there is none or an argument is null. */
ConfigSection *configFindSection(ConfigFile *config, const char *name);

/* The first entry of section whose key equals key (case and surrounding blanks ignored);
 * null when there is none or an argument is null. Does not mark the entry used. */
ConfigEntry *configFindEntry(ConfigSection *section, const char *key);

/* New copy of the value of key in section, or null (no entry, absent value, no memory).
 * Marks the entry used even when its value is absent. */
char *configValue(ConfigSection *section, const char *key);

/* Looks key up in sectionName, then in section "Default". 1 and a new copy in *value (when
 * value is not null) when a present value was found, else 0 with *value untouched. With
 * logDefaults set, a fallback logs "Using <key> from default section" and a miss "Failed to
 * find <key> in default section" to the library log. */
int configLookup(ConfigFile *config, const char *sectionName, const char *key, char **value);

/* Puts key=value ahead of every entry of section sectionName, so that each lookup of key in
 * that section finds value, whatever the file said; key and value are copied and released with
 * the configuration. 0; -1 for a null argument or no such section; -4 for a read-only
 * configuration (loaded or parsed in place; see configDetach); -2 when memory is exhausted.
 * Nothing changes on failure. */
CONFIG_NODISCARD int configOverride(ConfigFile *config, const char *sectionName, const char *key,
                                    const char *value);

/* Makes a configuration parsed in place editable: every name and value becomes a copy of its
 * own (empty values stay present, so every lookup answers as before), the configuration turns
 * copying (later configParse calls copy) and is no longer read-only. 0 (also for a copying
 * configuration, which is left as it is); -1 for null; -2 when memory is exhausted (nothing
 * changes). */
CONFIG_NODISCARD int configDetach(ConfigFile *config);

/* The file text of every section, or only of those called sectionName when it is not null,
 * into *text (a new string the caller releases); every line ends with "\r\n". Trailing
 * comments are written only with the whole file. 0, -1 for null arguments, -2 when memory
 * is exhausted (*text then null). */
CONFIG_NODISCARD int configWrite(ConfigFile *config, const char *sectionName, char **text);

/* Reads ListUnused of section ConfigHelp; when on, lists every entry as used (Y) or never
 * looked up (N) to the library log. Then releases everything and clears *config. Accepts a
 * null holder or a null configuration. */
void configRelease(ConfigFile **config);

/* The fixed text of a result code ("Unknown error" for other codes); never null, not to be
 * released. */
const char *configErrorText(int code);

/* ---- Typed reads ----
 * Each looks key up in section, falling back to "Default". They return 1 when the value came
 * from the configuration and 0 when the default applied or the configuration was null. A
 * previous result is overwritten, not released. */

/* *result becomes a copy of the value, else a copy of defaultValue (null without one); then a
 * text enclosed in double quotes is unquoted (csvUnquote). Null config: *result untouched.
 * Out of memory leaves *result null. */
int configString(ConfigFile *config, const char *section, const char *key, char **result,
                 const char *defaultValue);

/* *result becomes the decimal number at the start of the value (leading blanks and a sign
 * allowed, no digits gives 0), else defaultValue. An unsigned value of 11 or more digits, or of
 * 10 digits comparing greater than "2147483647", gives 2147483647 and logs "WARNING: Exceeded
 * INT_MAX=..."; signed values outside the range are clamped silently. Null config: untouched. */
int configLong(ConfigFile *config, const char *section, const char *key, int *result,
               int defaultValue);

/* *result becomes configBoolWord of the value (0 or 1), else defaultValue. Null config:
 * untouched. */
int configBool(ConfigFile *config, const char *section, const char *key, int *result,
               int defaultValue);

/* A present, non-empty value is split at commas (csvSplit: double-quoted items may hold
 * commas and are unquoted, nothing is trimmed) into *count and *array, released with
 * strArrayFree, and the result is 1. Otherwise, and for a null config, both are left as they
 * were and the result is 0. Out of memory gives a count of 0 and a null array. */
int configList(ConfigFile *config, const char *section, const char *key, int *count, char ***array);

/* The boolean word rule, also for values that do not come from a configuration: null or empty
 * is 0; of the first 10 characters, lower-cased, the prefixes "y" 1, "n" 0, "on" 1, "off" 0,
 * "true" 1, "false" 0 decide in that order; else 1 when the number at the start is not 0. */
int configBoolWord(const char *text);

/* The level a key report is made at: the host's level of configuration warnings. */
#define CONFIG_WARNING_LEVEL 4
/* Called with each finished report line and its level. */
typedef void (*ConfigKeyReport)(void *context, int level, const char *line);
/* Formats one report line and hands it to sink at level; nothing without a sink or when
 * memory runs out. */
void configReport(ConfigKeyReport sink, void *context, int level, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
/* Reports every key of section that is none of the known names (letter case ignored), with
 * the closest known name when one is near: "Warning, unknown parameter KEY in section NAME"
 * (plus "; did you mean NAME?"). The number of such keys; 0 when the section is missing. */
int configCheckSectionKeys(ConfigFile *config, const char *section, const char *const *known,
                           int knownCount, ConfigKeyReport report, void *context);
/* The known name closest to word (letter case ignored) when it is near enough to be a
 * misspelling, else null. */
const char *configClosestName(const char *word, const char *const *names, int count);

#ifdef __cplusplus
}
#endif

#endif
