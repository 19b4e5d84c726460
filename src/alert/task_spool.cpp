/* task_spool.cpp - a task's side of its spool: where it lies and its backoff, from the task's
 * keys; the mails of spooled entries built again, sent and counted as the task says now; and
 * the passes a process call, a flush and the end of a task ask for. */
#include "alert/call.h"

#include <string.h>
#include <time.h>

namespace
{
/* The spool's errors (a mail moved to failed/, a file that cannot be written) say why a mail
 * was not delivered or may not be, and show where every such cause does; the rest is per-mail
 * progress. */
void logLine(void *context, const char *line)
{
    int level = strncmp(line, "Error,", 6) == 0 ? HOST_LOG_CONFIG_ERROR : HOST_LOG_DOCUMENT;
    alertLog(static_cast<const AlertTask *>(context), level, "%s", line);
}

/* The mail of a spooled entry, addressed and authenticated as the task says now. */
MailMessage *rebuild(void *context, const SpoolEntry *entry)
{
    const AlertTask *task = static_cast<const AlertTask *>(context);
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

void send(void *context, MailBatch *batch, const SpoolEntry *entries)
{
    AlertTask *task = static_cast<AlertTask *>(context);
    alertSendBatch(task, batch);
    for (int i = 0; i < batch->count; i++) {
        uncount(task, entries[i].state);
        alertRecordOutcome(task, batch->messages[i]);
    }
}
} // namespace

Spool alertTaskSpool(AlertTask *task)
{
    return Spool{task->spoolDirectory,
                 task->name,
                 task->spoolRetryMinimum,
                 task->spoolRetryMaximum,
                 task->spoolMaximumAge,
                 logLine,
                 rebuild,
                 send,
                 task};
}

void alertSpoolPass(AlertTask *task, const char *dir, int all, int limit)
{
    // Due mails stay due, no attempt counted, while their relay is marked down.
    if (!all && alertRelayDown(task, (long long)time(nullptr))) return;
    Spool spool = alertTaskSpool(task);
    spoolPass(&spool, dir, all, limit);
}
