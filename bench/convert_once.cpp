// convert_once.cpp - one conversion in a fresh process, as the iconv program makes one: reads a
// file, converts it whole with convertCharset and writes the result to standard output. Table
// files are looked up in the current directory and unpacked there when missing.
//   bench_convert_once FROM TO FILE > OUT      (FROM and TO are names of the charset table)
#include "charsets/charsets.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

namespace
{

// The whole file in a new heap block; null when it cannot be read or is too large.
char *readWhole(const char *path, int *length)
{
    FILE *file = fopen(path, "rb");
    if (file == nullptr) return nullptr;
    struct stat info {
    };
    char *data = nullptr;
    if (fstat(fileno(file), &info) == 0 && info.st_size > 0 && info.st_size < INT_MAX) {
        data = static_cast<char *>(malloc(static_cast<size_t>(info.st_size)));
        if (data && fread(data, 1, static_cast<size_t>(info.st_size), file) !=
                        static_cast<size_t>(info.st_size)) {
            free(data);
            data = nullptr;
        }
        *length = static_cast<int>(info.st_size);
    }
    fclose(file);
    return data;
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
    int length = 0;
    char *input = readWhole(argv[3], &length);
    if (from < 0 || to < 0 || input == nullptr) {
        fprintf(stderr, "bench_convert_once: unknown charset or unreadable %s\n", argv[3]);
        free(input);
        return 2;
    }
    ensureCharsetTables();
    ConversionContext *context = conversionContextCreate(nullptr);
    char *output = nullptr;
    int outputLength = 0;
    int rc = convertCharset(from, to, input, length, &output, &outputLength, context);
    free(input);
    conversionContextFree(&context);
    if (rc != 0 || output == nullptr) {
        fprintf(stderr, "bench_convert_once: conversion failed (%d)\n", rc);
        free(output);
        return 1;
    }
    bool written = fwrite(output, 1, static_cast<size_t>(outputLength), stdout) ==
                   static_cast<size_t>(outputLength);
    free(output);
    return written && fflush(stdout) == 0 ? 0 : 1;
}
