/* paths.cpp - joining and splitting paths, creating directory chains. Both the slash and
 * the backslash separate components, as configured paths may come from either platform. */
#include "support/files.h"
#include "support/strops.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int isSeparator(char c)
{
    return c == '/' || c == '\\';
}

/* Copies at most size - 1 bytes of [from, from + n) into a new zero-filled block of size. */
static char *boundedCopy(const char *from, size_t n, size_t size)
{
    char *copy = static_cast<char *>(zeroAlloc(size));
    // A copy longer than size - 1 bytes is cut, so the last byte always stays the zero terminator.
    if (copy != nullptr) memcpy(copy, from, n < size ? n : size - 1);
    return copy;
}

extern "C" {

char *joinPath(const char *directory, const char *name)
{
    if (directory == nullptr || name == nullptr) return nullptr;
    size_t dirLength = strlen(directory), nameLength = strlen(name);
    // The three extra bytes cover the inserted separator, the NUL, and one spare byte.
    char *joined = static_cast<char *>(zeroAlloc(dirLength + nameLength + 3));
    if (joined == nullptr) return nullptr;
    memcpy(joined, directory, dirLength);
    size_t at = dirLength;
    // No separator is added after an empty directory, so joinPath("", "a") gives "a".
    if (dirLength > 0 && !isSeparator(directory[dirLength - 1])) joined[at++] = '/';
    // Only one leading separator of the name is dropped, so joinPath("/tmp/", "/x") gives "/tmp/x"
    // rather than a doubled slash.
    if (isSeparator(name[0])) {
        name++;
        nameLength--;
    }
    memcpy(joined + at, name, nameLength);
    return joined;
}

int splitPath(const char *path, char **drive, char **directory, char **base, char **extension)
{
    char **outs[] = {drive, directory, base, extension};
    for (char **out : outs) {
        if (out != nullptr) *out = nullptr;
    }
    // Every output that is not null has already been set to null, so even a refused call leaves
    // nothing dangling.
    if (path == nullptr || !drive || !directory || !base || !extension) return 0;
    const char *name = path;
    for (const char *p = path; *p != '\0'; p++) {
        if (isSeparator(*p)) name = p + 1;
    }
    // The dot is looked for only after the last separator, so "/a.b/c" has no extension.
    // "/a/b.tar.gz" gives directory "/a/", base "b.tar" and extension ".gz".
    const char *dot = strrchr(name, '.');
    const char *end = path + strlen(path);
    if (dot == nullptr) dot = end;
    *drive = boundedCopy("", 0, 3);
    *directory = boundedCopy(path, (size_t)(name - path), 256);
    *base = boundedCopy(name, (size_t)(dot - name), 256);
    *extension = boundedCopy(dot, (size_t)(end - dot), 256);
    if (!*drive || !*directory || !*base || !*extension) {
        for (char **out : outs) {
            free(*out);
            *out = nullptr;
        }
        return 0;
    }
    return 1;
}

int makeDir(const char *path)
{
    if (path == nullptr) return -1;
    return mkdir(path, 0777);
}

int makeDirs(const char *path)
{
    if (path == nullptr || *path == '\0') return 0;
    char *copy = strDup(path);
    char *built = static_cast<char *>(zeroAlloc(strlen(path) + 3));
    if (copy == nullptr || built == nullptr) {
        free(copy);
        free(built);
        return 0;
    }
    // A leading double backslash is kept whole; any other leading separator becomes "/", so
    // absolute paths stay absolute.
    if (path[0] == '\\' && path[1] == '\\') strcpy(built, "\\\\");
    else if (isSeparator(path[0])) strcpy(built, "/");
    char *position = nullptr;
    for (char *part = strToken(copy, "\\/", &position); part != nullptr;
         part = strToken(nullptr, "\\/", &position)) {
        strcat(built, part);
        struct stat status;
        // Each prefix is created only when stat fails. A mkdir failure is not checked, so the
        // result is 1 even when no directory was made. For example, "/a/b" tries "/a" and then
        // "/a/b".
        if (stat(built, &status) != 0) makeDir(built);
        strcat(built, "/");
    }
    free(built);
    free(copy);
    return 1;
}

int dirExists(const char *path)
{
    struct stat status;
    if (path == nullptr || stat(path, &status) != 0) return 0;
    return S_ISDIR(status.st_mode) ? 1 : 0;
}

char *currentDirectory(char *buffer, int size)
{
    if (buffer == nullptr || size < 1) return buffer;
    // When getcwd fails, for example because the buffer is too small, the caller gets an empty
    // string rather than leftover bytes.
    if (getcwd(buffer, (size_t)size) == nullptr) buffer[0] = '\0';
    return buffer;
}

} // extern "C"
