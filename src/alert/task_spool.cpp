/* task_spool.cpp - a task's side of its spool: where it lies and its backoff, from the task's
 * keys; the mails of spooled entries built again, sent and counted as the task says now; and
 * the passes a process call, a flush and the end of a task ask for. */
#include "alert/call.h"
#include "support/nothrow.h"

#include <string.h>

namespace
{
void logLine(void *context, const char *line)
{
    alertLog(static_cast<const AlertTask *>(context), HOST_LOG_DOCUMENT, "%s", line);
}

/* The mail of a spooled entry, addressed and authenticated as the task says now. */
MailMessage *rebuild(void *context, const SpoolEntry *entry)
{
    const AlertTask *task = static_cast<const AlertTask *>(context);
    // Its first attempt never settled: the process that built it stopped, perhaps with the
    // end of data on its way, so this copy may be a second one (with the same Message-ID).
    if (entry->state == MAIL_DELIVERY_NOT_SENT && entry->attempts == 0)
        alertLog(task, HOST_LOG_DOCUMENT,
                 "Warning, alert mail %s was not settled by the process that built it; sent "
                 "again, it may arrive twice\n",
                 entry->name);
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

struct Passing {
    AlertTask *task;
    MailBatch *batch;
    SpoolEntry *entries;
};

/* Counted (its earlier state taken back) and its file settled as soon as its state is known. */
void settledNow(void *context, int index, MailMessage *message)
{
    Passing *passing = static_cast<Passing *>(context);
    if (index < 0 || index >= passing->batch->count) return;
    SpoolEntry *entry = &passing->entries[index];
    if (entry->path == nullptr) return;
    // called from inside the engine: memory running out leaves the entry to the pass's end
    noThrowRan([&] { alertRecordOutcome(passing->task, message, entry->name); });
    Spool spool = alertTaskSpool(passing->task);
    spoolSettle(&spool, entry, message);
}

void send(void *context, MailBatch *batch, SpoolEntry *entries)
{
    Passing passing{static_cast<AlertTask *>(context), batch, entries};
    alertSendBatch(passing.task, batch, settledNow, &passing);
    // those the engine never told of (it stopped early) are counted as it left them
    for (int i = 0; i < batch->count; i++)
        settledNow(&passing, i, batch->messages[i]);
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
    Spool spool = alertTaskSpool(task);
    spoolPass(&spool, dir, all, limit);
}
