/* archive.cpp - reading ZIP archives with minizip: listing entry names, reading one entry
 * into memory and extracting it to a file, with the archive result codes and their texts. */
#include "charsets/charsets.h"
#include "support/files.h"
#include "support/strops.h"

#include <unzip.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

// The name reads pass one byte less than this size into a zeroed buffer, so a name that fills the
// buffer still ends in a zero byte.
constexpr size_t kNameSize = 4096;
// The most bytes asked of one unzReadCurrentFile call while reading an entry.
constexpr unsigned kChunk = 8192;

struct CodeText {
    int code;
    const char *text;
};

// archiveErrorText searches this table in order; codes that have no row, such as
// ARCHIVE_OUTPUT_EXISTS and ARCHIVE_UNKNOWN, get its fallback text.
constexpr CodeText kTexts[] = {
    {ARCHIVE_OK, "No error."},
    {ARCHIVE_OUT_OF_MEMORY, "Insufficient memory to perform operation."},
    {ARCHIVE_BAD_PARAMETER, "Illegal parameter."},
    {ARCHIVE_WRITE_OUTPUT, "Unable to write to output file."},
    {ARCHIVE_NOT_FOUND, "File does not exist."},
    {ARCHIVE_UNREADABLE, "Unable to read file - possible causes: the file does not exist, is "
                         "invalid, or password protected; the user has insufficient permissions."},
    {ARCHIVE_CLOSE_ENTRY, "Unable to close file within zip."},
    {ARCHIVE_OPEN_ENTRY,
     "Unable to open file within zip - this zip file may be password protected."},
    {ARCHIVE_WRITE_FILE, "Unable to write to file."},
    {ARCHIVE_CLOSE_ZIP, "Unable to close zip file."},
    {ARCHIVE_UNSUPPORTED, "The performed operation is currently unsupported."},
    {ARCHIVE_IO, "Error reading file - I/O problems were experienced."},
    {ARCHIVE_STREAM, "Error reading stream from file - data may be corrupt."},
    {ARCHIVE_DATA, "Error reading data from file - this zip file may be password protected."},
    {ARCHIVE_BUFFER, "Error writing to buffer."},
    {ARCHIVE_VERSION, "This version is currently unsupported."},
};

// The decompression's own codes in the archive's terms.
int translateInflateCode(int code)
{
    // The end of the stream counts as success like Z_OK, and any code not listed becomes
    // ARCHIVE_UNKNOWN.
    switch (code) {
    case Z_VERSION_ERROR:
        return ARCHIVE_VERSION;
    case Z_BUF_ERROR:
        return ARCHIVE_BUFFER;
    case Z_MEM_ERROR:
        return ARCHIVE_OUT_OF_MEMORY;
    case Z_DATA_ERROR:
        return ARCHIVE_DATA;
    case Z_STREAM_ERROR:
        return ARCHIVE_STREAM;
    case Z_ERRNO:
        return ARCHIVE_IO;
    case Z_OK:
    case Z_STREAM_END:
    case Z_NEED_DICT:
        return ARCHIVE_OK;
    default:
        return ARCHIVE_UNKNOWN;
    }
}

// Copies the central-directory fields one by one; snprintf cuts a name longer than info->name and
// always ends it with a zero byte.
void fillInfo(ArchiveEntryInfo *info, const unz_file_info &raw, const char *name)
{
    info->version = raw.version;
    info->versionNeeded = raw.version_needed;
    info->flag = raw.flag;
    info->compressionMethod = raw.compression_method;
    info->dosDate = raw.dosDate;
    info->crc = raw.crc;
    info->compressedSize = raw.compressed_size;
    info->uncompressedSize = raw.uncompressed_size;
    info->externalAttributes = raw.external_fa;
    snprintf(info->name, sizeof info->name, "%s", name);
}

