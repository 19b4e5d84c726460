/* task_spool.cpp - a task's side of its spool: where it lies and its backoff, from the task's
 * keys; the mails of spooled entries built again, sent and counted as the task says now; and
 * the passes a process call, a flush and the end of a task ask for. */
#include "alert/call.h"
#include "support/nothrow.h"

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
    message->recipientCopy = entry->recipientCopy;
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

/* A recipient copy waiting in the spool counted its recipients as deferred: the new outcome
 * replaces that. Whole mails are taken back by the outcome's own count. */
void uncountCopy(AlertTask *task, const SpoolEntry *entry)
{
    if (!entry->recipientCopy || entry->state == MAIL_DELIVERY_NOT_SENT) return;
    int waiting = entry->to != nullptr ? entry->to->count : 0;
    // another instance may have counted it: only the sum over instances is meaningful
    alertCount(&task->recipientsDeferred, -waiting);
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
    noThrowRan([&] {
        uncountCopy(passing->task, entry);
        alertRecordOutcome(passing->task, message, entry->name);
    });
    Spool spool = alertTaskSpool(passing->task);
    long long first = entry->first; // the copies grow old with their mail
    spoolSettle(&spool, entry, message);
    noThrowRan([&] { alertSpoolRecipientCopies(passing->task, &spool, message, first); });
}

void send(void *context, MailBatch *batch, SpoolEntry *entries)
{
    Passing passing{static_cast<AlertTask *>(context), batch, entries};
    alertSendBatch(passing.task, batch, settledNow, &passing);
    // those the engine never told of (it stopped early) are counted as it left them
    for (int i = 0; i < batch->count; i++)
        settledNow(&passing, i, batch->messages[i]);
}

/* A copy of message for addresses, settled in the spool at once as status says; false when it
 * could not be made (the line says so). */
bool spoolCopy(AlertTask *task, const Spool *spool, const MailMessage *message,
               const char *const *addresses, int count, int status, const char *why,
               long long first)
{
    MailMessage *copy = nullptr;
    if (mailCopyForRecipients(message, addresses, count, status, why, &copy) != MAIL_OK) {
        alertLog(task, HOST_LOG_CONFIG_ERROR,
                 "Error, alert mail to %s (and %d more) cannot be spooled: out of memory.\n",
                 addresses[0], count - 1);
        return false;
    }
    SpoolEntry entry;
    bool written = spoolWrite(spool, copy, &entry) == 0;
    if (written && first > 0) entry.first = first;
    if (written) {
        spoolPublish(spool, &entry, 1);
        spoolSettle(spool, &entry, copy);
    } else if (status == MAIL_DELIVERY_DEFERRED) {
        // kept nowhere, it will not be offered again: failed, not deferred
        alertCount(&task->recipientsDeferred, -count);
        alertCount(&task->recipientsFailed, count);
    }
    mailFree(&copy);
    return written;
}
} // namespace

void alertSpoolRecipientCopies(AlertTask *task, const Spool *spool, const MailMessage *message,
                               long long first)
{
    int deferred = mailDeferredCount(message);
    if (spool->directory == nullptr || message->deliveryStatus != MAIL_DELIVERY_ACCEPTED ||
        message->sendText == nullptr)
        return;
    // one copy for those kept back: they are offered again together, each with its own outcome
    const char **waiting =
        deferred > 0 ? (const char **)calloc((size_t)deferred, sizeof(char *)) : nullptr;
    const char *why = nullptr;
    for (int r = 0; waiting != nullptr && r < deferred; r++)
        if (mailGetDeferredRecipient(message, r, &waiting[r], r == 0 ? &why : nullptr) != MAIL_OK)
            waiting[r] = nullptr;
    if (deferred > 0 && waiting == nullptr)
        alertLog(task, HOST_LOG_CONFIG_ERROR,
                 "Error, %d deferred recipients of an alert mail cannot be spooled: out of "
                 "memory.\n",
                 deferred);
    if (waiting != nullptr)
        spoolCopy(task, spool, message, waiting, deferred, MAIL_DELIVERY_DEFERRED, why, first);
    free(waiting);
    // one for each refused for good, its reply beside it in failed/
    for (int r = 0; r < mailRefusedCount(message); r++) {
        const char *address = nullptr, *reply = nullptr;
        if (mailGetRefusedRecipient(message, r, &address, &reply) == MAIL_OK && address)
            spoolCopy(task, spool, message, &address, 1, MAIL_DELIVERY_FAILED, reply, first);
    }
}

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
                 task,
                 task->spoolCommitDelay};
}

void alertSpoolPass(AlertTask *task, const char *dir, int all, int limit)
{
    // Due mails stay due, no attempt counted, while their relay is marked down.
    if (!all && alertRelayDown(task, (long long)time(nullptr))) return;
    Spool spool = alertTaskSpool(task);
    spoolPass(&spool, dir, all, limit);
}
