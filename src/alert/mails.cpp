/* mails.cpp - alert mails: one per agent from the task's templates with the placeholder words
 * filled, or the addresses gathered into at most two list mails per document; the attachment
 * template only for a mail that carries the document. The batch is sent (or previewed) at the
 * end of every call. */
#include "alert/call.h"
#include "mail/smtp.h"
#include "support/files.h"
#include "support/strbuf.h"
#include "support/strops.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {
constexpr int kParallelSessions = 32;
// Spool files a batch keeps open (and locked) while it is sent; the rest leave descriptors
// for the connections.
constexpr int kHeldSpoolFiles = 256;
// RFC 5322 lines end at 998 characters; "Subject: " takes 9 of them.
constexpr size_t kSubjectMax = 998 - 9;

struct Placeholder {
    const char *word;
    const char *value;
};

/* The source with the words filled in (null for a null source); 0 when memory ran out and
 * the text would keep a placeholder word or lose its whole start. */
int fill(const char *source, const Placeholder *words, int count, char **text)
{
    *text = strDup(source);
    int filled = source == nullptr || *text != nullptr;
    for (int i = 0; i < count && filled; i++)
        filled = strReplaceAllExact(text, words[i].word, words[i].value) == STRBUF_OK;
    if (!filled) {
        free(*text);
        *text = nullptr;
    }
    return filled;
}

/* 1 when the address (absent or with a control byte: mailCreate names those) is a plain
 * mailbox; else 0 with a line naming whose mail is not built: a blank, a comma or a bracket
 * would add recipients, headers or ESMTP parameters. key: the setting it came from, if any. */
int plainAddress(const AlertTask *task, const char *address, const char *key, const char *who)
{
    if (address == nullptr || *address == '\0' || mailHasControlByte(address) ||
        mailIsMailbox(address))
        return 1;
    if (key != nullptr)
        alertLog(task, HOST_LOG_DOCUMENT,
                 "Error, alert mail for %s not created: %s is not a plain mail address.\n", who,
                 key);
    else
        alertLog(task, HOST_LOG_DOCUMENT,
                 "Warning, email address refused for %s: not a plain mail address.\n", who);
    return 0;
}

/* The mail, or null with the cause logged: the recipient's address only when it is the one
 * refused, else the task setting or the memory that stood in the way (that line names the
 * addresses, named, that go without). */
MailMessage *createMail(const AlertTask *task, const char *recipient, const char *who,
                        const char *named)
{
    if (!plainAddress(task, task->sendFrom, "SMTPSENDFROM", who) ||
        !plainAddress(task, recipient, nullptr, who))
        return nullptr;
    MailMessage *message = nullptr;
    int code = mailCreate(&message, 1, task->sendFrom, recipient, nullptr, task->smtpServer,
                          task->smtpPort, task->smtpFromHost);
    if (code == MAIL_OK) return message;
    if (code == MAIL_EPARAM && mailHasControlByte(recipient))
        alertLog(task, HOST_LOG_DOCUMENT, "Warning, email address refused for %s.\n", who);
    else if (code == MAIL_OUT_OF_MEMORY)
        alertLog(task, HOST_LOG_DOCUMENT, "Error, alert mail for %s not created: out of memory.\n",
                 named);
    else if (task->smtpPort < 0)
        alertLog(task, HOST_LOG_DOCUMENT,
                 "Error, alert mail for %s not created: SMTPPORT %d is not a port.\n", who,
                 task->smtpPort);
    else
        alertLog(task, HOST_LOG_DOCUMENT,
                 "Error, alert mail for %s not created: SMTPSERVER or SMTPSENDFROM is empty or "
                 "holds a control byte.\n",
                 who);
    return nullptr;
}

/* A subject whose header could not fit the 998 characters RFC 5322 allows a line is cut there
 * (at a character's start), with a line naming whose mail it is. */
