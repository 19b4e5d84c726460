/* loaders.cpp - reading the table files of one family into the process-wide tables:
 * single-byte tables, the ISO-8859 override sections, double-byte tables, the Big5 overrides
 * and the entity list. Failures are reported on the library's diagnostic log. */
#include "charsets/charsets.h"
#include "charsets/tables_internal.h"
#include "support/files.h"
#include "support/liblog.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace charsets
{

namespace
{

// Holds the override sections of several families; readIsoSection finds one by the first line that
// contains the family's word.
constexpr const char *kIsoFile = "TB_iso8859.txt";
constexpr const char *kEntityFile = "TB_unicode_entities.txt";
constexpr const char *kBig5OverrideFile = "TB_ucs2chsimp_ucs2chtrad.txt";

struct FreeDeleter {
    void operator()(void *p) const { free(p); }
};
using HeapText = std::unique_ptr<char, FreeDeleter>;

struct FileCloser {
    void operator()(FILE *f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// The file's path in the table directory; the bare name when there is no directory.
HeapText tablePath(const char *directory, const char *name)
{
    if (directory == nullptr || *directory == '\0') return HeapText(strdup(name));
    return HeapText(joinPath(directory, name));
}

File openTable(const char *path)
{
    // A null path, as when memory runs out, gives an empty File, which callers treat as a file
    // they could not load.
    return File(path ? fopen(path, "rb") : nullptr);
}

// Reads a "0x80-0x20ac" line: the number before the first hyphen and the one after it, each
// in the notation it is written in. False for a line without a hyphen.
bool parsePair(char *line, long *left, long *right)
{
    // Base 0 reads the 0x prefix, so "0x80-0x20ac" gives 128 and 8364. Because the line is cut at
    // the first hyphen, a negative left number cannot be written.
    char *hyphen = strchr(line, '-');
    if (hyphen == nullptr) return false;
    *hyphen = '\0';
    *left = strtol(line, nullptr, 0);
    *right = strtol(hyphen + 1, nullptr, 0);
    return true;
}

// Fills both maps of each id in ids. At most 256 lines are read, skipped ones included. A line
// over 99 bytes is read in parts, and each part counts as a line. Returns 0 once the file opened,
// even if no line mapped.
int readSingleByte(const char *directory, const char *name, const int *ids, int count)
{
    HeapText path = tablePath(directory, name);
    File file = openTable(path.get());
    if (!file) {
        libLog("ERROR: ERROR: Could not load file %s\n", path ? path.get() : name);
        return CONVERT_TABLES_FAILED;
    }
    char line[100];
    for (int n = 0; n < 256 && fgets(line, sizeof line, file.get()); n++) {
        long byte, point;
        if (!parsePair(line, &byte, &point)) continue;
        // Keeps the byte and the point within the maps they index.
        if (byte < 0 || byte > 255 || point < 0 || point > 65535) continue;
        for (int i = 0; i < count; i++) {
            SingleByteTable &table = writableSingle(ids[i]);
            table.toUnicode[byte] = static_cast<uint16_t>(point);
            // Lines apply in order, so when two bytes give the same point, fromUnicode keeps the
            // later byte.
            table.fromUnicode[point] = static_cast<uint8_t>(byte);
        }
    }
    return 0;
}

// An entry line "WW:II = U+CCCC : NAME"; false for anything else.
bool parseIsoEntry(const char *line, long *isoByte, long *point)
{
    // Only the hex after the colon and after U+ is read: "07:A1 = U+2018 : NAME" gives byte 0xA1
    // and point 0x2018.
    const char *colon = strchr(line, ':');
    if (colon == nullptr) return false;
    const char *equals = strstr(colon, " = U+");
    if (equals == nullptr || strstr(equals + 5, " : ") == nullptr) return false;
    *isoByte = strtol(colon + 1, nullptr, 16);
    *point = strtol(equals + 5, nullptr, 16);
    return true;
}

// The family's section of the ISO override file, over the ISO id's maps. Its result only
// reaches the log: the Windows table already gives the ISO id a usable mapping.
void readIsoSection(const char *directory, const char *word, int isoId)
{
    HeapText path = tablePath(directory, kIsoFile);
    File file = openTable(path.get());
    if (!file) {
        libLog("ERROR: ERROR: Could not load file %s\n", kIsoFile);
        return;
    }
    char line[500];
    bool found = false;
    SingleByteTable &table = writableSingle(isoId);
    // Lines are skipped up to the first one that contains the word anywhere. Entries are then read
    // until the first line that is not an entry, which ends the section. A word found nowhere
    // changes nothing.
    while (fgets(line, sizeof line, file.get())) {
        if (!found) {
            found = strstr(line, word) != nullptr;
            continue;
        }
        long isoByte, point;
        if (!parseIsoEntry(line, &isoByte, &point)) break;
        if (isoByte < 0 || isoByte > 255 || point < 0 || point > 65535) continue;
        // Callers run this after readSingleByte filled the ISO id from the Windows file, so these
        // entries overwrite its values.
        table.fromUnicode[point] = static_cast<uint8_t>(isoByte);
        table.toUnicode[isoByte] = static_cast<uint16_t>(point);
    }
}

int readDoubleByte(const char *directory, const char *name, int id)
{
    HeapText path = tablePath(directory, name);
    File file = openTable(path.get());
    if (!file) {
        libLog("ERROR: Could not load file %s\n", name);
        return CONVERT_TABLES_FAILED;
    }
    DoubleByteTable &table = writableDouble(id);
    char line[100];
    for (int n = 0; n < 65536 && fgets(line, sizeof line, file.get()); n++) {
        long code, point;
        if (!parsePair(line, &code, &point)) continue;
        if (code < 0 || code > 65535 || point < 0 || point > 65535) continue;
        table.toUnicode[code] = static_cast<uint16_t>(point);
        // an unmapped code must not become the encoding of U+0000
        if (point == 0) continue;
        // The code's low byte is the first byte written: code 0x4081 stores 0x81 then 0x40,
        // matching toUnicode, which is indexed as first + 256 × second.
        table.fromUnicode[point][0] = static_cast<uint8_t>(code & 0xFF);
        table.fromUnicode[point][1] = static_cast<uint8_t>(code >> 8);
    }
    if (id == CHARSET_BIG5) {
        // A Big5 lead byte (0xA1-0xFE) followed by no valid trail is made unmapped by zeroing the
        // first byte, so {0xA4, 0x20} becomes {0x00, 0x20}. Entries with a lower first byte are
        // kept.
        for (auto &entry : table.fromUnicode) {
            unsigned second = entry[1];
            bool validTrail =
                (second >= 0x40 && second <= 0x7E) || (second >= 0xA1 && second <= 0xFE);
            if (entry[0] >= 0xA1 && entry[0] <= 0xFE && !validTrail) entry[0] = 0;
        }
    }
    if (id == CHARSET_SHIFT_JIS) {
        table.fromUnicode[0x30FB][0] = 0x81;
        table.fromUnicode[0x30FB][1] = 0x45;
    }
    return 0;
}

// Simplified characters that Big5 lacks take the Big5 code of their traditional form.
int readBig5Overrides(const char *directory)
{
    // Needs the Big5 table already loaded. Each line copies the traditional character's current
    // code, so a traditional character without a code leaves the simplified one unmapped.
    HeapText path = tablePath(directory, kBig5OverrideFile);
    File file = openTable(path.get());
    if (!file) {
        libLog("ERROR: Could not load file %s\n", kBig5OverrideFile);
        return CONVERT_TABLES_FAILED;
    }
    DoubleByteTable &table = writableDouble(CHARSET_BIG5);
    char line[100];
    while (fgets(line, sizeof line, file.get())) {
        unsigned long simplified, traditional;
        // A line that is not two hex numbers, blank ones included, fails the whole read, while the
        // copies made before it stay.
        if (sscanf(line, "%lx %lx", &simplified, &traditional) != 2) {
            libLog("ERROR: Corrupt file %s\n", kBig5OverrideFile);
            return CONVERT_TABLES_FAILED;
        }
        if (simplified > 65535 || traditional > 65535) continue;
        table.fromUnicode[simplified][0] = table.fromUnicode[traditional][0];
        table.fromUnicode[simplified][1] = table.fromUnicode[traditional][1];
    }
    return 0;
}

// ISO-8859-1 reads the windows-1252 table; a missing file is first written from the
// built-in text.
int readAsciiTable(const char *directory)
{
    constexpr const char *name = "TB_ascii_ucs2.txt";
    HeapText path = tablePath(directory, name);
    if (!path) return CONVERT_TABLES_FAILED;
    // When the table file is not found it is written first, and its directory is created if
    // needed. If that fails, the bare name in the working directory serves both the write and the
    // read below.
    if (fileExists(path.get()) != 0) {
        if (directory != nullptr && *directory != '\0' && !dirExists(directory)) {
            makeDirs(directory);
            if (!dirExists(directory)) directory = nullptr;
        }
        path = tablePath(directory, name);
        char text[4096];
        // 256 lines of at most 12 bytes ("0x80-0x20ac\n") fit in 4096; on -1 nothing is written.
        int length = asciiTableText(text, sizeof text);
        if (path && length > 0) fileWriteAll(path.get(), text, length);
    }
    const int ids[] = {CHARSET_ISO_8859_1};
    return readSingleByte(directory, name, ids, 1);
}

struct SingleFamily {
    int windowsId;
    int isoId; // -1 when the family has no ISO relative
    const char *file;
    const char *word;
};

// Searched by windowsId, which is the family id callers pass even where it names no Windows set.
// Entries with an ISO relative load one file into both ids, then read that id's override section.
constexpr SingleFamily kSingleFamilies[] = {
    {CHARSET_WINDOWS_1253, CHARSET_ISO_8859_7, "TB_greek_ucs2.txt", "GREEK"},
    {CHARSET_WINDOWS_1255, CHARSET_ISO_8859_8, "TB_hebrew_ucs2.txt", "HEBREW"},
    {CHARSET_WINDOWS_1256, CHARSET_ISO_8859_6, "TB_arabic_ucs2.txt", "ARABIC"},
    {CHARSET_WINDOWS_1250, CHARSET_ISO_8859_2, "TB_easterneuropean_ucs2.txt", "EASTERNEUROPEAN"},
    {CHARSET_WINDOWS_1257, CHARSET_ISO_8859_4, "TB_northerneuropean_ucs2.txt", "NORTHERNEUROPEAN"},
    {CHARSET_TIS_620, -1, "TB_thai_ucs2.txt", nullptr},
    {CHARSET_WINDOWS_1254, -1, "TB_turkish_ucs2.txt", nullptr},
    {CHARSET_WINDOWS_1258, -1, "TB_vietnamese_ucs2.txt", nullptr},
    {CHARSET_IBM850, -1, "TB_ascii_ibm_ucs2.txt", nullptr},
    {CHARSET_WINDOWS_1252, -1, "TB_westerneuropean_ucs2.txt", nullptr},
    {CHARSET_ISO_8859_3, -1, "TB_latin3_ucs2.txt", nullptr},
    {CHARSET_ISO_8859_9, -1, "TB_latin5_ucs2.txt", nullptr},
    {CHARSET_ISO_8859_10, -1, "TB_latin6_ucs2.txt", nullptr},
    {CHARSET_ISO_8859_13, -1, "TB_latin7_ucs2.txt", nullptr},
    {CHARSET_ISO_8859_15, -1, "TB_latin9_ucs2.txt", nullptr},
    {CHARSET_MAC_ARABIC, -1, "TB_arabic_mac_ucs2.txt", nullptr},
};

} // namespace

// Loads the files of the family named by its id; returns -1 for an id found in neither the switch
// nor kSingleFamilies. Cyrillic returns only the last read's result; failures of the earlier reads
// are only logged.
int readFamilyFiles(int family, const char *directory)
{
    switch (family) {
    case CHARSET_ISO_8859_1:
        return readAsciiTable(directory);
    case CHARSET_WINDOWS_1251: {
        const int both[] = {CHARSET_WINDOWS_1251, CHARSET_ISO_8859_5};
        readSingleByte(directory, "TB_cyrillic_ucs2.txt", both, 2);
        readIsoSection(directory, "CYRILLIC", CHARSET_ISO_8859_5);
        const int koi[] = {CHARSET_KOI8_R}, dos[] = {CHARSET_IBM866};
        readSingleByte(directory, "TB_cyrillickoi8_ucs2.txt", koi, 1);
        return readSingleByte(directory, "TB_cyrillicdos_ucs2.txt", dos, 1);
    }
    case CHARSET_GBK:
        return readDoubleByte(directory, "TB_chsimplified_ucs2.txt", family);
    case CHARSET_BIG5: {
        int result = readDoubleByte(directory, "TB_chtraditional_ucs2.txt", family);
        // The overrides copy codes out of the table, so they are read only when it loaded.
        return result != 0 ? result : readBig5Overrides(directory);
    }
    case CHARSET_KOREAN:
        return readDoubleByte(directory, "TB_korean_ucs2.txt", family);
    case CHARSET_SHIFT_JIS:
        return readDoubleByte(directory, "TB_shiftjis_ucs2.txt", family);
    default:
        break;
    }
    for (const SingleFamily &f : kSingleFamilies) {
        if (f.windowsId != family) continue;
        const int ids[] = {f.windowsId, f.isoId};
        int result = readSingleByte(directory, f.file, ids, f.isoId < 0 ? 1 : 2);
        if (f.isoId >= 0) readIsoSection(directory, f.word, f.isoId);
        return result;
    }
    return -1;
}

// A missing file returns -1 without logging. Lines shorter than two bytes are skipped. In the
// others the first two characters are skipped and a decimal number is read, so a line without
// digits there passes 0 to setEntity.
int readEntityList(const char *directory)
{
    HeapText path = tablePath(directory, kEntityFile);
    File file = openTable(path.get());
    if (!file) return -1;
    char line[500];
    while (fgets(line, sizeof line, file.get())) {
        if (strlen(line) < 2) continue;
        long value = strtol(line + 2, nullptr, 10);
        if (value >= 0 && value <= 65535) setEntity(static_cast<unsigned>(value));
    }
    return 0;
}

// Writes the ISO-8859-1 table in the format readSingleByte reads: 256 hex "byte-point" lines with
// a newline after all but the last, such as "0x41-0x41". Returns the length without the NUL, or -1
// when size cannot hold the text and its NUL.
int asciiTableText(char *buffer, int size)
{
    // windows-1252 from 0x80 on; its five undefined bytes stand for themselves
    static constexpr uint16_t kUpper[32] = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
    int length = 0;
    for (int byte = 0; byte < 256; byte++) {
        // Bytes outside 0x80-0x9F map to themselves; 0x80 gives kUpper[0], which is 0x20AC.
        unsigned point = byte >= 0x80 && byte < 0xA0 ? kUpper[byte - 0x80] : byte;
        int room = size - length;
        int n = snprintf(buffer + length, room > 0 ? room : 0,
                         byte == 255 ? "0x%x-0x%x" : "0x%x-0x%x\n", byte, point);
        // n equal to room means the NUL did not fit and the text was cut; a size of 0 fails on
        // byte 0.
        if (n < 0 || n >= room) return -1;
        length += n;
    }
    return length;
}

} // namespace charsets
