/* charsets.h - the 34 character sets answers may declare, conversion between them and UTF-8
 * through UCS-2, the table files and the embedded archive they come from, and the three
 * Japanese encodings (Shift_JIS, JIS, EUC-JP). */
#ifndef ALERT_CHARSETS_CHARSETS_H
#define ALERT_CHARSETS_CHARSETS_H

#include <stddef.h>

#ifdef __cplusplus
#define CHARSETS_NODISCARD [[nodiscard]]
extern "C" {
#else
#define CHARSETS_NODISCARD __attribute__((warn_unused_result))
#endif

/* Charset ids: the index into the name table; -1 means none declared. */
enum {
    CHARSET_NONE = -1,
    CHARSET_ISO_8859_1 = 0,
    CHARSET_UTF8 = 1,
    CHARSET_UCS2 = 2,
    CHARSET_WINDOWS_1253 = 3,
    CHARSET_ISO_8859_7 = 4,
    CHARSET_WINDOWS_1255 = 5,
    CHARSET_ISO_8859_8 = 6,
    CHARSET_WINDOWS_1256 = 7,
    CHARSET_ISO_8859_6 = 8,
    CHARSET_WINDOWS_1251 = 9,
    CHARSET_KOI8_R = 10,
    CHARSET_ISO_8859_5 = 11,
    CHARSET_TIS_620 = 12,
    CHARSET_WINDOWS_1250 = 13,
    CHARSET_ISO_8859_2 = 14,
    CHARSET_WINDOWS_1254 = 15,
    CHARSET_GBK = 16,
    CHARSET_BIG5 = 17,
    CHARSET_KOREAN = 18,
    CHARSET_SHIFT_JIS = 19,
    CHARSET_JIS = 20,
    CHARSET_EUC_JP = 21,
    CHARSET_IBM866 = 22,
    CHARSET_WINDOWS_1258 = 23,
    CHARSET_WINDOWS_1257 = 24,
    CHARSET_ISO_8859_4 = 25,
    CHARSET_IBM850 = 26,
    CHARSET_WINDOWS_1252 = 27,
    CHARSET_ISO_8859_3 = 28,
    CHARSET_ISO_8859_9 = 29,
    CHARSET_ISO_8859_10 = 30,
    CHARSET_ISO_8859_13 = 31,
    CHARSET_ISO_8859_15 = 32,
    CHARSET_MAC_ARABIC = 33,
    CHARSET_COUNT = 34
};

/* Result codes of convertCharset and convertCharsetStream (0 is success). */
enum {
    CONVERT_TABLES_FAILED = -3,
    CONVERT_PAIR_REFUSED = -4,
    CONVERT_BAD_ARGUMENT = -6,
    CONVERT_OUT_OF_MEMORY = -7,
    CONVERT_WRITE_FAILED = -9
};

/* Takes one piece of a streamed conversion's output: 0 to go on, anything else to stop. */
typedef int (*ConvertWriter)(void *user, const char *bytes, int length);

/* Result codes of the archive operations; archiveErrorText gives their texts. */
enum {
    ARCHIVE_OK = 0,
    ARCHIVE_OUT_OF_MEMORY = -1,
    ARCHIVE_BAD_PARAMETER = -2,
    ARCHIVE_WRITE_OUTPUT = -3,
    ARCHIVE_OUTPUT_EXISTS = -4,
    ARCHIVE_NOT_FOUND = -5,
    ARCHIVE_UNREADABLE = -6,
    ARCHIVE_CLOSE_ENTRY = -7,
    ARCHIVE_OPEN_ENTRY = -8,
    ARCHIVE_WRITE_FILE = -9,
    ARCHIVE_CLOSE_ZIP = -10,
    ARCHIVE_UNSUPPORTED = -20,
    ARCHIVE_IO = -21,
    ARCHIVE_STREAM = -22,
    ARCHIVE_DATA = -23,
    ARCHIVE_BUFFER = -24,
    ARCHIVE_VERSION = -25,
    ARCHIVE_UNKNOWN = -99
};

/* Encoding kinds of detectJapaneseEncoding, also the hints of convertJapanese. */
enum {
    JAPANESE_JIS_B = 1,  /* JIS, two-byte mode announced by ESC $ B */
    JAPANESE_JIS_AT = 2, /* JIS, two-byte mode announced by ESC $ @ */
    JAPANESE_EUC = 3,    /* EUC-JP */
    JAPANESE_SJIS = 4,   /* Shift_JIS */
    JAPANESE_EUC_OR_SJIS = 5,
    JAPANESE_NONE = 6 /* no Japanese-specific bytes */
};

/* Targets of convertJapanese. */
enum { JAPANESE_TO_EUC = 0, JAPANESE_TO_JIS = 1, JAPANESE_TO_SJIS = 2 };

#define CONVERSION_DIRECTORY_SIZE 4096

/* Where the conversion looks for table files, and the language (always -1, any language). */
typedef struct ConversionContext {
    char tableDirectory[CONVERSION_DIRECTORY_SIZE];
    int language;
} ConversionContext;

/* What the response tree keeps while it parses one answer: the context of the answer's
 * conversion (owned by whoever created it) and the answer's charset id. */
typedef struct CharsetParseState {
    ConversionContext *context;
    int charsetId;
} CharsetParseState;

/* Information about one archive entry, handed out by archiveReadEntry; release with free. */
typedef struct ArchiveEntryInfo {
    unsigned long version;
    unsigned long versionNeeded;
    unsigned long flag;
    unsigned long compressionMethod;
    unsigned long dosDate;
    unsigned long crc;
    unsigned long compressedSize;
    unsigned long uncompressedSize;
    unsigned long externalAttributes;
    char name[4096];
} ArchiveEntryInfo;

/* ---- names ---- */

/* 1 when the names are equal once hyphens, underscores and white space are skipped in both
 * and ASCII case is ignored; 0 otherwise, and 0 when either is null or empty. */
int charsetNamesEqual(const char *a, const char *b);
/* The charset id of name (the alias "GB2312" gives GBK); -1 for null, empty or unknown. */
int charsetIdFromName(const char *name);
/* The name-table entry of id (static text), or null for an id outside 0-33. */
const char *charsetName(int id);
/* The charset id that the XML declaration of text names in its encoding attribute; -1 when
 * the text has no "<?xml " or the value is missing, unquoted, unterminated or unknown. */
int detectXmlEncoding(const char *text);

/* ---- conversion ---- */

/* New context on the heap: tableDirectory as given, or the current directory when null;
 * language -1. Null when memory is exhausted or the directory does not fit the buffer. */
ConversionContext *conversionContextCreate(const char *tableDirectory);
/* Releases *context (null allowed) and clears the holder. */
void conversionContextFree(ConversionContext **context);

/* Converts length bytes of input from charset source to charset target. On 0 with output
 * produced, *output is a new NUL-terminated heap buffer and *outputLength its length in bytes;
 * *output is written only when output is produced (set it to null first): a length of 0, or
 * a route through UCS-2 whose first step gives nothing, gives 0 with *outputLength 0 and
 * *output untouched. Unmappable characters are dropped. Codes: -3 the family's tables failed
 * to load (retried next time), -4 the pair is not accepted (or an id outside 0-33),
 * -6 outputLength or context null, -7 memory exhausted. */
CHARSETS_NODISCARD int convertCharset(int source, int target, const char *input, int length,
                                      char **output, int *outputLength,
                                      const ConversionContext *context);
/* convertCharset with the output handed to write in pieces of at most 64 KiB as it is made,
 * never held whole: together the pieces are the bytes convertCharset would produce (none when
 * it would produce no output). The input is only read. Codes: those of convertCharset (-6
 * also for a null write or a null input with a length), CONVERT_WRITE_FAILED when write
 * stopped it. On a failure the pieces already handed out stay handed out; the tables' failure
 * (-3) comes before any piece. */
CHARSETS_NODISCARD int convertCharsetStream(int source, int target, const char *input,
                                            size_t length, ConvertWriter write, void *user,
                                            const ConversionContext *context);
/* A UTF-8 copy of the XML text in charset sourceId, with the first case-insensitive spelling
 * of the id's table name (the declaration) replaced by "UTF-8"; tables are read from the
 * current directory. 0 with *output set to the new document (caller frees), or left as it
 * was when the conversion produced nothing (set it to null first); -1 for a null or empty
 * text or a null output address; -3 when the context cannot be allocated (also for a current
 * directory longer than the context's buffer); -8 when the conversion fails. */
CHARSETS_NODISCARD int convertXmlToUtf8(const char *text, char **output, int sourceId);
/* A new heap string holding the UTF-8 text in the parse state's charset: a plain copy for
 * ids -1 and 1. Null for a null or empty text, a null state or context, or when the
 * conversion gives nothing or fails. */
char *convertValueFromUtf8(const char *text, const CharsetParseState *state);
/* convertValueFromUtf8 with its cause: 0 with the new string (or null, as above) in *output;
 * CONVERT_OUT_OF_MEMORY when memory runs out; another negative code when the text cannot be
 * converted. */
int convertValueFromUtf8Checked(const char *text, const CharsetParseState *state, char **output);
/* Loads the table family of charsetId from tableDirectory (null or empty: the bare file
 * names); safe to call from several threads. 0 when the family's files were read; -3 when a
 * file failed to open or was corrupt (messages on the library log); -1 for ids without
 * tables. Loads the entity list too while it has not been loaded. */
CHARSETS_NODISCARD int loadCharsetTables(int charsetId, const char *tableDirectory);
/* Loads the entity set from "TB_unicode_entities.txt" in tableDirectory unless it is loaded
 * already. 0 on success, -1 when the file is missing. */
int loadEntityList(const char *tableDirectory);
/* Reads a numeric character reference "&#" + up to five decimal digits, or "&#x" + up to
 * four hexadecimal digits, + ";" at text, never looking at more than available bytes.
 * Returns its value and stores its length through the ";" in *referenceLength (when not
 * null); 0 when there is no such reference there (or a value above 65535). */
int parseNumericReference(const char *text, int available, int *referenceLength);

/* ---- tables and archive ---- */

/* Unpacks the embedded table archive into the current directory unless
 * "TB_chsimplified_ucs2.txt" is there; never overwrites a file and removes the temporary
 * "langfiles.zip". Reports nothing: later conversions fail with -3 when tables are missing. */
void ensureCharsetTables(void);
/* The embedded table archive's bytes and size. */
const unsigned char *charsetArchiveData(int *size);
/* The names of the archive's entries (directories when includeDirectories is set) in archive
 * order, as a new array of new strings in *names (which must be null on entry) with *count
 * entries; release with strArrayFree. 0 when at least one name was listed; -2 when the
 * archive is missing or unreadable, *names is not null, or nothing was listed; -1 on no
 * memory. */
CHARSETS_NODISCARD int archiveListEntries(const char *archivePath, char ***names, int *count,
                                          int includeDirectories);
/* The unpacked bytes of entry entryName in a new zero-filled buffer stored in *data (which
 * must be null on entry; caller frees) with its size in *size. caseFlag 1 matches names byte
 * for byte, 0 and 2 ignore ASCII case. When info is not null and *info is null, a new
 * ArchiveEntryInfo is handed over there. Codes: -6 archive missing, -2 bad parameter or entry
 * not found or empty, -5 archive cannot be opened, -1 no memory, the translated
 * decompression codes (-21 to -25, -99). On failure *data is left null. */
CHARSETS_NODISCARD int archiveReadEntry(const char *archivePath, const char *entryName, char **data,
                                        int *size, ArchiveEntryInfo **info, int caseFlag);
/* Writes entry entryName to outputPath, creating its directory. 0 on success; -4 when
 * overwrite is 0 and the file exists (left unchanged); -3 when writing fails; otherwise the
 * code of archiveReadEntry. */
CHARSETS_NODISCARD int archiveExtractEntry(const char *archivePath, const char *entryName,
                                           const char *outputPath, ArchiveEntryInfo **info,
                                           int caseFlag, int overwrite);
/* The static text of an archive result code ("Unknown Error." for codes without one). */
const char *archiveErrorText(int code);

/* ---- Japanese encodings ---- */

/* Classifies a NUL-terminated text: a JAPANESE_* kind from 1 to 6 (6 for null). */
int detectJapaneseEncoding(const char *text);
/* Converts the NUL-terminated input to target (JAPANESE_TO_*) and NUL-terminates the result
 * in output, which must hold 4 * strlen(input) + 4 bytes for JIS and 2 * strlen(input) + 1
 * otherwise; no input, however malformed, makes it write more. The detected kind is replaced
 * by hint when it is 5 (undecided). 0 on success; -1 for a target outside 0-2, a kind (after
 * the hint) outside 1-6, or a null input or output. */
int convertJapanese(int target, const char *input, char *output, int hint);

#ifdef __cplusplus
}
#endif

#endif