void cutSubject(const AlertTask *task, char *subject, const char *who)
{
    size_t length = subject != nullptr ? strlen(subject) : 0;
    if (length <= kSubjectMax) return;
    size_t cut = kSubjectMax;
    while (cut > 0 && ((unsigned char)subject[cut] & 0xC0) == 0x80)
        cut--;
    subject[cut] = '\0';
    alertLog(task, HOST_LOG_DOCUMENT,
             "Warning, subject of the alert mail for %s cut from %zu to %zu characters.\n", who,
             length, cut);
}

/* Body (filled UTF-8, converted into the task's set) and subject, credentials, content type.
 * 0 when memory ran out and the mail would go out incomplete. */
int completeMail(const AlertCall *call, MailMessage *message, const char *body, char *subject)
{
    const AlertTask *task = call->task;
    int complete = 1;
    char *text = alertTextFromUtf8(body, task->contentCharset);
    if (body != nullptr && (text == nullptr || mailSetBody(message, text) != MAIL_OK)) complete = 0;
    free(text);
    if (subject != nullptr && mailSetSubject(message, subject) != MAIL_OK) complete = 0;
    // without its credentials the mail would go unauthenticated and without the TLS they ask for
    if (task->smtpUserName != nullptr && task->smtpPassword != nullptr &&
        mailSetCredentials(message, task->smtpUserName, task->smtpPassword) != MAIL_OK)
        complete = 0;
    // TLS without credentials (port 465) checks the relay by the same settings.
    if (mailSetSecurity(message, task->smtpSecurity, task->smtpTlsVerify, task->smtpCaFile) !=
        MAIL_OK)
        complete = 0;
    if (mailSetContentType(message, task->contentType) != MAIL_OK) complete = 0;
    return complete;
}

/* Attaches the downloaded document; 0, with a line naming who wanted it and why it is not
 * there, when the mail goes without. */
