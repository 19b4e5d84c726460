/* call.h - what one process call builds for one document: the command, the query text, the
 * answer, the download file, the list texts and the batch of mails. Released before the call
 * returns. */
#ifndef ALERT_ALERT_CALL_H
#define ALERT_ALERT_CALL_H

#include "alert/alert.h"
#include "mail/mail.h"
#include "support/strbuf.h"

#include <stdarg.h>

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

typedef struct AlertCall {
    AlertTask *task;
    DocumentRecord *document;
    MailBatch *batch;
    StringBuilder *plainList;
    StringBuilder *attachmentList;
    char *downloadFile; /* set only when this call created the file */
    char *downloadProblem; /* why there is no download file, when a download was wanted */
} AlertCall;

/* Formats the line and hands it to a host log slot with the module and task names. */
void alertLogVia(HostLogFn sink, const char *taskName, int level, const char *format,
                 va_list args);
/* Logs through the processing slot with the module and task names. */
void alertLog(const AlertTask *task, int level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

/* Downloads the document's reference into the working directory when it names a plain file
 * that does not exist yet, within the task's deadline and size cap; sets call->downloadFile on
 * success, else call->downloadProblem. */
void alertDownloadReference(AlertCall *call);

/* Mails one agent (per-agent mode) or adds the address to a list (list mode). */
void alertMailAgent(AlertCall *call, const AlertAgent *agent);
/* Queues the list mails gathered for the document. */
void alertQueueListMails(AlertCall *call);
/* Counts a sent message's outcome for the task and logs each recipient it did not reach. */
void alertRecordOutcome(AlertTask *task, const MailMessage *message);

/* Releases the lists, removes the download file, spools the batch when the task has a spool,
 * sends it and frees it. */
void alertFinishCall(AlertCall *call);

#endif
