/* spool.h - the durable outbound spool of a task (SPOOLDIRECTORY): every mail the module built
 * is on disk before its first attempt and stays until a relay accepts it, fails it for good or
 * it grows too old. One file per mail; a file is claimed by a record lock before it is sent, so
 * two processes on one spool never send the same file. */
#ifndef ALERT_ALERT_SPOOL_H
#define ALERT_ALERT_SPOOL_H

#include "alert/alert.h"
#include "mail/mail.h"

#define SPOOL_FAILED_FOLDER "failed"
#define SPOOL_WORK_FOLDER "tmp"
#define SPOOL_SUFFIX ".msg"

/* One spooled mail, held (its file open and locked) while it is sent. */
typedef struct SpoolEntry {
    char *path;  /* the file in the spool (or, before publishing, in tmp/) */
    char *name;  /* its file name */
    int fd;      /* open and locked; -1 when not held */
    int written; /* the file exists (held or not) */
    char *task;
    char *from;
    StringList *to;
    int attempts;
    long long first; /* seconds since the epoch */
    long long next;
    int state;  /* MAIL_DELIVERY_* of the last attempt; NOT_SENT before the first */
    char *text; /* the rendered mail */
} SpoolEntry;

/* Writes the message (its text fixed) aside in tmp/, due only after the shortest backoff (its
 * first attempt is this process's), and holds it locked when hold is set (a batch holds only so
 * many files open, so that descriptors remain for the connections; the others are locked
 * again when settled). 0, or -1 with a line logged (the mail is then sent without a spool
 * file). */
int alertSpoolWrite(AlertTask *task, MailMessage *message, SpoolEntry *entry, int hold);
/* Flushes the written files to disk once, then renames each into the spool. */
void alertSpoolPublish(AlertTask *task, SpoolEntry *entries, int count);
/* Acts on the outcome of the entry's attempt: removed when accepted; moved to failed/ with the
 * reply when failed or too old; else kept with its next attempt time. An entry not held is
 * locked first and left alone when another process holds it. Releases the entry. */
void alertSpoolSettle(AlertTask *task, SpoolEntry *entry, const MailMessage *message);
/* Opens, locks and reads the file at path; 0, or -1 when another process holds it, it went
 * away, or it cannot be read. */
int alertSpoolClaim(const char *path, SpoolEntry *entry);
/* Closes (and so unlocks) the file and releases the entry's texts. */
void alertSpoolRelease(SpoolEntry *entry);

/* Sends the mails of dir that belong to the task: those due (or all when all is set), at most
 * limit of them (0: no limit). */
void alertSpoolPass(AlertTask *task, const char *dir, int all, int limit);

#endif
