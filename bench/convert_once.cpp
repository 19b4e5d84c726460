// convert_once.cpp - one conversion in a fresh process, as the iconv program makes one: maps a
// file, converts it with convertCharsetStream and writes the result to standard output in the
// pieces the conversion hands out, so neither the input nor the output is copied whole. Table
// files are looked up in the current directory and unpacked there when missing.
//   bench_convert_once FROM TO FILE > OUT      (FROM and TO are names of the charset table)
#include "charsets/charsets.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// The file mapped for reading, or null (with *length 0 for an empty file).
const char *mapWhole(const char *path, size_t *length)
{
    *length = 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat info {
    };
    void *data = MAP_FAILED;
    if (fstat(fd, &info) == 0 && info.st_size > 0) {
        *length = static_cast<size_t>(info.st_size);
        data = mmap(nullptr, *length, PROT_READ, MAP_PRIVATE, fd, 0);
        if (data != MAP_FAILED) madvise(data, *length, MADV_SEQUENTIAL);
    }
    close(fd);
    return data == MAP_FAILED ? nullptr : static_cast<const char *>(data);
}

// Writes one piece to standard output whole; non-zero when it cannot.
int writePiece(void *, const char *bytes, int length)
{
    while (length > 0) {
        ssize_t written = write(STDOUT_FILENO, bytes, static_cast<size_t>(length));
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return 1;
        bytes += written;
        length -= static_cast<int>(written);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        fputs("usage: bench_convert_once FROM TO FILE > OUT\n", stderr);
        return 2;
    }
    int from = charsetIdFromName(argv[1]);
    int to = charsetIdFromName(argv[2]);
    size_t length = 0;
    const char *input = mapWhole(argv[3], &length);
    if (from < 0 || to < 0 || input == nullptr) {
        fprintf(stderr, "bench_convert_once: unknown charset or unreadable %s\n", argv[3]);
        if (input != nullptr) munmap(const_cast<char *>(input), length);
        return 2;
    }
    ensureCharsetTables();
    ConversionContext *context = conversionContextCreate(nullptr);
    int rc = context != nullptr
                 ? convertCharsetStream(from, to, input, length, writePiece, nullptr, context)
                 : CONVERT_OUT_OF_MEMORY;
    conversionContextFree(&context);
    munmap(const_cast<char *>(input), length);
    if (rc != 0) {
        fprintf(stderr, "bench_convert_once: conversion failed (%d)\n", rc);
        return 1;
    }
    return 0;
}