int attachDocument(const AlertCall *call, MailMessage *message, const char *who)
{
    const AlertTask *task = call->task;
    const char *reason = nullptr;
    char *problem = nullptr;
    int rc = MAIL_OK;
    if (!task->attachFromReference)
        reason = "the task does not attach references";
    else if (call->downloadFile == nullptr)
        reason = call->downloadProblem != nullptr ? call->downloadProblem : "no file was downloaded";
    else if ((rc = mailAddAttachmentWhy(message, call->downloadFile, call->downloadName,
                                        "application/octet-stream", "BASE64", &problem)) != MAIL_OK)
        // the encoder's own words name its work file and the system's reason
        reason = problem != nullptr         ? problem
                 : rc == MAIL_OUT_OF_MEMORY ? "out of memory"
                                            : "the file could not be attached";
    if (reason == nullptr) return 1;
    alertLog(task, HOST_LOG_DOCUMENT, "Warning, no attachment for %s: %s.\n",
             who != nullptr ? who : "(null)", reason);
    free(problem);
    return 0;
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
    char *who = formatString("user %s", alertUserName(agent));
    if (who == nullptr) {
        alertLog(task, HOST_LOG_DOCUMENT, "Error, alert mail for %s not created: out of memory.\n",
                 agent->address);
        return;
    }
    MailMessage *message = createMail(task, agent->address, who, agent->address);
    if (message == nullptr) {
        free(who);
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
    int attached = agent->wantsAttachment && attachDocument(call, message, agent->userName);
    const char *source = attached ? task->attachmentTemplate : task->mailTemplate;
    char *body = nullptr, *subject = nullptr;
    int complete =
        fill(source, bodyWords, 8, &body) && fill(task->subject, subjectWords, 3, &subject);
    if (complete) cutSubject(task, subject, who);
    free(who);
    complete = complete && completeMail(call, message, body, subject) &&
               alertMarkMail(call, message, agent);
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
    // refused here, before it joins a list, so it cannot sink the whole list mail
    if (mailHasControlByte(agent->address)) {
        alertLog(task, HOST_LOG_DOCUMENT, "Warning, email address refused for user %s.\n",
                 alertUserName(agent));
        return;
    }
    std::string who = std::string("user ") + alertUserName(agent);
    if (!plainAddress(task, agent->address, nullptr, who.c_str())) return;
    if (!stringBuilderFailed(list) && listHolds(list, agent->address)) return;
    if (!stringBuilderFailed(list) && list->length > 0) stringBuilderAppend(list, ",");
    stringBuilderAppend(list, agent->address);
    if (stringBuilderFailed(list)) {
        alertLog(task, HOST_LOG_DOCUMENT, "Error, could not build alert mail for %s.\n",
                 agent->address);
        return;
    }
    alertLog(task, HOST_LOG_DOCUMENT,
             agent->wantsAttachment ? "Adding %s to alert mail attachment list.\n"
                                    : "Adding %s to alert mail list.\n",
             agent->address);
}

/* Addresses a list text holds, one per comma-separated entry. */
int listEntries(const StringBuilder *list)
{
    if (list == nullptr || stringBuilderFailed(list) || list->length == 0) return 0;
    int entries = 1;
    for (const char *c = list->data; *c != '\0'; c++)
        entries += *c == ',';
    return entries;
}

/* whole: the document's agents over both list mails (LISTAGENTCOUNT). */
void queueListMail(AlertCall *call, const StringBuilder *list, int withAttachment, int whole)
{
    const AlertTask *task = call->task;
    const DocumentRecord *document = call->document;
    if (list == nullptr || list->length == 0) return;
    // a failed list has lost an address: none of it goes out, and the line names what it held
    if (stringBuilderFailed(list)) {
        queue(call, nullptr, 0, list->data);
        return;
    }
    MailMessage *message = createMail(task, nullptr, "the list", list->data);
    if (message == nullptr) return;
    if (mailAddRecipients(message, list->data) != MAIL_OK) {
        queue(call, message, 0, list->data);
        return;
    }
    char count[16], wholeCount[16];
    snprintf(count, sizeof count, "%d", message->recipients ? message->recipients->count : 0);
    snprintf(wholeCount, sizeof wholeCount, "%d", whole);
    // the longer word first: AGENTCOUNT is a part of it
    const Placeholder bodyWords[] = {
        {"LISTAGENTCOUNT", wholeCount},        {"AGENTCOUNT", count},
        {"ZNEREFERENCE", document->reference}, {"ZNETITLE", document->title},
        {"ZNECONTENT", document->content},
    };
    const Placeholder subjectWords[] = {
        {"ZNETITLE", document->title},
        {"ZNEREFERENCE", document->reference},
    };
    int attached = withAttachment && attachDocument(call, message, list->data);
    // Without a list template, the words each template was always given: the attachment
    // template also ZNECONTENT, the mail template only the title and reference.
    const char *source = task->listTemplate != nullptr ? task->listTemplate
                         : attached                    ? task->attachmentTemplate
                                                       : task->mailTemplate;
    const Placeholder *words = task->listTemplate != nullptr ? bodyWords : bodyWords + 2;
    int wordCount = task->listTemplate != nullptr ? 5 : attached ? 3 : 2;
    char *body = nullptr, *subject = nullptr;
    int complete =
        fill(source, words, wordCount, &body) && fill(task->subject, subjectWords, 2, &subject);
    if (complete) cutSubject(task, subject, "the list");
    complete = complete && completeMail(call, message, body, subject) &&
               alertMarkMail(call, message, nullptr);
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
        alertLog(task, HOST_LOG_CONFIG_ERROR, format, address, why);
    }
}

/* Writes the batch to the spool before its first attempt; the entries, one per message (an
 * entry with fd -1 has no file), or null without a spool. */
SpoolEntry *spoolBatch(const Spool *spool, MailBatch *batch)
{
    if (spool->directory == nullptr || batch->count == 0) return nullptr;
    SpoolEntry *entries = (SpoolEntry *)calloc((size_t)batch->count, sizeof(SpoolEntry));
    if (entries == nullptr) return nullptr;
    for (int i = 0; i < batch->count; i++)
        spoolWrite(spool, batch->messages[i], &entries[i], i < kHeldSpoolFiles);
    spoolPublish(spool, entries, batch->count);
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
    int got = mailGetDeliveryStatus(message, &status, &why);
    // a reply that cannot be copied still leaves the status, and the lines are still due
    const char *unsent = got == MAIL_OUT_OF_MEMORY ? "out of memory" : "not sent";
    if (got == MAIL_OUT_OF_MEMORY) got = mailGetDeliveryStatus(message, &status, nullptr);
    if (got != MAIL_OK) return;
    for (int r = 0; r < mailRefusedCount(message); r++) {
        const char *address = nullptr, *reply = nullptr;
        if (mailGetRefusedRecipient(message, r, &address, &reply) == MAIL_OK && address)
            alertLog(task, HOST_LOG_CONFIG_ERROR, "Error, alert mail to %s not delivered: %s\n",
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
                      why ? why : unsent);
    }
    free(why);
}