// Reads the open current entry into a new buffer of its size; an archive code.
int readCurrentEntry(unzFile zip, char **data, int *size, ArchiveEntryInfo **info)
{
    unz_file_info raw;
    char name[kNameSize] = {0};
    if (unzGetCurrentFileInfo(zip, &raw, name, sizeof name - 1, nullptr, 0, nullptr, 0) != UNZ_OK)
        return ARCHIVE_BAD_PARAMETER;
    // The record is made only when the caller passes a pointer to null, so an existing record is
    // kept; a failed allocation only leaves it null and the read goes on.
    if (info != nullptr && *info == nullptr) {
        *info = static_cast<ArchiveEntryInfo *>(calloc(1, sizeof(ArchiveEntryInfo)));
        if (*info != nullptr) fillInfo(*info, raw, name);
    }
    // An empty entry, such as a folder, is refused after its record was filled; the upper cap
    // keeps the size within the int that *size takes.
    if (raw.uncompressed_size < 1) return ARCHIVE_BAD_PARAMETER;
    if (raw.uncompressed_size > 0x7FFFFFF0ul) return ARCHIVE_OUT_OF_MEMORY;
    size_t total = raw.uncompressed_size;
    // one spare zero byte so that a text entry can be read as a string
    char *buffer = static_cast<char *>(calloc(1, total + 1));
    if (buffer == nullptr) return ARCHIVE_OUT_OF_MEMORY;
    size_t got = 0;
    int read;
    // Reads until minizip returns 0 at the end or a negative code; e.g. 20000 bytes come as 8192,
    // 8192 and 3616, and the fourth call asks for 0 and returns 0.
    do {
        size_t want = total - got < kChunk ? total - got : kChunk;
        read = unzReadCurrentFile(zip, buffer + got, static_cast<unsigned>(want));
        if (read > 0) got += static_cast<size_t>(read);
    } while (read > 0);
    // A failed read gives back no partial data: the buffer is freed and the code is translated.
    if (read < 0) {
        free(buffer);
        return translateInflateCode(read);
    }
    *data = buffer;
    *size = static_cast<int>(total);
    return ARCHIVE_OK;
}

} // namespace

