/* spool_pass.cpp - a pass over a spool: the task's files that are due (or all of them, as a
 * flush asks), claimed one by one, sent as one batch with the task's relay settings and
 * credentials of now, and settled by their outcome. */
#include "alert/call.h"
#include "alert/spool.h"
#include "mail/smtp.h"
#include "support/nothrow.h"
#include "support/strings.h"

#include <dirent.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <string>
#include <vector>

namespace
{
constexpr int kParallelSessions = 32;
constexpr int kChunk = 256;

bool isSpoolName(const char *name)
{
    size_t length = strlen(name), suffix = strlen(SPOOL_SUFFIX);
    return name[0] != '.' && length > suffix && strcmp(name + length - suffix, SPOOL_SUFFIX) == 0;
}

/* The files of dir that may be due: all, or those whose time (the next attempt) has come. */
std::vector<std::string> candidates(const char *dir, int all, long long now)
{
    std::vector<std::string> found;
    DIR *d = opendir(dir);
    if (d == nullptr) return found;
    for (struct dirent *e; (e = readdir(d)) != nullptr;) {
        if (!isSpoolName(e->d_name)) continue;
        std::string path = std::string(dir) + "/" + e->d_name;
        struct stat info;
        if (!all && (stat(path.c_str(), &info) != 0 || (long long)info.st_mtime > now)) continue;
        found.push_back(path);
    }
    closedir(d);
    return found;
}

/* The mail of a spooled entry, addressed and authenticated as the task says now. */
MailMessage *rebuild(const AlertTask *task, const SpoolEntry *entry)
{
    MailMessage *message = nullptr;
    if (mailCreate(&message, 1, entry->from, nullptr, nullptr, task->smtpServer, task->smtpPort,
                   task->smtpFromHost) != MAIL_OK)
        return nullptr;
    int ok = mailSetSendText(message, entry->text) == MAIL_OK;
    for (int i = 0; ok && i < entry->to->count; i++)
        ok = mailAddRecipients(message, entry->to->items[i]) == MAIL_OK;
    if (ok && task->smtpUserName != nullptr && task->smtpPassword != nullptr &&
        mailSetCredentials(message, task->smtpUserName, task->smtpPassword) == MAIL_OK)
        ok = mailSetSecurity(message, task->smtpSecurity, task->smtpTlsVerify, task->smtpCaFile) ==
             MAIL_OK;
    if (!ok) mailFree(&message);
    return message;
}

/* Takes back the count of the entry's last outcome: the new one replaces it. */
void uncount(AlertTask *task, int state)
{
    int32_t *counters[] = {nullptr, &task->mailsAccepted, &task->mailsFailed, &task->mailsDeferred,
                           &task->mailsUncertain};
    if (state > 0 && state < 5 && *counters[state] > 0) alertCount(counters[state], -1);
}

/* Sends one chunk: the claimed entries of paths from *next on, at most chunk of them. The
 * number sent. */
int sendChunk(AlertTask *task, const std::vector<std::string> &paths, size_t *next, int all,
              long long now, int chunk)
{
    // Room for every entry first: once a file is claimed, nothing may throw before it settles.
    std::vector<SpoolEntry> entries;
    entries.reserve((size_t)chunk);
    MailBatch *batch = nullptr;
    if (mailBatchCreate(&batch, chunk + 2) != MAIL_OK) return 0;
    for (; *next < paths.size() && (int)entries.size() < chunk; (*next)++) {
        SpoolEntry entry;
        if (alertSpoolClaim(paths[*next].c_str(), &entry) != 0) continue;
        MailMessage *message = nullptr;
        if (strcmp(entry.task, task->name) != 0 || (!all && entry.next > now) ||
            (message = rebuild(task, &entry)) == nullptr) {
            alertSpoolRelease(&entry);
            continue;
        }
        if (mailBatchAdd(batch, message) != MAIL_OK) {
            mailFree(&message);
            alertSpoolRelease(&entry);
            continue;
        }
        entries.push_back(entry);
    }
    if (batch->count > 0) {
        MailSendLimits limits = {task->smtpTimeout, task->smtpFinalTimeout, task->smtpRetries,
                                 task->smtpSessionMessages};
        if (mailBatchSendLimited(batch, kParallelSessions, &limits) != 0)
            alertLog(task, HOST_LOG_DOCUMENT,
                     "Error sending emails, verify email server settings.\n");
    }
    int sent = batch->count;
    for (int i = 0; i < batch->count; i++) {
        uncount(task, entries[(size_t)i].state);
        alertRecordOutcome(task, batch->messages[i]);
        alertSpoolSettle(task, &entries[(size_t)i], batch->messages[i]);
    }
    mailBatchFree(&batch);
    return sent;
}
} // namespace

static void pass(AlertTask *task, const char *dir, int all, int limit)
{
    long long now = (long long)time(nullptr);
    std::vector<std::string> paths = candidates(dir, all, now);
    size_t next = 0;
    // Claimed files stay open while they are sent: a chunk at a time keeps the descriptors
    // for the connections.
    for (int sent = 0; next < paths.size() && (limit <= 0 || sent < limit);) {
        int chunk = limit > 0 && limit - sent < kChunk ? limit - sent : kChunk;
        sent += sendChunk(task, paths, &next, all, now, chunk);
    }
}

void alertSpoolPass(AlertTask *task, const char *dir, int all, int limit)
{
    if (dir == nullptr || *dir == '\0' || task->spoolDirectory == nullptr) return;
    // What is left stays in the spool for the next pass.
    if (!noThrowRan([&] { pass(task, dir, all, limit); }))
        alertLog(task, HOST_LOG_DOCUMENT, "Error, spool %s not passed: out of memory.\n", dir);
}