void alertSendBatch(AlertTask *task, MailBatch *batch)
{
    MailSendLimits limits = {task->smtpTimeout, task->smtpFinalTimeout, task->smtpRetries,
                             task->smtpSessionMessages};
    if (mailBatchSendLimited(batch, kParallelSessions, &limits) != 0)
        alertLog(task, HOST_LOG_CONFIG_ERROR,
                 "Error sending emails, verify email server settings.\n");
}

/* The words only a per-agent mail fills; a list mail leaves them as written. */
constexpr const char *kAgentWords[] = {"USERNAME", "AGENTNAME", "AGENTTRAINING", "RESULTWEIGHT",
                                       "RESULTLINKS"};

void alertAgentWordsIn(const char *text, std::string *names)
{
    for (const char *word : kAgentWords) {
        if (text == nullptr || strstr(text, word) == nullptr) continue;
        if (names->find(word) != std::string::npos) continue;
        if (!names->empty()) *names += ", ";
        *names += word;
    }
}

void alertMailAgent(AlertCall *call, const AlertAgent *agent)
{
    if (!alertSuppressionAdmit(call, agent) || !alertLedgerAdmit(call, agent)) return;
    int queuedBefore = call->batch != nullptr ? call->batch->count : 0;
    if (call->task->sendToList) addToList(call, agent);
    else mailOneAgent(call, agent);
    alertLedgerBind(call, queuedBefore);
}

void alertQueueListMails(AlertCall *call)
{
    int whole = listEntries(call->plainList) + listEntries(call->attachmentList);
    const StringBuilder *lists[2] = {call->plainList, call->attachmentList};
    for (int i = 0; i < 2; i++) {
        int queuedBefore = call->batch != nullptr ? call->batch->count : 0;
        queueListMail(call, lists[i], i, whole);
        int queued = call->batch != nullptr && call->batch->count > queuedBefore;
        call->listMail[i] = queued ? queuedBefore : -1;
    }
}

void alertFinishCall(AlertCall *call)
{
    stringBuilderFree(call->plainList);
    stringBuilderFree(call->attachmentList);
    call->plainList = call->attachmentList = nullptr;
    if (call->downloadFile != nullptr) {
        fileRemove(call->downloadFile);
        free(call->downloadFile);
        free(call->downloadName);
        call->downloadFile = call->downloadName = nullptr;
    }
    free(call->downloadProblem);
    call->downloadProblem = nullptr;
    if (call->batch == nullptr) {
        alertLedgerSettle(call);
        return;
    }
    if (call->batch->count > 0 && call->task->previewDirectory != nullptr) {
        alertPreviewBatch(call);
    } else if (call->batch->count > 0) {
        alertLedgerHold(call);
        Spool spool = alertTaskSpool(call->task);
        SpoolEntry *spooled = spoolBatch(&spool, call->batch);
        alertLedgerNoteSpool(call, spooled);
        alertLog(call->task, HOST_LOG_DOCUMENT, "Sending emails.\n");
        alertSendBatch(call->task, call->batch);
        for (int i = 0; i < call->batch->count; i++) {
            alertRecordOutcome(call->task, call->batch->messages[i]);
            if (spooled != nullptr && spooled[i].written)
                spoolSettle(&spool, &spooled[i], call->batch->messages[i]);
        }
        free(spooled);
    }
    alertLedgerSettle(call);
    mailBatchFree(&call->batch);
}
