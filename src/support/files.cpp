/* files.cpp - whole-file reads and writes as raw bytes, and the thin checked wrappers
 * (open, close, remove, size, exists). An empty file reads like a missing one. */
#include "support/files.h"
#include "support/strops.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Writes count bytes to an open stream and cuts the file to what was written. */
static size_t writeAndTruncate(FILE *stream, const void *data, int count)
{
    int fd = fileno(stream);
    // Truncating before anything else means that a null or empty write still leaves an empty file,
    // even though it returns 0.
    if (ftruncate(fd, 0) != 0) return 0;
    rewind(stream);
    if (data == nullptr || count <= 0) return 0;
    size_t written = fwrite(data, 1, (size_t)count, stream);
    fflush(stream);
    // Cutting the file again to the number of bytes actually written means a short fwrite never
    // leaves the old file's tail behind the new bytes.
    if (ftruncate(fd, (off_t)written) != 0) return 0;
    fflush(stream);
    return written;
}

extern "C" {

int fileReadAll(const char *path, char **buffer)
{
    if (buffer == nullptr) return 0;
    *buffer = nullptr;
    if (path == nullptr) return 0;
    FILE *stream = fileOpen(path, "rb");
    if (stream == nullptr) return 0;
    long size = fileSize(stream);
    int result = 0;
    // The upper bound keeps size + 2 and the returned int in range; a negative size is rejected.
    if (size >= 0 && size < 0x7ffffff0) {
        char *data = static_cast<char *>(zeroAlloc((size_t)size + 2));
        if (data != nullptr) {
            size_t got = fread(data, 1, (size_t)size, stream);
            // An empty file reads zero bytes and is freed here, so it looks the same as a file
            // that could not be opened.
            if (got > 0) {
                *buffer = data;
                result = (int)got;
            } else {
                free(data);
            }
        }
    }
    fileClose(stream);
    return result;
}

int fileWriteAll(const char *path, const void *data, int count)
{
    // A failed path or open still counts as success when count is 0, since no bytes were owed.
    if (path == nullptr) return count == 0;
    // An existing file is opened "r+b" so nothing is truncated until writeAndTruncate runs; "wb"
    // only creates a file that is missing.
    FILE *stream = fileOpen(path, fileExists(path) == 0 ? "r+b" : "wb");
    if (stream == nullptr) return count == 0;
    size_t written = writeAndTruncate(stream, data, count);
    fileClose(stream);
    return count >= 0 && written == (size_t)count;
}

int fileWriteAllLocked(const char *path, const void *data, int count)
{
    FILE *stream = fileOpen(path, "wb");
    if (stream == nullptr) return count == 0;
    // When the lock cannot be had within fileLock's attempts, nothing is written.
    if (!fileLock(stream)) {
        fileClose(stream);
        return count == 0;
    }
    size_t written = writeAndTruncate(stream, data, count);
    fileUnlock(stream);
    fileClose(stream);
    return count >= 0 && written == (size_t)count;
}

int fileWriteDescriptor(int fd, const void *data, size_t count)
{
    const char *bytes = static_cast<const char *>(data);
    // The loop keeps writing from where the last partial write ended; a zero-byte write counts as
    // failure, so it cannot spin forever.
    for (size_t done = 0; done < count;) {
        ssize_t n = write(fd, bytes + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        done += (size_t)n;
    }
    return 1;
}

int fileReadDescriptor(int fd, char **buffer, size_t *length)
{
    *buffer = nullptr;
    *length = 0;
    size_t size = 0, capacity = 4096;
    char *data = static_cast<char *>(malloc(capacity + 2));
    while (data != nullptr) {
        // The buffer grows whenever fewer than 4096 bytes are free. For example, capacity 4096
        // with 4096 bytes read grows to 8192. The two spare bytes allocated beyond capacity hold
        // the closing NULs.
        if (capacity - size < 4096) {
            // This check stops capacity * 2 + 2 from wrapping around.
            if (capacity > SIZE_MAX / 4) break;
            char *grown = static_cast<char *>(realloc(data, capacity * 2 + 2));
            if (grown == nullptr) break;
            data = grown;
            capacity *= 2;
        }
        ssize_t n = read(fd, data + size, capacity - size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        size += (size_t)n;
        // A zero-byte read is end of file, and only then is the buffer handed out.
        if (n == 0) {
            data[size] = data[size + 1] = '\0';
            *buffer = data;
            *length = size;
            return 1;
        }
    }
    free(data);
    return 0;
}

int fileExists(const char *path)
{
    if (path == nullptr || *path == '\0') return -1;
    FILE *stream = fopen(path, "rb");
    if (stream == nullptr) return -1;
    fclose(stream);
    return 0;
}

FILE *fileOpen(const char *path, const char *mode)
{
    if (path == nullptr || *path == '\0' || mode == nullptr) return nullptr;
    return fopen(path, mode);
}

int fileClose(FILE *stream)
{
    if (stream == nullptr) return -1;
    return fclose(stream);
}

int fileRemove(const char *path)
{
    if (path == nullptr) return 0;
    return remove(path) == 0;
}

long fileSize(FILE *stream)
{
    if (stream == nullptr) return 0;
    long position = ftell(stream);
    // When ftell or fseek fails, the result is 0, the same as for an empty file.
    if (position < 0 || fseek(stream, 0, SEEK_END) != 0) return 0;
    long size = ftell(stream);
    fseek(stream, position, SEEK_SET);
    return size < 0 ? 0 : size;
}

} // extern "C"
