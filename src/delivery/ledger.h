/* ledger.h - the recipient ledger: per task, which agent got which document (its identity and
 * content fingerprint, the time and the delivery state), so that a document fed again is not
 * mailed again. Two back ends behind one interface: a SQLite file in WAL mode, or Redis keys. */
#ifndef ALERT_DELIVERY_LEDGER_H
#define ALERT_DELIVERY_LEDGER_H

#ifdef __cplusplus
extern "C" {
#endif

#define LEDGER_OK 0
#define LEDGER_EPARAM (-1) /* a null or malformed argument */
#define LEDGER_ENOMEM (-2) /* out of memory */
#define LEDGER_EOPEN (-3)  /* the store cannot be opened or is not a ledger */
#define LEDGER_ESTORE (-4) /* the store refused an operation (locked, full, lost) */

/* What a reservation found. */
#define LEDGER_SEND 0   /* reserved now: the mail goes out */
#define LEDGER_REPEAT 1 /* the agent got this document (same content) within the retention */
#define LEDGER_HELD 2   /* another sender holds a live reservation for it */

/* Delivery states kept per record; the mail's own states follow the reservation. */
#define LEDGER_STATE_RESERVED 0
#define LEDGER_STATE_ACCEPTED 1
#define LEDGER_STATE_DEFERRED 3
#define LEDGER_STATE_UNCERTAIN 4
#define LEDGER_STATE_HELD 5 /* kept as an item of a later digest */

typedef struct Ledger Ledger;

/* How a ledger judges what it finds. */
typedef struct LedgerSettings {
    long long retentionSeconds;   /* a record older than this is forgotten */
    int alertOnUpdate;            /* a changed fingerprint is mailed again */
    long long reservationSeconds; /* a reservation this old, of a sender not known alive, is
                                     settled */
    const char *spoolDirectory;   /* where a reserved mail may wait (null: no spool) */
    int busyMilliseconds;         /* SQLite: the longest wait for a lock */
    int connectMilliseconds;      /* Redis: the longest wait for the connection and replies */
} LedgerSettings;

/* One (task, agent, document) with the document's content fingerprint. */
typedef struct LedgerEntry {
    const char *task;
    const char *user;
    const char *document;
    const char *fingerprint;
} LedgerEntry;

/* Opens the ledger at location: "redis://[USER:PASSWORD@]HOST:PORT/PREFIX" for Redis, else a
 * SQLite file (created when absent, WAL mode). 0 with *ledger set; else a code with *why (when
 * not null) a new text naming the store and the engine's own message, and nothing changed in
 * the store. The caller frees *why. */
int ledgerOpen(Ledger **ledger, const char *location, const LedgerSettings *settings, char **why);
/* Closes the store and frees the ledger; clears the holder. Accepts a null holder. */
void ledgerClose(Ledger **ledger);

/* Opens a document's batch: SQLite holds its write lock (bounded by the busy time) until
 * ledgerEnd, so that the batch's reservations are one transaction. 0 or LEDGER_ESTORE. */
int ledgerBegin(Ledger *ledger);
/* Commits the batch; LEDGER_ESTORE when the store refused it (the reservations are lost). */
int ledgerEnd(Ledger *ledger);

/* Checks the entry at time now (seconds since the epoch) and reserves it when it is to be sent:
 * *verdict is LEDGER_SEND, LEDGER_REPEAT or LEDGER_HELD. A reservation left by a sender that
 * is gone is settled first: kept while its mail waits in the spool, else taken over.
 * LEDGER_ESTORE when the store cannot answer (*verdict is then LEDGER_SEND: a mail that may
 * repeat is better than none). */
int ledgerReserve(Ledger *ledger, const LedgerEntry *entry, long long now, int *verdict);
/* Notes the spool file that holds the reserved mail (its name inside the spool). */
int ledgerSetSpool(Ledger *ledger, const LedgerEntry *entry, const char *spoolName);
/* Commits a reservation with the mail's delivery state (LEDGER_STATE_*). */
int ledgerRecord(Ledger *ledger, const LedgerEntry *entry, int state);
/* Drops a reservation whose mail did not go out, so that the document may be mailed again. */
int ledgerRelease(Ledger *ledger, const LedgerEntry *entry);

/* The engine's message for the last failure, or "" (owned by the ledger). */
const char *ledgerLastError(const Ledger *ledger);
/* The store's address as lines show it (the file, or redis://HOST:PORT/PREFIX without
 * credentials); owned by the ledger. */
const char *ledgerName(const Ledger *ledger);

#ifdef __cplusplus
}
#endif

#endif
