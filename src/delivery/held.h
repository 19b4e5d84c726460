/* held.h - alerts held instead of mailed (digests, quiet hours, a recipient's mail limit) and
 * the mails counted per recipient for those limits, kept in the ledger's own store so that
 * they survive the process; each recipient's held items are claimed before their digest is
 * built, so that two senders never mail one digest. */
#ifndef ALERT_DELIVERY_HELD_H
#define ALERT_DELIVERY_HELD_H

#include "delivery/ledger.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Why an item was held. */
#define HELD_DIGEST 0 /* the recipient takes digests */
#define HELD_QUIET 1  /* it matched in the recipient's quiet hours */
#define HELD_LIMIT 2  /* the recipient had reached a mail limit */

/* One held alert: the item's text as its digest will show it. */
typedef struct HeldItem {
    const char *task;
    const char *address;
    const char *user;      /* the agent's user name ("" when none) */
    const char *agentName; /* the agent's name ("" when none) */
    const char *text;
    long long time; /* when it was held */
    long long due;  /* when its digest may go */
    int reason;     /* HELD_* */
} HeldItem;

/* One recipient's held items as claimed: owned texts in the order they were held. */
typedef struct HeldClaim {
    int count;
    char **texts;
    int *reasons;
    char *user;      /* of the last item */
    char *agentName; /* of the last item */
} HeldClaim;

/* Makes the store ready for held items (SQLite: the tables). 0, or LEDGER_EOPEN with the
 * ledger's last error naming the store and the engine's message. */
int ledgerHeldPrepare(Ledger *ledger);
/* Keeps the item; 0 or LEDGER_ESTORE. */
int ledgerHold(Ledger *ledger, const HeldItem *item);
/* The addresses of the task whose earliest held item is due at now: a new array of new texts
 * in *addresses (free each, then the array) and their number. 0, or a code with none. */
int ledgerHeldDue(Ledger *ledger, const char *task, long long now, char ***addresses, int *count);
/* Claims every held item of the address for this process (an unclaimed item, or one whose
 * claim is older than the reservation bound) and fills *claim; items another sender claimed
 * are left to it (count 0). 0, or a code with *claim empty. */
int ledgerHeldClaim(Ledger *ledger, const char *task, const char *address, long long now,
                    HeldClaim *claim);
/* Ends this process's claim: sent, the claimed items are gone (items held since stay); else
 * they wait again. */
int ledgerHeldDone(Ledger *ledger, const char *task, const char *address, const HeldClaim *claim,
                   int sent);
/* Frees the claim's texts and clears it. Accepts null. */
void ledgerHeldClaimFree(HeldClaim *claim);
/* The number of the task's held items; 0 or a code. */
int ledgerHeldCount(Ledger *ledger, const char *task, long long *count);

/* Mails to the address after since (exclusive): their number and the time of the first of
 * them (0 when none). 0 or a code. */
int ledgerMailsSince(Ledger *ledger, const char *task, const char *address, long long since,
                     int *count, long long *first);
/* Counts a mail to the address at now; mails older than a day are forgotten. */
int ledgerNoteMail(Ledger *ledger, const char *task, const char *address, long long now);

#ifdef __cplusplus
}
#endif

#endif
