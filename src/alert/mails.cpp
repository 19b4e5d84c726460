/* mails.cpp - alert mails: one per agent from the templates with the placeholder words
 * filled, or the addresses gathered into at most two list mails per document; the batch is
 * sent at the end of every call. */
#include "alert/call.h"
#include "alert/spool.h"
#include "mail/smtp.h"
#include "support/files.h"
#include "support/strings.h"

#include <stdlib.h>
#include <string.h>

namespace {
constexpr int kParallelSessions = 32;
// Spool files a batch keeps open (and locked) while it is sent; the rest leave descriptors
// for the connections.
constexpr int kHeldSpoolFiles = 256;

struct Placeholder {
    const char *word;
    const char *value;
};

char *fill(const char *source, const Placeholder *words, int count)
{
    char *text = strDup(source);
    for (int i = 0; i < count; i++) strReplaceAllExact(&text, words[i].word, words[i].value);
    return text;
}

MailMessage *createMail(const AlertTask *task, const char *recipient)
{
    MailMessage *message = nullptr;
    if (mailCreate(&message, 1, task->sendFrom, recipient, nullptr, task->smtpServer,
                   task->smtpPort, task->smtpFromHost) != MAIL_OK)
        return nullptr;
    return message;
}

/* Body and subject (the subject text is consumed), credentials, content type, attachment
 * (who is named when the wanted one is missing). 0 when memory ran out and the mail would go
 * out incomplete. */
int completeMail(const AlertCall *call, MailMessage *message, char *body, char *subject,
                 int attach, const char *who)
{
    const AlertTask *task = call->task;
    int complete = 1;
    if (body != nullptr && mailSetBody(message, body) != MAIL_OK) complete = 0;
    if (subject != nullptr && mailSetSubject(message, subject) != MAIL_OK) complete = 0;
    if (task->smtpUserName != nullptr && task->smtpPassword != nullptr &&
        mailSetCredentials(message, task->smtpUserName, task->smtpPassword) == MAIL_OK &&
        mailSetSecurity(message, task->smtpSecurity, task->smtpTlsVerify, task->smtpCaFile) !=
            MAIL_OK)
        complete = 0;
    if (mailSetContentType(message, task->contentType) != MAIL_OK) complete = 0;
    if (attach && call->downloadFile != nullptr &&
        mailAddAttachment(message, call->downloadFile, call->downloadFile,
                          "application/octet-stream", "BASE64") != MAIL_OK)
        alertLog(task, HOST_LOG_DOCUMENT, "Warning, could not attach %s.\n", call->downloadFile);
    if (attach && call->downloadFile == nullptr)
        alertLog(task, HOST_LOG_DOCUMENT, "Warning, no attachment for %s: %s.\n", who,
                 call->downloadProblem != nullptr ? call->downloadProblem : "no download");
    return complete;
}

/* Hands a complete message to the batch; 0 when it is dropped (and freed), with a line. */
int queue(AlertCall *call, MailMessage *message, int complete, const char *recipient)
{
    if (complete && call->batch != nullptr && mailBatchAdd(call->batch, message) == MAIL_OK)
        return 1;
    alertLog(call->task, HOST_LOG_DOCUMENT, "Error, could not build alert mail for %s.\n",
             recipient);
    mailFree(&message);
    return 0;
}

void mailOneAgent(AlertCall *call, const AlertAgent *agent)
{
    const AlertTask *task = call->task;
    const DocumentRecord *document = call->document;
    MailMessage *message = createMail(task, agent->address);
    if (message == nullptr) {
        alertLog(task, HOST_LOG_DOCUMENT, "Warning, email address refused for user %s.\n",
                 agent->userName ? agent->userName : "(null)");
        return;
    }
    const Placeholder bodyWords[] = {
        {"USERNAME", agent->userName},       {"AGENTNAME", agent->name},
        {"AGENTTRAINING", agent->training},  {"ZNEREFERENCE", document->reference},
        {"ZNETITLE", document->title},       {"ZNECONTENT", document->content},
        {"RESULTWEIGHT", agent->weight},     {"RESULTLINKS", agent->links},
    };
    const Placeholder subjectWords[] = {
        {"USERNAME", agent->userName},
        {"ZNEREFERENCE", document->reference},
        {"ZNETITLE", document->title},
    };
    const char *source = agent->wantsAttachment ? alertAttachmentTemplate : alertMailTemplate;
    char *body = fill(source, bodyWords, 8);
    char *subject = fill(task->subject, subjectWords, 3);
    int complete = completeMail(call, message, body, subject,
                                agent->wantsAttachment && task->attachFromReference,
                                agent->userName != nullptr ? agent->userName : agent->address);
    free(body);
    free(subject);
    if (queue(call, message, complete, agent->address))
        alertLog(task, HOST_LOG_DOCUMENT, "Creating Alert Mail for %s.\n", agent->address);
}

/* The list already holds the address only when one of its entries equals it. */
int listHolds(const StringBuilder *list, const char *address)
{
    size_t length = strlen(address);
    for (const char *entry = list->data; entry != nullptr && *entry != '\0';) {
        const char *comma = strchr(entry, ',');
        size_t entryLength = comma ? (size_t)(comma - entry) : strlen(entry);
        if (entryLength == length && memcmp(entry, address, length) == 0) return 1;
        entry = comma ? comma + 1 : nullptr;
    }
    return 0;
}

void addToList(AlertCall *call, const AlertAgent *agent)
{
    const AlertTask *task = call->task;
    StringBuilder *list = agent->wantsAttachment ? call->attachmentList : call->plainList;
    if (list == nullptr) return;
    // refused here, before it joins a list, so it cannot sink the whole list mail
    if (mailHasControlByte(agent->address)) {
        alertLog(task, HOST_LOG_DOCUMENT, "Warning, email address refused for user %s.\n",
                 agent->userName ? agent->userName : "(null)");
        return;
    }
    if (listHolds(list, agent->address)) return;
    if (list->length > 0) stringBuilderAppend(list, ",");
    stringBuilderAppend(list, agent->address);
    alertLog(task, HOST_LOG_DOCUMENT,
             agent->wantsAttachment ? "Adding %s to alert mail attachment list.\n"
                                    : "Adding %s to alert mail list.\n",
             agent->address);
}

void queueListMail(AlertCall *call, const StringBuilder *list, int withAttachment)
{
    const AlertTask *task = call->task;
    const DocumentRecord *document = call->document;
    if (list == nullptr || list->length == 0) return;
    MailMessage *message = createMail(task, nullptr);
    if (message == nullptr) return;
    if (mailAddRecipients(message, list->data) != MAIL_OK) {
        mailFree(&message);
        return;
    }
    const Placeholder bodyWords[] = {
        {"ZNEREFERENCE", document->reference},
        {"ZNETITLE", document->title},
        {"ZNECONTENT", document->content},
    };
    const Placeholder subjectWords[] = {
        {"ZNETITLE", document->title},
        {"ZNEREFERENCE", document->reference},
    };
    const char *source = withAttachment ? alertAttachmentTemplate : alertMailTemplate;
    char *body = fill(source, bodyWords, withAttachment ? 3 : 2);
    char *subject = fill(task->subject, subjectWords, 2);
    int complete = completeMail(call, message, body, subject,
                                withAttachment && task->attachFromReference, list->data);
    free(body);
    free(subject);
    queue(call, message, complete, list->data);
}

int isRefused(const MailMessage *message, const char *address)
{
    for (int r = 0; r < mailRefusedCount(message); r++) {
        const char *refused = nullptr;
        if (mailGetRefusedRecipient(message, r, &refused, nullptr) == MAIL_OK && refused &&
            strcmp(refused, address) == 0)
            return 1;
    }
    return 0;
}

void logRecipients(AlertTask *task, const MailMessage *message, const char *format,
                   const char *why)
{
    for (int r = 0; message->recipients != nullptr && r < message->recipients->count; r++) {
        const char *address = message->recipients->items[r];
        if (address == nullptr || isRefused(message, address)) continue;
        alertLog(task, HOST_LOG_DOCUMENT, format, address, why);
    }
}

MailSendLimits sendLimits(const AlertTask *task)
{
    return MailSendLimits{task->smtpTimeout, task->smtpFinalTimeout, task->smtpRetries};
}

/* Writes the batch to the spool before its first attempt; the entries, one per message (an
 * entry with fd -1 has no file), or null without a spool. */
SpoolEntry *spoolBatch(AlertTask *task, MailBatch *batch)
{
    if (task->spoolDirectory == nullptr || batch->count == 0) return nullptr;
    SpoolEntry *entries = (SpoolEntry *)calloc((size_t)batch->count, sizeof(SpoolEntry));
    if (entries == nullptr) return nullptr;
    for (int i = 0; i < batch->count; i++)
        alertSpoolWrite(task, batch->messages[i], &entries[i], i < kHeldSpoolFiles);
    alertSpoolPublish(task, entries, batch->count);
    return entries;
}
} // namespace

