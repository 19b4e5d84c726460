/* call.h - what one process call builds for one document: the command, the query text, the
 * answer, the download file, the list texts and the batch of mails. Released before the call
 * returns. */
#ifndef ALERT_ALERT_CALL_H
#define ALERT_ALERT_CALL_H

#include "alert/alert.h"
#include "delivery/spool.h"
#include "mail/mail.h"
#include "mail/smtp.h"
#include "support/strbuf.h"

#include <stdarg.h>

#include <string.h>

#include <string>
#include <string_view>
#include <unordered_set>

/* One agent record as read from the answer; texts are owned, null when the record lacks them. */
typedef struct AlertAgent {
    char *userName;
    char *address;
    char *name;
    char *training;
    char *weight;
    char *links;
    char *digest;   /* the agent's own DIGEST, TIMEZONE and urgency fields, read only when */
    char *timeZone; /* the task may hold alerts */
    char *urgent;
    int wantsAttachment;
} AlertAgent;

/* The agent's user name as log lines show it. */
static inline const char *alertUserName(const AlertAgent *agent)
{
    return agent->userName != nullptr && *agent->userName != '\0' ? agent->userName
                                                                    : "(no user name)";
}

/* An entry of a list text, by the offset it starts at: the address up to the next comma. */
struct AlertListEntry {
    const StringBuilder *const *list; /* the list's holder: its text moves as it grows */
    std::string_view at(unsigned offset) const
    {
        const char *start = (*list)->data + offset;
        const char *comma = strchr(start, ',');
        return std::string_view(start, comma != nullptr ? (size_t)(comma - start) : strlen(start));
    }
    size_t operator()(unsigned offset) const { return std::hash<std::string_view>()(at(offset)); }
    bool operator()(unsigned a, unsigned b) const { return at(a) == at(b); }
};

/* The addresses the plain (0) and the attachment (1) list hold, each once: offsets into the
 * list texts, not copies, so 100,000 addresses take a few MiB. */
struct AlertListed {
    std::unordered_set<unsigned, AlertListEntry, AlertListEntry> addresses[2];
};

typedef struct AlertCall {
    AlertTask *task;
    DocumentRecord *document;
    MailBatch *batch;
    StringBuilder *plainList;
    StringBuilder *attachmentList;
    AlertListed *listed; /* null until the first address joins a list */
    char *downloadFile; /* set only when this call created the file */
    char *downloadProblem; /* why there is no download file, when a download was wanted */
    int answerCharset;  /* the set the answer declared; its values are converted from it */
    char *downloadName; /* the reference's file name, shown as the attachment's name */
    int listMail[2];    /* batch index of the plain and the attachment list mail, -1: none */
    struct AlertLedgerCall *ledgerCall; /* the document's reservations (repeats.cpp) */
    char *attachmentType; /* the downloaded document's content type, once asked for */
    int undone; /* a mail was neither delivered nor spooled: the document is not done */
    std::string documentKey; /* identity and fingerprint, made at the first mail (repeats.cpp) */
    int sliceMails;  /* mails built before they are handed over and released (ALERT_SLICE_MAILS) */
    int mailsBefore; /* mails of the document handed over in earlier slices */
    bool ledgerLineGiven; /* the document's line that the ledger could not record is out */
} AlertCall;

/* Mails of one document built, then spooled or sent and released, before the next are built:
 * about 3 MiB of mail text and its spool entries, while 1,000 mails still share a session. */
#define ALERT_SLICE_MAILS 1000

/* Formats the line and hands it to a host log slot with the module and task names. */
void alertLogVia(HostLogFn sink, const char *taskName, int level, const char *format,
                 va_list args);
