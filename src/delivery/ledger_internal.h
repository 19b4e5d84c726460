/* ledger_internal.h - what the two ledger back ends share: the operations table each fills,
 * the record as read back, and the one judgement of what a found record means. */
#ifndef ALERT_DELIVERY_LEDGER_INTERNAL_H
#define ALERT_DELIVERY_LEDGER_INTERNAL_H

#include "delivery/ledger.h"

#include <stdarg.h>

#include <string>
#include <vector>

struct LedgerOps {
    int (*begin)(Ledger *ledger);
    int (*end)(Ledger *ledger);
    int (*reserve)(Ledger *ledger, const LedgerEntry *entry, long long now, int *verdict);
    int (*setSpool)(Ledger *ledger, const LedgerEntry *entry, const char *spoolName);
    int (*record)(Ledger *ledger, const LedgerEntry *entry, int state);
    int (*release)(Ledger *ledger, const LedgerEntry *entry);
    void (*close)(Ledger *ledger);
};

struct Ledger {
    const LedgerOps *ops;
    LedgerSettings settings;
    std::string spoolDirectory;
    std::string name;  /* as lines show it */
    std::string owner; /* host:pid of this process, kept in its reservations */
    std::string error;
    void *store; /* the back end's own state */
};

/* A record as the store holds it. */
struct LedgerRow {
    std::string fingerprint;
    long long time = 0;
    int state = LEDGER_STATE_RESERVED;
    std::string owner;
    std::string spool;
};

/* What a found record means for the entry at time now: LEDGER_SEND (forgotten, changed when
 * updates are mailed, or a reservation whose sender is gone and whose mail is not waiting in
 * the spool), LEDGER_REPEAT or LEDGER_HELD. */
int ledgerJudge(const Ledger *ledger, const LedgerRow &row, const LedgerEntry *entry,
                long long now);

/* Sets the ledger's last error from a format; returns code. */
int ledgerFail(Ledger *ledger, int code, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

/* The back ends' openers: 0 with ledger->ops and ledger->store set, else a code with
 * ledger->error set. */
int ledgerOpenSqlite(Ledger *ledger, const char *path);
int ledgerOpenRedis(Ledger *ledger, const char *url);

/* What the suppression list (ledger_suppress*.cpp) reaches of the back ends: which one holds
 * the ledger, SQLite's connection, and a Redis command's reply (free with freeReplyObject;
 * null with the ledger's error set) with the keys' prefix. */
struct sqlite3;
struct redisReply;
bool ledgerUsesRedis(const Ledger *ledger);
struct sqlite3 *ledgerSqliteHandle(Ledger *ledger);
struct redisReply *ledgerRedisAsk(Ledger *ledger, const std::vector<std::string> &args);
const std::string &ledgerRedisPrefix(Ledger *ledger);

#endif
