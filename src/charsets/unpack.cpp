/* unpack.cpp - the table archive carried in the library and its unpacking into the current
 * directory the first time an answer needs converting. */
#include "charsets/charsets.h"
#include "support/files.h"
#include "support/strops.h"

#include <mutex>

// Placed in the library by data/CMakeLists.txt from data/langfiles.zip.
extern "C" const unsigned char alertTableArchive[];
extern "C" const unsigned char alertTableArchiveEnd[];

namespace
{

constexpr const char *kMarkerFile = "TB_chsimplified_ucs2.txt";
constexpr const char *kArchiveFile = "langfiles.zip";

// Two threads of one process unpacking at once would rewrite and remove each other's
// "langfiles.zip"; the second one waits and then finds the tables in place.
std::mutex gUnpackLock;

} // namespace

extern "C" {

const unsigned char *charsetArchiveData(int *size)
{
    if (size != nullptr) *size = static_cast<int>(alertTableArchiveEnd - alertTableArchive);
    return alertTableArchive;
}

void ensureCharsetTables(void)
{
    std::lock_guard<std::mutex> hold(gUnpackLock);
    if (fileExists(kMarkerFile) == 0) return;
    int size = 0;
    const unsigned char *data = charsetArchiveData(&size);
    fileWriteAll(kArchiveFile, data, size);
    if (fileExists(kArchiveFile) != 0) return;
    char **names = nullptr;
    int count = 0;
    if (archiveListEntries(kArchiveFile, &names, &count, 1) == 0 && count > 0) {
        for (int i = 0; i < count; i++) {
            // files already present stay as they are
            (void)archiveExtractEntry(kArchiveFile, names[i], names[i], nullptr, 0, 0);
        }
    }
    fileRemove(kArchiveFile);
    strArrayFree(&count, &names);
}

} // extern "C"
