/* liblog.cpp - the library's diagnostic log: silent until a file or a callback is set.
 * One lock serialises setting and writing, so lines from several threads never interleave. */
#include "support/liblog.h"
#include "support/strbuf.h"

#include <mutex>
#include <stdio.h>
#include <stdlib.h>

namespace {
std::mutex logLock;
FILE *logFile = nullptr;
LibLogCallback logCallback = nullptr;
void *logContext = nullptr;
} // namespace

extern "C" {

int libLogSetFile(const char *path)
{
    std::lock_guard<std::mutex> guard(logLock);
    if (path == nullptr) {
        if (logFile != nullptr) fclose(logFile);
        logFile = nullptr;
        return 1;
    }
    FILE *opened = fopen(path, "ab");
    if (opened == nullptr) return 0;
    if (logFile != nullptr) fclose(logFile);
    logFile = opened;
    return 1;
}

void libLogSetCallback(LibLogCallback callback, void *context)
{
    std::lock_guard<std::mutex> guard(logLock);
    logCallback = callback;
    logContext = context;
}

int libLogEnabled(void)
{
    std::lock_guard<std::mutex> guard(logLock);
    return logFile != nullptr || logCallback != nullptr;
}

void libLog(const char *format, ...)
{
    if (format == nullptr || !libLogEnabled()) return;
    va_list args;
    va_start(args, format);
    StringBuilder *line = stringBuilderFormat(format, args);
    va_end(args);
    if (line == nullptr) return;
    {
        std::lock_guard<std::mutex> guard(logLock);
        if (logCallback != nullptr) logCallback(line->data, logContext);
        if (logFile != nullptr) {
            fwrite(line->data, 1, (size_t)line->length, logFile);
            fflush(logFile);
        }
    }
    stringBuilderFree(line);
}

} // extern "C"
