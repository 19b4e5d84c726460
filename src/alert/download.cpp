/* download.cpp - fetching the document behind its reference into the working directory so
 * that it can be attached: through the HTTP request engine, a 2xx answer only, within the
 * task's deadline and size cap. The file gets a name of its own per call, so that workers (and
 * hosts) fetching the same reference at once never meet; the mail shows the reference's name.
 * When no file results, the reason is kept for the attachment-missing line. */
#include "alert/call.h"
#include "http/fetch.h"
#include "http/http.h"
#include "net/net.h"
#include "support/strbuf.h"
#include "support/strops.h"

#include <atomic>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {
// Room for the status line and headers on top of the body's cap.
constexpr int kHeadRoom = 64 * 1024;
constexpr int kStepSeconds = 60;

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

/* A request line is built from host and path: a blank or control byte in either could end
 * it early or add a header of the reference's choosing. */
int isRequestSafe(const char *text)
{
    for (const unsigned char *p = (const unsigned char *)text; *p != '\0'; p++)
        if (*p <= ' ' || *p == 0x7F) return 0;
    return 1;
}

void setProblem(AlertCall *call, const char *format, ...) __attribute__((format(printf, 2, 3)));

void setProblem(AlertCall *call, const char *format, ...)
{
    char text[256];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    free(call->downloadProblem);
    call->downloadProblem = strDup(text);
}

std::atomic<unsigned> downloadCounter{0};

/* Exclusive create under a name made of the process id and a call counter, never of outside
 * text: an existing file or link is never written through, a stale one is stepped over.
 * The new name, or null with the reason kept. */
char *createDownloadFile(AlertCall *call, int *fd)
{
    for (int attempt = 0; attempt < 8; attempt++) {
        char name[64];
        snprintf(name, sizeof name, "alert-download-%ld-%u", (long)getpid(), ++downloadCounter);
        *fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (*fd < 0 && errno == EEXIST) continue;
        if (*fd < 0) {
            setProblem(call, "the file %s cannot be created (%s)", name, strerror(errno));
            return nullptr;
        }
        char *copy = strDup(name);
        if (copy != nullptr) return copy;
        // a file whose name cannot be kept could never be removed again
        close(*fd);
        unlink(name);
        setProblem(call, "out of memory");
        return nullptr;
    }
    setProblem(call, "no free name for the download file");
    return nullptr;
}

/* Writes the bytes to a new download file; its name, or null. A short write (a full disk)
 * removes the file: a truncated document is never attached. */
char *writeNewFile(AlertCall *call, const char *data, size_t length)
{
    int fd = -1;
    char *name = createDownloadFile(call, &fd);
    if (name == nullptr) return nullptr;
    size_t written = 0;
    int error = 0;
    while (written < length) {
        ssize_t n = write(fd, data + written, length - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : ENOSPC;
            break;
        }
        written += (size_t)n;
    }
    if (close(fd) != 0 && error == 0) error = errno;
    if (error == 0) return name;
    unlink(name);
    setProblem(call, "the file %s could not be written (%s)", name, strerror(error));
    free(name);
    return nullptr;
}

/* GET of path from host and port within the task's bounds; the body of a 2xx answer, or null
 * with the reason kept. */
char *fetch(AlertCall *call, const char *host, int port, const char *path, int *length)
{
    const AlertTask *task = call->task;
    HttpRequest *request = nullptr;
    if (httpRequestCreate(&request) != HTTP_OK) {
        setProblem(call, "out of memory");
        return nullptr;
    }
    int maxAnswer = task->attachmentMaxSize > 0x7fffffff - kHeadRoom
                        ? 0x7fffffff
                        : task->attachmentMaxSize + kHeadRoom;
    int status = 0;
    char *head = nullptr, *body = nullptr;
    int rc = HTTP_ERR_ARGUMENT;
    // The request line names the whole URL, as the page fetch always did.
    char *target = formatString("http://%s:%d%s", host, port, path);
    if (target != nullptr && httpSetServer(request, host, port) == HTTP_OK &&
        httpSetPath(request, target) == HTTP_OK) {
        httpSetTimeout(request, task->downloadTimeout < kStepSeconds ? task->downloadTimeout
                                                                     : kStepSeconds);
        httpSetBounds(request, task->downloadTimeout, maxAnswer);
        rc = httpRequestSend(request, &status, &head, &body, length);
    }
    const int failure = request->failure;
    httpRequestFree(&request);
    free(target);
    free(head);
    if (rc == HTTP_ERR_TOO_LARGE || (rc == HTTP_OK && *length > task->attachmentMaxSize)) {
        setProblem(call, "the document is larger than %d bytes", (int)task->attachmentMaxSize);
    } else if (rc != HTTP_OK && failure != 0 && failure != NET_ETIMEDOUT) {
        setProblem(call, "the reference could not be fetched");
    } else if (rc != HTTP_OK) {
        setProblem(call, "no complete answer within %d seconds", (int)task->downloadTimeout);
    } else if (status < 200 || status > 299) {
        alertLog(task, HOST_LOG_CONFIG_ERROR, "Error, could not download page %s\n",
                 call->document->reference);
        setProblem(call, "the server answered with status %d", status);
    } else {
        return body;
    }
    free(body);
    return nullptr;
}
} // namespace

void alertDownloadReference(AlertCall *call)
{
    const char *reference = call->document->reference;
    char *host = nullptr, *path = nullptr;
    int port = 0;
    if (reference == nullptr || !urlSplit(reference, &host, &port, &path)) {
        setProblem(call, reference == nullptr ? "the document has no reference"
                                              : "the reference is no HTTP address");
        return;
    }
    if (path == nullptr || *path == '\0') {
        free(path);
        path = strDup("/");
        if (path == nullptr) {
            free(host);
            setProblem(call, "out of memory");
            return;
        }
    }
    const char *name = downloadName(reference, path);
    int length = 0;
    char *body = nullptr;
    if (!isPlainFileName(name))
        setProblem(call, "the reference names no plain file");
    else if (!isRequestSafe(host) || !isRequestSafe(path))
        setProblem(call, "the reference holds blanks or control bytes");
    else if ((body = fetch(call, host, port, path, &length)) != nullptr)
        call->downloadFile = writeNewFile(call, body, (size_t)length);
    // a file nobody could name in the mail is removed at once
    if (call->downloadFile != nullptr && (call->downloadName = strDup(name)) == nullptr) {
        unlink(call->downloadFile);
        free(call->downloadFile);
        call->downloadFile = nullptr;
        setProblem(call, "out of memory");
    }
    free(body);
    free(host);
    free(path);
}
