/* suppress.h - the suppression list kept in the recipient ledger's store: addresses that
 * unsubscribed from a task, or whose mail bounces for good (for every task of the store),
 * and the temporary bounces counted towards that. Apart from the ledger's own records: a
 * table of its own in SQLite, keys of their own in Redis. */
#ifndef ALERT_DELIVERY_SUPPRESS_H
#define ALERT_DELIVERY_SUPPRESS_H

#include "delivery/ledger.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The task a bounce suppresses an address for: every task of the store. */
#define SUPPRESS_EVERY_TASK "*"

#define SUPPRESS_UNSUBSCRIBED 1
#define SUPPRESS_BOUNCED 2

/* One suppression as listed; texts are heap strings owned by the row. */
typedef struct SuppressionRow {
    char *address;
    char *task;     /* a task name, or SUPPRESS_EVERY_TASK */
    int reason;     /* SUPPRESS_* */
    long long time; /* seconds since the epoch */
    char *note;     /* the user name of an unsubscription, the status of a bounce */
} SuppressionRow;

/* Suppresses address (compared without regard to letter case) for task at time now, with
 * why and a note (may be null). A second suppression of the same pair replaces the first.
 * LEDGER_OK, or LEDGER_EPARAM / LEDGER_ESTORE with the ledger's last error set. */
int ledgerSuppress(Ledger *ledger, const char *task, const char *address, int reason,
                   const char *note, long long now);
/* *suppressed: 0, or the SUPPRESS_* reason that keeps mail of task from address (its own
 * unsubscription, or a bounce for every task). LEDGER_ESTORE when the store cannot answer
 * (*suppressed 0 then). */
int ledgerSuppressed(Ledger *ledger, const char *task, const char *address, int *suppressed);
/* Removes every suppression and counted bounce of address; *removed: the suppressions
 * removed. */
int ledgerUnsuppress(Ledger *ledger, const char *address, int *removed);
/* Every suppression of the store into a new array *rows of *count (free with
 * ledgerSuppressionRowsFree), ordered by address and task. */
int ledgerListSuppressed(Ledger *ledger, SuppressionRow **rows, int *count);
void ledgerSuppressionRowsFree(SuppressionRow **rows, int count);
/* Counts one temporary bounce of address at now; *count: those within windowSeconds before
 * now, this one included (older ones are forgotten). */
int ledgerNoteSoftBounce(Ledger *ledger, const char *address, long long now,
                         long long windowSeconds, int *count);

#ifdef __cplusplus
}
#endif

#endif
