/* spool_internal.h - what the spool's files share with its journals and its committer: a
 * writing thread is counted until its batch is queued, so that a group waits for it and for no
 * one else. */
#ifndef ALERT_DELIVERY_SPOOL_INTERNAL_H
#define ALERT_DELIVERY_SPOOL_INTERNAL_H

#include "delivery/spool.h"

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

/* Counts the calling thread as writing a batch (once, until its spoolCommit or
 * spoolEndWriting). */
void spoolBeginWriting(void);
/* The calling thread writes no batch any more: a group waits no longer for it. */
void spoolEndWriting(void);
/* Makes the written entries of a batch in directory durable and renames each into it, in one
 * group with the batches of other threads queued meanwhile; waits up to delayMs for those still
 * being written (0: commits at once). Returns 0, or the errno of the first failure: an entry
 * whose data did not reach the disk stays in tmp/, its path unchanged. */
int spoolCommit(const char *directory, SpoolEntry *entries, int count, int delayMs);
/* Groups made durable by this process so far (each one flush of its folders). */
unsigned long long spoolCommitGroups(void);


/* A new file name of this process in buffer: "SECONDS-PID-COUNTER" and the suffix. */
void spoolNewName(char *buffer, size_t size, const char *suffix);
/* Logs one line through the spool's owner. */
void spoolLogLine(const Spool *spool, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
/* Locks the open file for this descriptor alone; nonzero when taken. */
int spoolLockFile(int fd);
/* Sets the file's time to next, the earliest next attempt of what it holds: a pass reads only
 * the files whose time has come. */
void spoolStampNext(int fd, long long next);
/* Creates path exclusively with the text, locked, its time stamped next (the time of the mail's
 * next attempt); the spool's folders are made when missing. The descriptor, or -1 with errno
 * set. */
int spoolCreateFile(const char *spoolDir, const char *path, const char *text, size_t length,
                    long long next);
/* spoolChecksum a byte at a time, as on a processor without CRC-32C instructions. */
uint32_t spoolChecksumPortable(const char *bytes, size_t length);
/* Whether name can be the file name of a mail in the spool. */
int spoolIsMailName(const char *name);

/* Writes the entries spoolWrite made (path set, not written) into one journal in directory,
 * durable and renamed into the spool, and points each at its record (written 1, journal set).
 * 0, or the errno of the failure: nothing is then on disk and the entries are as they were. */
int spoolJournalWrite(const Spool *spool, SpoolEntry *entries, int count);
/* Marks the entry's record done: its mail was accepted or is kept elsewhere now. */
void spoolJournalDone(SpoolEntry *entry);
/* Keeps the entry (its attempts, state and next attempt set) for a file of its own, written
 * when the journal's last entry is released; 0, or -1 when memory ran out (its record then
 * stays for a later pass). */
int spoolJournalKeep(SpoolEntry *entry);
/* Lets go of the entry's journal; see spoolRelease. */
void spoolJournalRelease(SpoolEntry *entry);
/* Splits the owner's journals in dir that no process holds into files of their own. */
void spoolJournalRecover(const Spool *spool, const char *dir);
/* The journals of dir (paths). */
std::vector<std::string> spoolJournalsIn(const char *dir);
/* Claims the journal at path if no process holds it and it is the owner's, and sends its
 * waiting mails (those due, or all; at most most of them, 0: no limit) as one batch; its
 * records of damaged mails go to failed/, and a journal cut inside a record is split. The
 * number sent. */
int spoolJournalPass(const Spool *spool, const char *path, int all, long long now, int most);
/* Rebuilds, sends and settles the claimed entries as one batch; those of another owner, not
 * due (unless all) or that the owner cannot rebuild are released unsent. The number sent. */
int spoolSendClaimed(const Spool *spool, SpoolEntry *claimed, int count, int all, long long now);
/* Mails whose records in the journal at path are not done. */
long spoolJournalPending(const char *path);
/* Mails whose records in the journals of dir are not done. */
long spoolJournalsPending(const char *dir);

#endif
