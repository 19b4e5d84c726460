/* call.h - what one process call builds for one document: the command, the query text, the
 * answer, the download file, the list texts and the batch of mails. Released before the call
 * returns. */
#ifndef ALERT_ALERT_CALL_H
#define ALERT_ALERT_CALL_H

#include "alert/alert.h"
#include "delivery/spool.h"
#include "mail/mail.h"
#include "support/strbuf.h"

#include <stdarg.h>

#include <string>

/* One agent record as read from the answer; texts are owned, null when the record lacks them. */
typedef struct AlertAgent {
    char *userName;
    char *address;
    char *name;
    char *training;
    char *weight;
    char *links;
    int wantsAttachment;
} AlertAgent;

/* The agent's user name as log lines show it. */
static inline const char *alertUserName(const AlertAgent *agent)
{
    return agent->userName != nullptr && *agent->userName != '\0' ? agent->userName
                                                                    : "(no user name)";
}

typedef struct AlertCall {
    AlertTask *task;
    DocumentRecord *document;
    MailBatch *batch;
    StringBuilder *plainList;
    StringBuilder *attachmentList;
    char *downloadFile; /* set only when this call created the file */
    char *downloadProblem; /* why there is no download file, when a download was wanted */
    int answerCharset;  /* the set the answer declared; its values are converted from it */
    char *downloadName; /* the reference's file name, shown as the attachment's name */
    int listMail[2];    /* batch index of the plain and the attachment list mail, -1: none */
    struct AlertLedgerCall *ledgerCall; /* the document's reservations (repeats.cpp) */
} AlertCall;

/* Formats the line and hands it to a host log slot with the module and task names. */
void alertLogVia(HostLogFn sink, const char *taskName, int level, const char *format,
                 va_list args);
/* Logs through the processing slot with the module and task names. */
void alertLog(const AlertTask *task, int level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

/* Offset of the first byte of text that is not well-formed UTF-8, -1 when there is none. */
long alertUtf8ErrorOffset(const char *text);
/* The charset id the answer's XML declaration names, CHARSET_NONE when it names none,
 * ALERT_CHARSET_UNREADABLE when memory ran out before it could be read. */
int alertAnswerCharset(const struct QueryObject *answer);
#define ALERT_CHARSET_UNREADABLE (-2)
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
/* Counts a sent message's outcome for the task and logs each recipient it did not reach. */
void alertRecordOutcome(AlertTask *task, const MailMessage *message);

/* Sends the batch with the task's waits and retries, logging when the relay could not be used
 * at all; each message's status says what became of it. */
void alertSendBatch(AlertTask *task, MailBatch *batch);

/* The task's spool as the spool operations take it (borrows the task). */
Spool alertTaskSpool(AlertTask *task);
/* Sends the task's mails of dir (null: its own spool) that are due, or all; at most limit of
 * them (0: no limit). Nothing without a spool. */
void alertSpoolPass(AlertTask *task, const char *dir, int all, int limit);

/* Fills the result's texts with copies of count texts; HOST_OK, or HOST_OUT_OF_MEMORY with none. */
int alertCommandTexts(ModuleCommandResult *result, const char *const *texts, int count);
/* The check command of one task (MODULE_COMMAND_CHECK): the search server asked, the relay
 * greeted. */
int alertCheckServers(const AlertTask *task, ModuleCommandResult *result);
struct SpoolEntry;
/* The ledger's part of a call, each a no-op for a task without a ledger. Admit: 1 when the
 * agent is to be mailed (reserved, or the ledger cannot tell), 0 for a repeat (one line, one
 * count). Bind: ties the agent admitted last to the mail queued since queuedBefore. Hold:
 * commits the reservations before anything is spooled or sent. NoteSpool: notes each mail's
 * spool file. Settle: records each mail's delivery state, releases what did not go out, and
 * frees the call's part. */
int alertLedgerAdmit(AlertCall *call, const AlertAgent *agent);
void alertLedgerBind(AlertCall *call, int queuedBefore);
void alertLedgerHold(AlertCall *call);
void alertLedgerNoteSpool(AlertCall *call, const struct SpoolEntry *spooled);
void alertLedgerSettle(AlertCall *call);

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
 * sends it (or writes its preview) and frees it. */
void alertFinishCall(AlertCall *call);

#endif
