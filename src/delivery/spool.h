/* spool.h - the durable outbound spool: every mail an owner (an alert task) built is on disk
 * before its first attempt and stays until a relay accepts it, fails it for good or it grows
 * too old. A batch's mails go to disk together in one journal file, held locked while they are
 * sent; a mail its first attempt does not settle becomes a file of its own, and a journal whose
 * writer stopped is split into such files by the next pass. A file is claimed by a record lock
 * before it is sent, so two processes on one spool never send the same file. */
#ifndef ALERT_DELIVERY_SPOOL_H
#define ALERT_DELIVERY_SPOOL_H

#include "mail/mail.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SPOOL_FAILED_FOLDER "failed"
#define SPOOL_WORK_FOLDER "tmp"
#define SPOOL_SPARE_FOLDER "spare" /* journal files kept for reuse */
#define SPOOL_SUFFIX ".msg"
#define SPOOL_JOURNAL_SUFFIX ".jnl"

struct SpoolJournal;

/* Results of reading a spool file besides 0 and -1 (not claimed: held elsewhere, gone, or
 * not read to its end). */
#define SPOOL_DAMAGED (-2)   /* the text is no whole spool file of this system */
#define SPOOL_NO_MEMORY (-3) /* memory ran out while it was read */

/* One spooled mail, held (its file open and locked) while it is sent. */
typedef struct SpoolEntry {
    char *path;  /* the file in the spool (or, before publishing, in tmp/); in a journal, the
                    file the mail becomes when its attempt does not settle it */
    char *name;  /* its file name */
    int fd;      /* open and locked; -1 when not held */
    int written; /* on disk: its own file (held or not) or its journal's record */
    struct SpoolJournal *journal; /* the journal holding it, held locked; null for a file */
    long long record;             /* the offset of its record's mark in the journal */
    char *task;
    char *from;
    StringList *to;
    int attempts;
    long long first; /* seconds since the epoch */
    long long next;
    int state;  /* MAIL_DELIVERY_* of the last attempt; NOT_SENT before the first */
    char *text; /* the rendered mail */
    int recipientCopy; /* a copy for recipients kept back from a mail the others got
                          (MailMessage.recipientCopy); written as "copy: recipients" */
    char *damage; /* why the file held is no whole spool file (a claim's SPOOL_DAMAGED) */
} SpoolEntry;

/* A finished log line about one mail (the owner logs it with its per-mail lines). */
typedef void (*SpoolLogFn)(void *context, const char *line);
/* The mail of a spooled entry as its owner sends it now (relay, credentials); null to leave
 * the entry for a later pass. */
typedef MailMessage *(*SpoolRebuildFn)(void *context, const SpoolEntry *entry);
/* Sends the batch and counts each message's outcome; entries[i] holds messages[i]'s file, its
 * state still that of the attempt before. It may settle an entry (spoolSettle) as soon as its
 * message's state is known; the pass settles those it left. */
typedef void (*SpoolSendFn)(void *context, MailBatch *batch, SpoolEntry *entries);

/* What the owner of a spool decides: where it lies, whose files it takes, the backoff, and how
 * its mails are built again, sent and logged. Borrowed by every operation. */
typedef struct Spool {
    const char *directory; /* the owner's own spool */
    const char *owner;     /* written into each file; a pass takes only the owner's files */
    int retryMinimum;      /* seconds before the first retry, doubling */
    int retryMaximum;      /* ... up to this */
    int maximumAge;        /* seconds a mail may wait before it counts as failed */
    SpoolLogFn log;
    SpoolRebuildFn rebuild;
    SpoolSendFn send;
    void *context;     /* handed to the three functions */
    int commitDelayMs; /* how long a batch may wait to be made durable with other threads' */
} Spool;

/* Makes the message's entry (its text fixed), due only after the shortest backoff (its first
 * attempt is this process's); spoolPublish puts it on disk. 0, or -1 with a line logged (the
 * mail is then sent without a spool file). */
int spoolWrite(const Spool *spool, MailMessage *message, SpoolEntry *entry);
/* Puts the entries spoolWrite made on disk, durable with what other threads of the process
 * wrote meanwhile (waiting up to the spool's commitDelayMs for them): one entry as a file of its
 * own, held locked; several in one journal renamed into the spool. An entry that could not be
 * made durable is logged and released (written 0): its mail is sent without a spool file. */
void spoolPublish(const Spool *spool, SpoolEntry *entries, int count);
/* Acts on the outcome of the entry's attempt: removed (or its record marked done) when
 * accepted; moved to failed/ with the reply when failed or too old; else kept with its next
 * attempt time, as a file of its own once its journal's batch is settled. An entry not held is
 * locked first and left alone when another process holds it. Releases the entry. */
void spoolSettle(const Spool *spool, SpoolEntry *entry, const MailMessage *message);
/* Opens, locks and reads the file at path; 0, or -1 when another process holds it, it went
 * away, or it cannot be read whole; SPOOL_DAMAGED as spoolReadHeld. */
int spoolClaim(const char *path, SpoolEntry *entry);
/* The second half of a claim: reads the entry of the file at path from fd, which holds it
 * open and locked, and keeps fd in the entry. 0; -1 (fd closed, entry released) when a read
 * fails or memory runs out: a file read in part is never taken for a whole one; SPOOL_DAMAGED
 * when the text read is no whole spool file: the entry then holds only the file (fd, path,
 * name) and why (damage), for spoolSetAside. */
int spoolReadHeld(int fd, const char *path, SpoolEntry *entry);
/* Moves a damaged entry's file to failed/ with its reason beside it and logs one line;
 * releases the entry. */
void spoolSetAside(const Spool *spool, SpoolEntry *entry);

/* The text of the entry's file (version, length and checksum of the rest, the fields, a blank
 * line, the mail): a new heap string with its length in *length, or null when memory ran out
 * or the entry has no task, sender or mail. */
char *spoolFormat(const SpoolEntry *entry, size_t *length);
/* Fills the entry's task, sender, recipients, attempts, times, state and mail (all empty
 * before) from the text of a spool file: this format, or the one before it without version,
 * length and checksum. 0; or SPOOL_DAMAGED (the text is cut, edited, damaged or names an
 * address that is not a plain mailbox) or SPOOL_NO_MEMORY, the entry's fields left empty and
 * *why a new heap string saying what is wrong (null when memory ran out). */
int spoolParse(const char *content, size_t length, SpoolEntry *entry, char **why);
/* CRC-32C (Castagnoli) of the bytes. */
uint32_t spoolChecksum(const char *bytes, size_t length);
/* Closes (and so unlocks) the file, or lets go of the journal (the last entry out writes the
 * files of the mails kept and removes the journal once every record is done), and releases the
 * entry's texts. */
void spoolRelease(SpoolEntry *entry);

/* Sends the owner's mails of dir (null or empty: the owner's own spool): those due (or all when
 * all is set), at most limit of them (0: no limit). Journals of the owner that no process
 * holds are split into files first. */
void spoolPass(const Spool *spool, const char *dir, int all, int limit);
/* Mails waiting in dir, in files and journals; 0 when it cannot be read. */
long spoolPending(const char *dir);
/* Removes the journal files the process keeps in dir's spare/ (null: every spool's) for
 * reuse: no batch there writes any more. */
void spoolJournalsClose(const char *dir);

#ifdef __cplusplus
}
#endif

#endif