/* Counts the message's outcome; every recipient whose mail the server did not accept gets its
 * own line: all of a message that was not accepted, or those refused one by one while the
 * others got it. A message the server may hold is logged as uncertain, never as lost. */
void alertRecordOutcome(AlertTask *task, const MailMessage *message)
{
    int status = MAIL_DELIVERY_NOT_SENT;
    char *why = nullptr;
    if (mailGetDeliveryStatus(message, &status, &why) != MAIL_OK) return;
    for (int r = 0; r < mailRefusedCount(message); r++) {
        const char *address = nullptr, *reply = nullptr;
        if (mailGetRefusedRecipient(message, r, &address, &reply) == MAIL_OK && address)
            alertLog(task, HOST_LOG_DOCUMENT, "Error, alert mail to %s not delivered: %s\n",
                     address, reply ? reply : "refused");
    }
    if (status == MAIL_DELIVERY_ACCEPTED) {
        alertCount(&task->mailsAccepted, 1);
    } else if (status == MAIL_DELIVERY_UNCERTAIN) {
        alertCount(&task->mailsUncertain, 1);
        logRecipients(task, message, "delivery to %s uncertain: %s\n", why ? why : "no reply");
    } else {
        alertCount(status == MAIL_DELIVERY_FAILED ? &task->mailsFailed : &task->mailsDeferred, 1);
        logRecipients(task, message, "Error, alert mail to %s not delivered: %s\n",
                      why ? why : "not sent");
    }
    free(why);
}