extern "C" {

// A linear search of kTexts, falling back to a generic text for any code it lacks.
const char *archiveErrorText(int code)
{
    for (const CodeText &entry : kTexts) {
        if (entry.code == code) return entry.text;
    }
    return "Unknown Error.";
}

// The caller's *names must be null; fileExists is taken to return 0 when the archive is there.
int archiveListEntries(const char *archivePath, char ***names, int *count, int includeDirectories)
{
    if (archivePath == nullptr || names == nullptr || count == nullptr || *names != nullptr ||
        fileExists(archivePath) != 0)
        return ARCHIVE_BAD_PARAMETER;
    unzFile zip = unzOpen(archivePath);
    if (zip == nullptr) return ARCHIVE_BAD_PARAMETER;
    unz_global_info global;
    if (unzGetGlobalInfo(zip, &global) != UNZ_OK) {
        unzClose(zip);
        return ARCHIVE_BAD_PARAMETER;
    }
    size_t slots = global.number_entry;
    // One more slot than entries, zeroed by calloc, so the list always ends in a null pointer.
    char **list = static_cast<char **>(calloc(slots + 1, sizeof(char *)));
    if (list == nullptr) {
        unzClose(zip);
        return ARCHIVE_OUT_OF_MEMORY;
    }
    if (unzGoToFirstFile(zip) != UNZ_OK) {
        free(list);
        unzClose(zip);
        return ARCHIVE_BAD_PARAMETER;
    }
    int listed = 0;
    int result = ARCHIVE_OK;
    do {
        char name[kNameSize] = {0};
        unz_file_info raw; // this minizip writes the information even when not asked for it
        if (unzGetCurrentFileInfo(zip, &raw, name, sizeof name - 1, nullptr, 0, nullptr, 0) !=
            UNZ_OK)
            break;
        // In this do-while loop, continue still moves on through unzGoToNextFile, so a skipped
        // name does not end the listing.
        if (name[0] == '\0') continue;
        // A name ending in '/' is a folder entry.
        if (!includeDirectories && name[strlen(name) - 1] == '/') continue;
        // Never lists more entries than the global count, which sized the list.
        if (static_cast<size_t>(listed) >= slots) break;
        list[listed] = strDup(name);
        if (list[listed] == nullptr) {
            result = ARCHIVE_OUT_OF_MEMORY;
            break;
        }
        listed++;
    } while (unzGoToNextFile(zip) == UNZ_OK);
    unzClose(zip);
    // An archive with nothing to list, for instance one holding only folders when those are
    // excluded, counts as an error.
    if (result == ARCHIVE_OK && listed == 0) result = ARCHIVE_BAD_PARAMETER;
    if (result != ARCHIVE_OK) {
        // Frees the names copied so far before the list itself, so a failure leaves *names
        // untouched.
        strArrayFree(&listed, &list);
        free(list);
        return result;
    }
    *names = list;
    *count = listed;
    return ARCHIVE_OK;
}

// A missing archive gives ARCHIVE_UNREADABLE, one that minizip cannot open gives
// ARCHIVE_NOT_FOUND, and an absent entry gives ARCHIVE_BAD_PARAMETER; *data must be null on entry.
int archiveReadEntry(const char *archivePath, const char *entryName, char **data, int *size,
                     ArchiveEntryInfo **info, int caseFlag)
{
    if (archivePath == nullptr || fileExists(archivePath) != 0) return ARCHIVE_UNREADABLE;
    if (entryName == nullptr || data == nullptr || size == nullptr || *data != nullptr)
        return ARCHIVE_BAD_PARAMETER;
    unzFile zip = unzOpen(archivePath);
    if (zip == nullptr) return ARCHIVE_NOT_FOUND;
    // 1 compares names byte for byte; 0 and 2 ignore ASCII case on every platform
    int sensitivity = caseFlag == 1 ? 1 : 2;
    if (unzLocateFile(zip, entryName, sensitivity) != UNZ_OK) {
        unzClose(zip);
        return ARCHIVE_BAD_PARAMETER;
    }
    int rc = unzOpenCurrentFile(zip);
    if (rc != UNZ_OK) {
        unzClose(zip);
        return translateInflateCode(rc);
    }
    // The entry and the archive are closed whatever the read returned, so neither stays open on an
    // error.
    int result = readCurrentEntry(zip, data, size, info);
    unzCloseCurrentFile(zip);
    unzClose(zip);
    return result;
}

// The whole entry is read into memory first and then written out; nothing is written when the read
// fails.
int archiveExtractEntry(const char *archivePath, const char *entryName, const char *outputPath,
                        ArchiveEntryInfo **info, int caseFlag, int overwrite)
{
    if (outputPath == nullptr || *outputPath == '\0') return ARCHIVE_BAD_PARAMETER;
    // Without overwrite, an existing output is refused before the archive is even opened.
    if (!overwrite && fileExists(outputPath) == 0) return ARCHIVE_OUTPUT_EXISTS;
    char *data = nullptr;
    int size = 0;
    int rc = archiveReadEntry(archivePath, entryName, &data, &size, info, caseFlag);
    if (rc != ARCHIVE_OK) return rc;
    char *drive = nullptr, *directory = nullptr, *base = nullptr, *extension = nullptr;
    // Creates the output's folders first: the drive joined with the folder when there is a drive,
    // otherwise the folder alone.
    if (splitPath(outputPath, &drive, &directory, &base, &extension) && directory[0] != '\0') {
        char *where = joinPath(drive, directory);
        if (where != nullptr) makeDirs(drive[0] != '\0' ? where : directory);
        free(where);
    }
    // The data goes out in one write under a lock, so a failure here is the only one reported as
    // ARCHIVE_WRITE_OUTPUT.
    int result = fileWriteAllLocked(outputPath, data, size) ? ARCHIVE_OK : ARCHIVE_WRITE_OUTPUT;
    free(data);
    free(drive);
    free(directory);
    free(base);
    free(extension);
    return result;
}

} // extern "C"
