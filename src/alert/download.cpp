/* download.cpp - fetching the document behind its reference into the working directory so
 * that it can be attached. The file gets a name of its own per call, so that workers (and
 * hosts) fetching the same reference at once never meet; the mail shows the reference's name. */
#include "alert/call.h"
#include "http/fetch.h"
#include "support/strings.h"

#include <atomic>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {
/* The name the reference gives the file: the text after the path's last "/" when that is
 * more than the slash alone, else the whole reference. */
const char *downloadName(const char *reference, const char *path)
{
    const char *slash = strrchr(path, '/');
    if (slash != nullptr && strlen(slash) > 1) return slash + 1;
    return reference;
}

int isPlainFileName(const char *name)
{
    if (*name == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return 0;
    return strpbrk(name, "/\\:") == nullptr;
}

const char *findBytes(const char *data, size_t length, const char *needle)
{
    return static_cast<const char *>(memmem(data, length, needle, strlen(needle)));
}

const char *bodyStart(const char *answer, size_t length)
{
    const char *end = findBytes(answer, length, "\r\n\r\n");
    if (end != nullptr) return end + 4;
    end = findBytes(answer, length, "\n\n");
    if (end != nullptr) return end + 2;
    return answer;
}

std::atomic<unsigned> downloadCounter{0};

/* Exclusive create under a name made of the process id and a call counter, never of outside
 * text: an existing file or link is never written through, a stale one is stepped over.
 * The new name, or null. */
char *createDownloadFile(int *fd)
{
    for (int attempt = 0; attempt < 8; attempt++) {
        char name[64];
        snprintf(name, sizeof name, "alert-download-%ld-%u", (long)getpid(), ++downloadCounter);
        *fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (*fd < 0 && errno != EEXIST) return nullptr;
        if (*fd < 0) continue;
        char *copy = strDup(name);
        if (copy != nullptr) return copy;
        // a file whose name cannot be kept could never be removed again
        close(*fd);
        unlink(name);
        return nullptr;
    }
    return nullptr;
}

/* Writes the bytes to a new download file; its name, or null. */
char *writeNewFile(const char *data, size_t length)
{
    int fd = -1;
    char *name = createDownloadFile(&fd);
    if (name == nullptr) return nullptr;
    size_t written = 0;
    while (written < length) {
        ssize_t n = write(fd, data + written, length - written);
        if (n <= 0) break;
        written += (size_t)n;
    }
    close(fd);
    return name;
}
} // namespace

void alertDownloadReference(AlertCall *call)
{
    const char *reference = call->document->reference;
    char *host = nullptr, *path = nullptr;
    int port = 0;
    call->downloadMissing = "the document has no reference";
    if (reference == nullptr) return;
    call->downloadMissing = "the reference is no URL that can be fetched";
    if (!urlSplit(reference, &host, &port, &path)) return;
    if (path == nullptr || *path == '\0') {
        free(path);
        path = strDup("/");
    }
    if (path == nullptr) {
        free(host);
        return;
    }
    const char *name = downloadName(reference, path);
    char *answer = nullptr;
    int length = 0;
    call->downloadMissing = isPlainFileName(name) ? "the reference could not be fetched"
                                                   : "the reference names no plain file";
    if (isPlainFileName(name) &&
        httpGetPage(host, port, path, &answer, &length, nullptr, 0, nullptr, nullptr) &&
        answer != nullptr && length > 0) {
        if (findBytes(answer, (size_t)length, "200 OK") != nullptr) {
            const char *body = bodyStart(answer, (size_t)length);
            call->downloadMissing = "the file could not be written";
            call->downloadFile = writeNewFile(body, (size_t)(answer + length - body));
            // a file nobody could name in the mail is removed at once
            if (call->downloadFile != nullptr && (call->downloadName = strDup(name)) == nullptr) {
                unlink(call->downloadFile);
                free(call->downloadFile);
                call->downloadFile = nullptr;
            }
        } else {
            call->downloadMissing = "the server did not answer 200 OK";
            alertLog(call->task, HOST_LOG_CONFIG_ERROR, "Error, could not download page %s\n",
                     reference);
        }
    }
    free(answer);
    free(host);
    free(path);
}