/* Logs through the processing slot with the module and task names. */
void alertLog(const AlertTask *task, int level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

/* Offset of the first byte of text that is not well-formed UTF-8, -1 when there is none. */
long alertUtf8ErrorOffset(const char *text);
/* The charset id the answer's XML declaration names, CHARSET_NONE when it names none. */
int alertAnswerCharset(const struct QueryObject *answer);
/* The charset id a content type names with "charset=", CHARSET_NONE without one (or for a
 * set this system does not know). */
int alertContentCharset(const char *contentType);
/* Replaces *value (when not null) by its UTF-8 form, read in charsetId. 0 when it could not
 * be converted (no memory): the value is then left as it was and must not reach a mail
 * labelled UTF-8. */
int alertValueToUtf8(char **value, int charsetId);
/* New text: the UTF-8 text in charsetId, "?" for each character the set cannot hold; a copy
 * when no conversion is needed. Null for a null text or no memory. */
char *alertTextFromUtf8(const char *text, int charsetId);

/* Downloads the document's reference into a new file of the working directory when it names
 * a plain file, within the task's deadline and size cap; sets call->downloadFile and
 * call->downloadName on success, else call->downloadProblem. */
void alertDownloadReference(AlertCall *call);

/* New text: the content type the document in file is attached with, ATTACHMENTTYPE as written
 * or, for detect, read from its content ("application/octet-stream" when unknown; text types
 * with their charset when known). Null on no memory. */
char *alertAttachmentType(const AlertTask *task, const char *file);

/* Removes the attachment work files older than a day that a crash left in the temporary
 * folder (base64WorkFolder) or, from earlier versions, in the working directory, logging each
 * through the configuring slot. */
void alertRemoveStaleWorkFiles(const char *taskName);

/* Finds a file the task reads: a relative name in the working folder, else in the
 * configuration file's folder. 1 with *resolved (absolute, to free) when it can be read and
 * is not empty; 0 with *problem (to free: the path tried, why it cannot be used, the working
 * folder); -1 on no memory. */
int alertResolveReadFile(const struct ConfigFile *config, const char *name, char **resolved,
                         char **problem);

/* Appends to names (comma-separated, each once) the per-agent words text holds. */
void alertAgentWordsIn(const char *text, std::string *names);

/* Mails one agent (per-agent mode) or adds the address to a list (list mode). */
void alertMailAgent(AlertCall *call, const AlertAgent *agent);
/* Queues the list mails gathered for the document. */
void alertQueueListMails(AlertCall *call);
/* Writes every mail of the batch into the task's preview folder instead of sending it. */
void alertPreviewBatch(AlertCall *call);
/* Counts a sent message's outcome for the task (spoolName: its spool file, whose earlier
 * state is taken back; null for none) and logs each recipient it did not reach. A recipient
 * copy counts its recipients, never as a mail of its own. */
void alertRecordOutcome(AlertTask *task, const MailMessage *message, const char *spoolName);
/* For a message the relay accepted for some recipients: spools a copy for those kept back
 * (deferred, offered again) and one for each refused for good (moved to failed/ with its
 * reply). The copies count their age from first (seconds since the epoch; 0: now), the time
 * their mail was first spooled. Nothing without a spool. */
void alertSpoolRecipientCopies(AlertTask *task, const Spool *spool, const MailMessage *message,
                               long long first);

/* Sends the batch with the task's waits and retries, logging when the relay could not be used
 * at all; each message's status says what became of it, and settled (may be null) hears of
 * each as soon as it is known. A relay none of whose tries got through is marked down for the
 * shortest spool backoff: the batch's other mails, and those of later batches until then, are
 * not tried (deferred; failed without a spool). */
void alertSendBatch(AlertTask *task, MailBatch *batch, MailSettledFn settled, void *context);
/* 1 while the task's relay is marked down (clock seconds now), else 0. */
int alertRelayDown(const AlertTask *task, long long now);

/* The task's spool as the spool operations take it (borrows the task). */
Spool alertTaskSpool(AlertTask *task);
/* Sends the task's mails of dir (null: its own spool) that are due, or all; at most limit of
 * them (0: no limit). Nothing without a spool. */
void alertSpoolPass(AlertTask *task, const char *dir, int all, int limit);

/* Removes the work files in the task's spool tmp/ that a stopped process left half written
 * (never published, so never sent), each with a line. */
void alertSpoolRemoveLeftovers(const AlertTask *task);
/* 1 when the task's spool takes a file now (or the task has none); else 0 with *why. */
int alertSpoolWritable(const AlertTask *task, std::string *why);

/* The figures command: each statistic's name and its kind, "total" (it only grows) or "now"
 * (mails waiting, which leave it when settled); the number is the count of figures. */
int alertFigureKinds(ModuleCommandResult *result);

/* Fills the result's texts with copies of count texts; HOST_OK, or HOST_OUT_OF_MEMORY with none. */
int alertCommandTexts(ModuleCommandResult *result, const char *const *texts, int count);
/* The check command of one task (MODULE_COMMAND_CHECK): the search server asked, the relay
 * greeted, or as part names only one of them ("search", "relay"), or what each check depends
 * on ("targets"). Reads the task only. */
int alertCheckServers(const AlertTask *task, const char *part, ModuleCommandResult *result);
struct SpoolEntry;
/* The ledger's part of a call, each a no-op for a task without a ledger. Admit: 1 when the
 * agent is to be mailed (reserved, or the ledger cannot tell), 0 for a repeat (one line, one
 * count). Bind: ties the agent admitted last to the mail queued since queuedBefore. Hold:
 * commits the reservations before anything is spooled or sent. NoteSpool: notes each mail's
 * spool file. Settle: records each mail's delivery state, releases what did not go out, and
 * frees the call's part. */
int alertLedgerAdmit(AlertCall *call, const AlertAgent *agent);
/* The document's identity and content fingerprint as the ledger knows them, one line each;
 * made once per call. */
const std::string &alertDocumentKey(AlertCall *call);
void alertLedgerBind(AlertCall *call, int queuedBefore);
void alertLedgerHold(AlertCall *call);
void alertLedgerNoteSpool(AlertCall *call, const struct SpoolEntry *spooled);
void alertLedgerSettle(AlertCall *call);

/* The source with the agent's and the document's words filled (a new text), null when memory
 * ran out. */
char *alertAgentText(const AlertCall *call, const AlertAgent *agent, const char *source);
/* The source with count pairs of word and value filled (a new text), null when memory ran
 * out. */
char *alertFillText(const char *source, const char *const *pairs, int count);
/* A new mail from the task's sender to recipient, or null with the cause logged (who: whose
 * mail it is). */
MailMessage *alertNewMail(const AlertTask *task, const char *recipient, const char *who);
/* Sets the mail's body (converted into the task's set), subject (cut to fit a header line),
 * credentials, security and content type; 0 when memory ran out. */
int alertCompleteMail(const AlertTask *task, MailMessage *message, const char *body, char *subject);
/* Writes the batch into the spool before its first attempt: one entry per message, or null
 * without a spool (free it). */
SpoolEntry *alertSpoolBatch(const Spool *spool, MailBatch *batch);

/* Held alerts (held.cpp): 1 when the agent's match is held for a later digest (its item kept
 * in the ledger and counted), 0 when it is mailed now (and counted against the recipient's
 * limits). */
int alertHoldMatch(AlertCall *call, const AlertAgent *agent);
/* Marks the agent's reservation as held, so that the ledger keeps it as done. */
void alertLedgerMarkHeld(AlertCall *call, const AlertAgent *agent);
/* Builds and sends (through the spool when the task has one) the digest of every recipient
 * whose held items are due at now; the number of digests that could not be handed over. */
int alertSendDue(AlertTask *task, long long now);
/* The wall clock in seconds: held alerts follow the time a user (or the system) sets. */
long long alertWallClock(void);
struct AlertHeldRun;
/* The task's run state of held alerts: created by configuration, freed with the task. */
struct AlertHeldRun *alertHeldRunCreate(void);
void alertHeldRunFree(struct AlertHeldRun **run);
/* Mail that arrives (arrival_*.cpp). On: the task reads unsubscribes or bounces. Check: the
 * keys' rules at task creation, each problem reported through report; 0 or -1. Admit: 0 with
 * one line and one count when the agent's address is suppressed for the task, else 1. Mark:
 * the unsubscribe headers (agent mails) and the return path with its token; 0 when memory
 * ran out and the mail would go without them. */
int alertSuppressionOn(const AlertTask *task);
int alertCheckArrivalKeys(const AlertTask *task, void (*report)(void *, int, const char *),
                          void *context);
int alertSuppressionAdmit(AlertCall *call, const AlertAgent *agent);
int alertMarkMail(const AlertCall *call, MailMessage *message, const AlertAgent *agent);
/* The commands of mail that arrives: a one-click unsubscribe token, a returned mail's file,
 * the suppression list listed or an address taken off it (arrival_commands.cpp). */
int alertUnsubscribeCommand(AlertTask *task, const char *token, ModuleCommandResult *result);
int alertBounceCommand(AlertTask *task, const char *path, ModuleCommandResult *result);
int alertListSuppressedCommand(AlertTask *task, const char *, ModuleCommandResult *result);
int alertUnsuppressCommand(AlertTask *task, const char *address, ModuleCommandResult *result);
/* Days since the epoch; tokens are issued and checked by it. */
long long alertToday(void);
/* Days a token stays good. */
#define ALERT_TOKEN_DAYS 90

/* Releases the lists, removes the download file, spools the batch when the task has a spool,
 * sends it (or writes its preview) and frees it. The call's undone flag. */
int alertFinishCall(AlertCall *call);

#endif
