/* preview.cpp - the mails of one document written as files instead of sent: each one as
 * DIR/NNNNNN.eml with its envelope in leading X-Envelope lines, as the mail sink stores what it
 * receives, so that a new template or configuration can be read before anyone gets a mail. */
#include "alert/call.h"
#include "support/files.h"
#include "support/strops.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace {
constexpr int kMaximumNumber = 999999;

std::string envelope(const MailMessage *message)
{
    std::string head = std::string("X-Envelope-From: <") + message->from + ">\r\n";
    for (int i = 0; message->recipients != nullptr && i < message->recipients->count; i++)
        head += std::string("X-Envelope-To: <") + message->recipients->items[i] + ">\r\n";
    return head;
}

/* The next number without a file, created exclusively so that an earlier preview (or a second
 * host on the same folder) is never overwritten; -1 when none can be created. */
int createNext(AlertTask *task, std::string *path)
{
    while (task->previewNumber < kMaximumNumber) {
        char name[24];
        snprintf(name, sizeof name, "/%06d.eml", ++task->previewNumber);
        *path = std::string(task->previewDirectory) + name;
        int fd = open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

int previewOne(AlertTask *task, MailMessage *message)
{
    char *text = nullptr;
    if (mailRenderForSending(message, &text) != MAIL_OK) return 0;
    std::string path;
    int written = 0;
    try {
        std::string head = envelope(message);
        int fd = createNext(task, &path);
        if (fd >= 0) {
            written = fileWriteDescriptor(fd, head.data(), head.size()) &&
                      fileWriteDescriptor(fd, text, strlen(text));
            written = close(fd) == 0 && written;
            if (!written) unlink(path.c_str());
        }
    } catch (...) {
        written = 0;
    }
    free(text);
    if (written)
        alertLog(task, HOST_LOG_DOCUMENT, "Preview written to %s.\n", path.c_str());
    else
        alertLog(task, HOST_LOG_CONFIG_ERROR, "Error, could not write a preview to %s.\n",
                 task->previewDirectory);
    return written;
}
} // namespace

void alertPreviewBatch(AlertCall *call)
{
    for (int i = 0; i < call->batch->count; i++)
        if (previewOne(call->task, call->batch->messages[i]))
            alertCount(&call->task->mailsPreviewed, 1);
}
