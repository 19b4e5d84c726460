/* download.cpp - fetching the document behind its reference into the working directory so
 * that it can be attached. Only a plain file name that does not exist yet is ever written. */
#include "alert/call.h"
#include "http/fetch.h"
#include "support/strings.h"

#include <fcntl.h>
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

/* Exclusive create: an existing file or link of that name is never written through. */
int writeNewFile(const char *name, const char *data, size_t length)
{
    int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
    if (fd < 0) return 0;
    size_t written = 0;
    while (written < length) {
        ssize_t n = write(fd, data + written, length - written);
        if (n <= 0) break;
        written += (size_t)n;
    }
    close(fd);
    return 1;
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
            if (writeNewFile(name, body, (size_t)(answer + length - body)) &&
                (call->downloadFile = strDup(name)) == nullptr)
                unlink(name); // nobody would remove it, and it would block every later download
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
