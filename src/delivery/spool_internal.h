/* spool_internal.h - what the spool's files share with its committer: a writing thread is
 * counted until its batch is queued, so that a group waits for it and for no one else. */
#ifndef ALERT_DELIVERY_SPOOL_INTERNAL_H
#define ALERT_DELIVERY_SPOOL_INTERNAL_H

#include "delivery/spool.h"

/* Counts the calling thread as writing a batch (once, until its spoolCommit). */
void spoolBeginWriting(void);
/* Makes the written entries of a batch in directory durable and renames each into it, in one
 * group with the batches of other threads queued meanwhile; waits up to delayMs for those still
 * being written (0: commits at once). Returns 0, or the errno of the first failure: an entry
 * whose data did not reach the disk stays in tmp/, its path unchanged. */
int spoolCommit(const char *directory, SpoolEntry *entries, int count, int delayMs);
/* Groups made durable by this process so far (each one flush of its folders). */
unsigned long long spoolCommitGroups(void);

#endif
