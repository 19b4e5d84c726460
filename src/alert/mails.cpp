/* mails.cpp - alert mails: one per agent from the task's templates with the placeholder words
 * filled (escaped in the HTML alternatives), or the addresses gathered into at most two list
 * mails per document; the attachment template only for a mail that carries the document;
 * signed when the task has a key. The batch is sent (or previewed) at the end of every call. */
#include "alert/call.h"
#include "mail/smtp.h"
#include "support/files.h"
#include "support/strbuf.h"
#include "support/nothrow.h"
#include "support/strops.h"
#include "support/xml.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include <array>
#include <memory>
#include <vector>

namespace {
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

// A reference a reader may follow: only the web's own schemes, never javascript: or data:.
int isWebLink(const char *value)
{
    return strncasecmp(value, "http://", 7) == 0 || strncasecmp(value, "https://", 8) == 0;
}

/* A value as an HTML template takes it: escaped, and the reference as a link when it is a web
 * link. Null on no memory. */
char *htmlValue(const Placeholder &word)
{
    char *text = xmlEscapeCopy(word.value);
    if (text == nullptr || strcmp(word.word, "ZNEREFERENCE") != 0 || !isWebLink(word.value))
        return text;
    char *link = formatString("<a href=\"%s\">%s</a>", text, text);
    free(text);
    return link;
}

/* fill for an HTML template: every value escaped first (a missing one stays missing). */
int fillHtml(const char *source, const Placeholder *words, int count, char **html)
{
    constexpr int kMostWords = 8;
    Placeholder escaped[kMostWords];
    char *values[kMostWords] = {};
    int made = count <= kMostWords;
    for (int i = 0; made && i < count; i++) {
        values[i] = words[i].value != nullptr ? htmlValue(words[i]) : nullptr;
        made = words[i].value == nullptr || values[i] != nullptr;
        escaped[i] = {words[i].word, values[i]};
    }
    *html = nullptr;
    int filled = made && fill(source, escaped, count, html);
    for (int i = 0; i < count && i < kMostWords; i++)
        free(values[i]);
    return filled;
}

/* List-Id (RFC 2919): the task's name as a label (letters and digits, anything else a hyphen)
 * under LISTIDDOMAIN. */
char *listId(const AlertTask *task)
{
    char *label = strDup(task->name != nullptr && *task->name ? task->name : "alerts");
    for (char *p = label; p != nullptr && *p != '\0'; p++)
        *p = isalnum((unsigned char)*p) ? (char)tolower((unsigned char)*p) : '-';
    char *id = label != nullptr ? formatString("<%s.%s>", label, task->listIdDomain) : nullptr;
    free(label);
    return id;
}

/* Headers of automatic mail: Auto-Submitted on every one (RFC 3834: responders stay quiet),
 * List-Id on list mails when the task names a domain for it. */
int addAutomaticHeaders(const AlertTask *task, MailMessage *message, int list)
{
    if (mailAddHeader(message, "Auto-Submitted", "auto-generated") != MAIL_OK) return 0;
    if (!list || task->listIdDomain == nullptr || *task->listIdDomain == '\0') return 1;
    char *id = listId(task);
    int added = id != nullptr && mailAddHeader(message, "List-Id", id) == MAIL_OK;
    free(id);
    return added;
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
        alertLog(task, HOST_LOG_CONFIG_ERROR,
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
        alertLog(task, HOST_LOG_CONFIG_ERROR,
                 "Error, alert mail for %s not created: out of memory.\n", named);
    else if (task->smtpPort < 0)
        alertLog(task, HOST_LOG_CONFIG_ERROR,
                 "Error, alert mail for %s not created: SMTPPORT %d is not a port.\n", who,
                 task->smtpPort);
    else
        alertLog(task, HOST_LOG_CONFIG_ERROR,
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

/* Body (filled UTF-8, converted into the task's set), its HTML alternative (UTF-8, when there
 * is one) and subject, credentials, content type, the headers of automatic mail. 0 when
 * memory ran out and the mail would go out incomplete. */
int completeMail(const AlertTask *task, MailMessage *message, const char *body, const char *html,
                 char *subject, int list)
{
    int complete = addAutomaticHeaders(task, message, list);
    if (html != nullptr && mailSetHtmlBody(message, html) != MAIL_OK) complete = 0;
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
int attachDocument(AlertCall *call, MailMessage *message, const char *who)
{
    const AlertTask *task = call->task;
    const char *reason = nullptr;
    char *problem = nullptr;
    int rc = MAIL_OK;
    if (!task->attachFromReference)
        reason = "the task does not attach references";
    else if (call->downloadFile == nullptr)
        reason = call->downloadProblem != nullptr ? call->downloadProblem : "no file was downloaded";
    else if (call->attachmentType == nullptr &&
             (call->attachmentType = alertAttachmentType(task, call->downloadFile)) == nullptr)
        reason = "out of memory";
    else if ((rc = mailAddAttachmentWhy(message, call->downloadFile, call->downloadName,
                                        call->attachmentType, "BASE64", &problem)) != MAIL_OK)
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

/* The mail's id follows from the task, whom it is for (an agent's user name, else its address;
 * or which list) and the document's identity and content: a mail built again after a crash
 * carries the id of the first. 0 when memory ran out. */
int seedId(AlertCall *call, MailMessage *message, const char *whom)
{
    return noThrow(0, [&] {
        std::string seed = std::string(call->task->name ? call->task->name : "") + "\n" + whom +
                           "\n" + alertDocumentKey(call);
        return mailSetIdSeed(message, seed.c_str()) == MAIL_OK ? 1 : 0;
    });
}

/* Signs the message with the task's key; 0 when memory ran out. A mail the signing library
 * refuses goes unsigned with a line rather than not at all. */
int sign(const AlertTask *task, MailMessage *message, const char *recipient)
{
    int rc = mailDkimSign(message, task->dkim);
    if (rc == MAIL_ENOTIMPL)
        alertLog(task, HOST_LOG_DOCUMENT,
                 "Warning, alert mail for %s goes unsigned: the DKIM library refused it.\n",
                 recipient);
    return rc == MAIL_OK || rc == MAIL_ENOTIMPL;
}

/* Hands a complete message to the batch, signed when the task signs (before a spool keeps its
 * text); 0 when it is dropped (and freed), with a line. */
int queue(AlertCall *call, MailMessage *message, int complete, const char *recipient)
{
    if (complete && call->task->dkim != nullptr) complete = sign(call->task, message, recipient);
    if (complete && call->batch != nullptr && mailBatchAdd(call->batch, message) == MAIL_OK)
        return 1;
    alertLog(call->task, HOST_LOG_CONFIG_ERROR, "Error, could not build alert mail for %s.\n",
             recipient);
    mailFree(&message);
    return 0;
}

using AgentWords = std::array<Placeholder, 8>;

/* The words of a mail to one agent about the document. */
AgentWords agentWords(const DocumentRecord *document, const AlertAgent *agent)
{
    return AgentWords{{
        {"USERNAME", agent->userName},
        {"AGENTNAME", agent->name},
        {"AGENTTRAINING", agent->training},
        {"ZNEREFERENCE", document->reference},
        {"ZNETITLE", document->title},
        {"ZNECONTENT", document->content},
        {"RESULTWEIGHT", agent->weight},
        {"RESULTLINKS", agent->links},
    }};
}

void mailOneAgent(AlertCall *call, const AlertAgent *agent)
{
    const AlertTask *task = call->task;
    const DocumentRecord *document = call->document;
    char *who = formatString("user %s", alertUserName(agent));
    if (who == nullptr) {
        alertLog(task, HOST_LOG_CONFIG_ERROR,
                 "Error, alert mail for %s not created: out of memory.\n", agent->address);
        return;
    }
    MailMessage *message = createMail(task, agent->address, who, agent->address);
    if (message == nullptr) {
        free(who);
        return;
    }
    const AgentWords bodyWords = agentWords(document, agent);
    const Placeholder subjectWords[] = {
        {"USERNAME", agent->userName},
        {"ZNEREFERENCE", document->reference},
        {"ZNETITLE", document->title},
    };
    int attached = agent->wantsAttachment && attachDocument(call, message, agent->userName);
    const char *source = attached ? task->attachmentTemplate : task->mailTemplate;
    const char *htmlSource = attached ? task->attachmentHtmlTemplate : task->htmlTemplate;
    char *body = nullptr, *html = nullptr, *subject = nullptr;
    int complete = fill(source, bodyWords.data(), (int)bodyWords.size(), &body) &&
                   fillHtml(htmlSource, bodyWords.data(), (int)bodyWords.size(), &html) &&
                   fill(task->subject, subjectWords, 3, &subject);
    if (complete) cutSubject(task, subject, who);
    free(who);
    complete = complete && completeMail(task, message, body, html, subject, 0) &&
               alertMarkMail(call, message, agent);
    bool named = agent->userName != nullptr && *agent->userName != '\0';
    complete = complete && seedId(call, message, named ? agent->userName : agent->address);
    free(body);
    free(html);
    free(subject);
    if (queue(call, message, complete, agent->address))
        alertLog(task, HOST_LOG_DOCUMENT, "Creating Alert Mail for %s.\n", agent->address);
}

/* 1 when the entry the list text ends with (at offset start) is new to the list (and is now
 * counted in), 0 when one of the list's earlier entries equals it, -1 when memory ran out. A
 * set beside the joined text keeps the test constant in the list's length, so a document
 * with 100,000 agents stays linear. */
int listAdmits(AlertCall *call, int which, int start)
{
    try {
        if (call->listed == nullptr) {
            std::unique_ptr<AlertListed> made(new AlertListed{
                {std::unordered_set<unsigned, AlertListEntry, AlertListEntry>(
                     16, AlertListEntry{&call->plainList}, AlertListEntry{&call->plainList}),
                 std::unordered_set<unsigned, AlertListEntry, AlertListEntry>(
                     16, AlertListEntry{&call->attachmentList},
                     AlertListEntry{&call->attachmentList})}});
            call->listed = made.release();
        }
        return call->listed->addresses[which].insert((unsigned)start).second ? 1 : 0;
    } catch (...) {
        return -1;
    }
}

void addToList(AlertCall *call, const AlertAgent *agent)
{
    const AlertTask *task = call->task;
    int which = agent->wantsAttachment ? 1 : 0;
    StringBuilder *list = which ? call->attachmentList : call->plainList;
    // refused here, before it joins a list, so it cannot sink the whole list mail
    if (mailHasControlByte(agent->address)) {
        alertLog(task, HOST_LOG_DOCUMENT, "Warning, email address refused for user %s.\n",
                 alertUserName(agent));
        return;
    }
    std::string who = std::string("user ") + alertUserName(agent);
    if (!plainAddress(task, agent->address, nullptr, who.c_str())) return;
    // joined first, then looked up by where it starts; taken back off when already listed
    int before = stringBuilderFailed(list) ? 0 : list->length;
    if (!stringBuilderFailed(list) && list->length > 0) stringBuilderAppend(list, ",");
    int start = stringBuilderFailed(list) ? 0 : list->length;
    stringBuilderAppend(list, agent->address);
    int admitted = stringBuilderFailed(list) ? 1 : listAdmits(call, which, start);
    if (admitted == 0) {
        list->length = before;
        list->data[before] = '\0';
        return;
    }
    // an address the set could not keep is one the list would lose: the list fails as a whole
    if (admitted < 0) stringBuilderSetFailed(list, STRBUF_OUT_OF_MEMORY);
    if (stringBuilderFailed(list)) {
        alertLog(task, HOST_LOG_CONFIG_ERROR, "Error, could not build alert mail for %s.\n",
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
    // the HTML alternative follows the plain text's choice
    const char *htmlSource = task->listTemplate != nullptr ? task->listHtmlTemplate
                             : attached                    ? task->attachmentHtmlTemplate
                                                           : task->htmlTemplate;
    const Placeholder *words = task->listTemplate != nullptr ? bodyWords : bodyWords + 2;
    int wordCount = task->listTemplate != nullptr ? 5 : attached ? 3 : 2;
    char *body = nullptr, *html = nullptr, *subject = nullptr;
    int complete = fill(source, words, wordCount, &body) &&
                   fillHtml(htmlSource, words, wordCount, &html) &&
                   fill(task->subject, subjectWords, 2, &subject);
    if (complete) cutSubject(task, subject, "the list");
    complete = complete && completeMail(task, message, body, html, subject, 1) &&
               alertMarkMail(call, message, nullptr);
    complete = complete && seedId(call, message, withAttachment ? "list (attachment)" : "list");
    free(body);
    free(html);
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

typedef int (*RecipientAt)(const MailMessage *, int, const char **, const char **);

/* One line for each recipient the mail did not reach while it reached others. */
void logMissed(AlertTask *task, const MailMessage *message, int count, RecipientAt at,
               const char *fallback)
{
    for (int r = 0; r < count; r++) {
        const char *address = nullptr, *reply = nullptr;
        if (at(message, r, &address, &reply) == MAIL_OK && address)
            alertLog(task, HOST_LOG_CONFIG_ERROR, "Error, alert mail to %s not delivered: %s\n",
                     address, reply ? reply : fallback);
    }
}

int recipientCount(const MailMessage *message)
{
    int count = 0;
    for (int r = 0; message->recipients != nullptr && r < message->recipients->count; r++)
        count += message->recipients->items[r] != nullptr;
    return count;
}

/* Mails count by their final state; recipients that a mail the others got did not reach
 * count in the recipient figures. A recipient copy is no mail of its own: all its recipients
 * count there, whatever became of it. */
void countOutcome(AlertTask *task, const MailMessage *message, int status, const char *spoolName)
{
    int refused = mailRefusedCount(message);
    if (status == MAIL_DELIVERY_ACCEPTED || message->recipientCopy) {
        alertCount(&task->recipientsFailed, refused);
        alertCount(&task->recipientsDeferred, mailDeferredCount(message));
    }
    int rest = recipientCount(message) - refused;
    if (message->recipientCopy && status != MAIL_DELIVERY_ACCEPTED && rest > 0)
        alertCount(status == MAIL_DELIVERY_FAILED ? &task->recipientsFailed
                                                  : &task->recipientsDeferred,
                   rest);
    if (message->recipientCopy) return;
    // a message the engine never reached waits like a deferred one
    alertCountState(task, spoolName,
                    status == MAIL_DELIVERY_NOT_SENT ? MAIL_DELIVERY_DEFERRED : status);
}

/* Writes the batch to the spool before its first attempt; the entries, one per message (an
 * entry not written has no place on disk), or null without a spool. */
SpoolEntry *spoolBatch(const Spool *spool, MailBatch *batch)
{
    if (spool->directory == nullptr || batch->count == 0) return nullptr;
    SpoolEntry *entries = (SpoolEntry *)calloc((size_t)batch->count, sizeof(SpoolEntry));
    if (entries == nullptr) return nullptr;
    for (int i = 0; i < batch->count; i++)
        spoolWrite(spool, batch->messages[i], &entries[i]);
    spoolPublish(spool, entries, batch->count);
    return entries;
}

struct Settling {
    AlertCall *call;
    const Spool *spool;
    SpoolEntry *spooled; /* one per message, or null */
    char *done;          /* per message: settled; null: each is settled when the batch returns */
};

/* A mail of a task with a spool that is not accepted and has no spool file is failed: nothing
 * would try it again, and its document must be taken again. */
void failUnspooled(AlertCall *call, MailMessage *message)
{
    int status = message->deliveryStatus;
    if (call->task->spoolDirectory == nullptr || status == MAIL_DELIVERY_ACCEPTED ||
        status == MAIL_DELIVERY_FAILED)
        return;
    std::string why = message->deliveryText != nullptr ? message->deliveryText : "not sent";
    why += status == MAIL_DELIVERY_UNCERTAIN
               ? " (it may have arrived; it could not be spooled, so its document is taken again)"
               : " (it could not be spooled, so its document is taken again)";
    char *text = strDup(why.c_str());
    if (text != nullptr) {
        free(message->deliveryText);
        message->deliveryText = text;
    }
    message->deliveryStatus = MAIL_DELIVERY_FAILED;
    call->undone = 1;
}

/* Acts on one message's state as soon as it is known: counted, and its spool file removed,
 * moved or rescheduled, so that a crash later in the batch sends it no second time. */
void settleOne(Settling *settling, int index, MailMessage *message)
{
    if (index < 0 || index >= settling->call->batch->count || settling->done == nullptr ||
        settling->done[index])
        return;
    settling->done[index] = 1;
    SpoolEntry *entry = settling->spooled != nullptr ? &settling->spooled[index] : nullptr;
    bool onDisk = entry != nullptr && entry->written;
    if (!onDisk) failUnspooled(settling->call, message);
    alertRecordOutcome(settling->call->task, message, onDisk ? entry->name : nullptr);
    if (onDisk) spoolSettle(settling->spool, entry, message);
    alertSpoolRecipientCopies(settling->call->task, settling->spool, message, 0);
}

void settledNow(void *context, int index, MailMessage *message)
{
    // called from inside the engine: memory running out leaves the rest to the end of the batch
    noThrowRan([&] { settleOne(static_cast<Settling *>(context), index, message); });
}

/* Sends the batch, each mail settled once its state is known; those the engine never told
 * of (it stopped early) are settled when it returns. */
void sendSettlingEach(AlertCall *call, const Spool *spool, SpoolEntry *spooled)
{
    // no allocation that can throw once the spool files are held: they must all settle
    Settling settling{call, spool, spooled, (char *)calloc((size_t)call->batch->count, 1)};
    alertSendBatch(call->task, call->batch, settledNow, &settling);
    if (settling.done == nullptr) settling.done = (char *)calloc((size_t)call->batch->count, 1);
    for (int i = 0; i < call->batch->count; i++) {
        if (settling.done != nullptr) {
            settledNow(&settling, i, call->batch->messages[i]);
            continue;
        }
        // no memory even to track them: each settled here, once
        SpoolEntry *entry = spooled != nullptr ? &spooled[i] : nullptr;
        if (entry == nullptr || !entry->written) continue;
        alertRecordOutcome(call->task, call->batch->messages[i], entry->name);
        spoolSettle(spool, entry, call->batch->messages[i]);
    }
    free(settling.done);
}
/* The batch's mails written as previews, or spooled and sent, each settled; then the ledger
 * records what became of them and the batch is released. */
void handOver(AlertCall *call)
{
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
        sendSettlingEach(call, &spool, spooled);
        free(spooled);
    }
    alertLedgerSettle(call);
    mailBatchFree(&call->batch);
}

/* A full batch goes out and is released before the document's next mails are built, so a
 * document with 100,000 agents holds one slice of mails at a time, not all of them. */
void sendSlice(AlertCall *call)
{
    call->mailsBefore += call->batch->count;
    handOver(call);
    if (mailBatchCreate(&call->batch, call->sliceMails + 3) != MAIL_OK) call->batch = nullptr;
}
} // namespace

char *alertAgentText(const AlertCall *call, const AlertAgent *agent, const char *source)
{
    const AgentWords words = agentWords(call->document, agent);
    char *text = nullptr;
    return fill(source, words.data(), (int)words.size(), &text) ? text : nullptr;
}

char *alertFillText(const char *source, const char *const *pairs, int count)
{
    std::vector<Placeholder> words;
    for (int i = 0; i + 1 < count * 2; i += 2)
        words.push_back(Placeholder{pairs[i], pairs[i + 1]});
    char *text = nullptr;
    return fill(source, words.data(), count, &text) ? text : nullptr;
}

MailMessage *alertNewMail(const AlertTask *task, const char *recipient, const char *who)
{
    return createMail(task, recipient, who, recipient);
}

int alertCompleteMail(const AlertTask *task, MailMessage *message, const char *body, char *subject)
{
    if (subject != nullptr) cutSubject(task, subject, "the digest");
    return completeMail(task, message, body, nullptr, subject, 0);
}

SpoolEntry *alertSpoolBatch(const Spool *spool, MailBatch *batch)
{
    return spoolBatch(spool, batch);
}

/* Counts the message's outcome (spoolName: its spool file, null for none); every recipient
 * whose mail the server did not accept gets its own line: all of a message that was not
 * accepted, or those refused one by one while the others got it. A message the server may
 * hold is logged as uncertain, never as lost. */
void alertRecordOutcome(AlertTask *task, const MailMessage *message, const char *spoolName)
{
    int status = MAIL_DELIVERY_NOT_SENT;
    char *why = nullptr;
    int got = mailGetDeliveryStatus(message, &status, &why);
    // a reply that cannot be copied still leaves the status, and the lines are still due
    const char *unsent = got == MAIL_OUT_OF_MEMORY ? "out of memory" : "not sent";
    if (got == MAIL_OUT_OF_MEMORY) got = mailGetDeliveryStatus(message, &status, nullptr);
    if (got != MAIL_OK) return;
    logMissed(task, message, mailRefusedCount(message), mailGetRefusedRecipient, "refused");
    logMissed(task, message, mailDeferredCount(message), mailGetDeferredRecipient, "deferred");
    countOutcome(task, message, status, spoolName);
    if (status == MAIL_DELIVERY_UNCERTAIN) {
        logRecipients(task, message, "delivery to %s uncertain: %s\n", why ? why : "no reply");
    } else if (status != MAIL_DELIVERY_ACCEPTED) {
        logRecipients(task, message, "Error, alert mail to %s not delivered: %s\n",
                      why ? why : unsent);
    }
    free(why);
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
    // before the agent is reserved: a slice settles every reservation made so far
    if (call->batch != nullptr && call->batch->count >= call->sliceMails) sendSlice(call);
    if (!alertSuppressionAdmit(call, agent) || !alertLedgerAdmit(call, agent)) return;
    if (alertHoldMatch(call, agent)) return;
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

int alertFinishCall(AlertCall *call)
{
    stringBuilderFree(call->plainList);
    stringBuilderFree(call->attachmentList);
    call->plainList = call->attachmentList = nullptr;
    delete call->listed;
    call->listed = nullptr;
    if (call->downloadFile != nullptr) {
        fileRemove(call->downloadFile);
        free(call->downloadFile);
        free(call->downloadName);
        call->downloadFile = call->downloadName = nullptr;
    }
    free(call->downloadProblem);
    call->downloadProblem = nullptr;
    free(call->attachmentType);
    call->attachmentType = nullptr;
    handOver(call);
    return call->undone;
}