void alertMailAgent(AlertCall *call, const AlertAgent *agent)
{
    if (call->task->sendToList) addToList(call, agent);
    else mailOneAgent(call, agent);
}

void alertQueueListMails(AlertCall *call)
{
    queueListMail(call, call->plainList, 0);
    queueListMail(call, call->attachmentList, 1);
}

void alertFinishCall(AlertCall *call)
{
    stringBuilderFree(call->plainList);
    stringBuilderFree(call->attachmentList);
    call->plainList = call->attachmentList = nullptr;
    if (call->downloadFile != nullptr) {
        fileRemove(call->downloadFile);
        free(call->downloadFile);
        call->downloadFile = nullptr;
    }
    free(call->downloadProblem);
    call->downloadProblem = nullptr;
    if (call->batch == nullptr) return;
    if (call->batch->count > 0) {
        SpoolEntry *spooled = spoolBatch(call->task, call->batch);
        alertLog(call->task, HOST_LOG_DOCUMENT, "Sending emails.\n");
        MailSendLimits limits = sendLimits(call->task);
        if (mailBatchSendLimited(call->batch, kParallelSessions, &limits) != 0)
            alertLog(call->task, HOST_LOG_DOCUMENT,
                     "Error sending emails, verify email server settings.\n");
        for (int i = 0; i < call->batch->count; i++) {
            alertRecordOutcome(call->task, call->batch->messages[i]);
            if (spooled != nullptr && spooled[i].written)
                alertSpoolSettle(call->task, &spooled[i], call->batch->messages[i]);
        }
        free(spooled);
    }
    mailBatchFree(&call->batch);
}
