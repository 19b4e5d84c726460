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

/* A record as the Redis back end stores it: "state TAB fingerprint TAB time TAB owner TAB
 * spool". ledgerRecordRead: true with *row filled, or false (row as it was) when text is no
 * record this ledger writes (parts missing or extra, a state or time that is no number it
 * writes). Both may throw std::bad_alloc. */
std::string ledgerRecordText(const LedgerRow &row);
bool ledgerRecordRead(const std::string &text, LedgerRow *row);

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

/* The back ends' handles for what is kept beside the records (held items, the suppression
 * list): which one holds the ledger, the SQLite connection (null for another back end), and a
 * Redis command's reply (null for another back end, or when none came: the cause is then the
 * ledger's last error; the caller frees it with freeReplyObject) with the keys' prefix ("" for
 * another back end). */
struct sqlite3;
struct redisReply;
bool ledgerUsesRedis(const Ledger *ledger);
struct sqlite3 *ledgerSqliteDb(Ledger *ledger);
struct redisReply *ledgerRedisAsk(Ledger *ledger, const std::vector<std::string> &args);
std::string ledgerRedisPrefix(const Ledger *ledger);

#endif
