/* ledger_sqlite.cpp - the embedded ledger: one SQLite file in WAL mode, safe for the workers of
 * one host and for several processes on one machine; a document's reservations are one
 * transaction, and every wait for a lock is bounded by the busy time. */
#include "delivery/ledger_internal.h"

#include <sqlite3.h>

#include <string.h>

namespace
{

// One row per (task, user, document), which is the key every statement looks up and INSERT OR
// REPLACE overwrites; spool is the only column that may be NULL, and it stays NULL until a
// reserved mail is spooled.
constexpr const char *kSchema =
    "CREATE TABLE IF NOT EXISTS ledger(task TEXT NOT NULL, user TEXT NOT NULL, "
    "document TEXT NOT NULL, fingerprint TEXT NOT NULL, time INTEGER NOT NULL, "
    "state INTEGER NOT NULL, owner TEXT NOT NULL, spool TEXT, "
    "PRIMARY KEY(task, user, document)) WITHOUT ROWID";

// The statements, prepared once; ?1 ?2 ?3 are always task, user, document.
enum Statement { SELECT, RESERVE, SPOOL, RECORD, RELEASE, PURGE, BEGIN, COMMIT, STATEMENTS };
// Indexed by Statement, so both lists keep the same order. RESERVE overwrites the whole row, so a
// changed or taken-over record restarts at state 0 with no spool. SPOOL and RELEASE touch only
// this owner's still-reserved row; RECORD touches this owner's row in any state. PURGE binds a
// task and a cutoff: with retention 86400 and now 1000000, rows with time below 913600 go. BEGIN
// IMMEDIATE takes the write lock at once rather than at the batch's first write.
constexpr const char *kStatements[STATEMENTS] = {
    "SELECT fingerprint, time, state, owner, spool FROM ledger "
    "WHERE task=?1 AND user=?2 AND document=?3",
    "INSERT OR REPLACE INTO ledger VALUES(?1, ?2, ?3, ?4, ?5, 0, ?6, NULL)",
    "UPDATE ledger SET spool=?4 WHERE task=?1 AND user=?2 AND document=?3 AND owner=?5 "
    "AND state=0",
    "UPDATE ledger SET state=?4 WHERE task=?1 AND user=?2 AND document=?3 AND owner=?5",
    "DELETE FROM ledger WHERE task=?1 AND user=?2 AND document=?3 AND owner=?4 AND state=0",
    "DELETE FROM ledger WHERE task=?1 AND time<?2",
    "BEGIN IMMEDIATE",
    "COMMIT",
};

// The back end's state, held in ledger->store; the statements start null, so closing after a
// partly failed prepare finalizes only those that were made.
struct SqliteStore {
    sqlite3 *db = nullptr;
    sqlite3_stmt *statements[STATEMENTS] = {};
    // Lets a second ledgerBegin within a batch do nothing, and tells close that a batch must be
    // ended.
    bool inBatch = false;
    // Set before the purge runs, so one opening purges once, and only for the task of its first
    // reservation.
    bool purged = false; // this task's forgotten records were removed
};

SqliteStore *storeOf(Ledger *ledger)
{
    return static_cast<SqliteStore *>(ledger->store);
}

// Every failure text is "name: engine message"; without a connection there is no engine message,
// so out of memory is assumed.
int storeFailure(Ledger *ledger, int code)
{
    SqliteStore *store = storeOf(ledger);
    return ledgerFail(ledger, code, "%s: %s", ledger->name.c_str(),
                      store->db ? sqlite3_errmsg(store->db) : "out of memory");
}

// Resets the shared statement and clears earlier bindings before binding the key; texts are bound
// SQLITE_STATIC, so the entry's strings must outlive the step that uses them.
sqlite3_stmt *prepared(Ledger *ledger, Statement which, const LedgerEntry *entry)
{
    sqlite3_stmt *statement = storeOf(ledger)->statements[which];
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    if (entry != nullptr) {
        sqlite3_bind_text(statement, 1, entry->task, -1, SQLITE_STATIC);
        sqlite3_bind_text(statement, 2, entry->user, -1, SQLITE_STATIC);
        sqlite3_bind_text(statement, 3, entry->document, -1, SQLITE_STATIC);
    }
    return statement;
}

/* Runs a statement that returns no rows; 0 or LEDGER_ESTORE. */
int run(Ledger *ledger, sqlite3_stmt *statement)
{
    // Resetting right after the step ends the statement, so a read or write does not stay open
    // until the statement's next use.
    int result = sqlite3_step(statement);
    sqlite3_reset(statement);
    return result == SQLITE_DONE ? LEDGER_OK : storeFailure(ledger, LEDGER_ESTORE);
}

// Used only while opening, so every failure is LEDGER_EOPEN; the engine's message is preferred,
// and the result code's text is used when none came.
int execute(Ledger *ledger, const char *sql)
{
    char *message = nullptr;
    int result = sqlite3_exec(storeOf(ledger)->db, sql, nullptr, nullptr, &message);
    if (result == SQLITE_OK) return LEDGER_OK;
    ledgerFail(ledger, LEDGER_EOPEN, "%s: %s", ledger->name.c_str(),
               message ? message : sqlite3_errstr(result));
    sqlite3_free(message);
    return LEDGER_EOPEN;
}

// Turns a NULL column, such as an unset spool, into "".
const char *columnText(sqlite3_stmt *statement, int column)
{
    const unsigned char *text = sqlite3_column_text(statement, column);
    return text != nullptr ? reinterpret_cast<const char *>(text) : "";
}

/* The entry's record: 1 found, 0 none, or LEDGER_ESTORE. */
int readRow(Ledger *ledger, const LedgerEntry *entry, LedgerRow *row)
{
    sqlite3_stmt *statement = prepared(ledger, SELECT, entry);
    int result = sqlite3_step(statement);
    // The columns are copied before the reset, because the text the statement returns is valid
    // only until then.
    if (result == SQLITE_ROW) {
        row->fingerprint = columnText(statement, 0);
        row->time = sqlite3_column_int64(statement, 1);
        row->state = sqlite3_column_int(statement, 2);
        row->owner = columnText(statement, 3);
        row->spool = columnText(statement, 4);
    }
    sqlite3_reset(statement);
    if (result == SQLITE_ROW) return 1;
    return result == SQLITE_DONE ? 0 : storeFailure(ledger, LEDGER_ESTORE);
}

/* The task's records past the retention go once per opening, at its first reservation. */
int purge(Ledger *ledger, const LedgerEntry *entry, long long now)
{
    SqliteStore *store = storeOf(ledger);
    // An error in this single purge is returned to the first reservation; later reservations skip
    // the purge.
    if (store->purged) return LEDGER_OK;
    store->purged = true;
    sqlite3_stmt *statement = prepared(ledger, PURGE, nullptr);
    sqlite3_bind_text(statement, 1, entry->task, -1, SQLITE_STATIC);
    sqlite3_bind_int64(statement, 2, now - ledger->settings.retentionSeconds);
    return run(ledger, statement);
}

int sqliteReserve(Ledger *ledger, const LedgerEntry *entry, long long now, int *verdict)
{
    // Purging first removes a forgotten record before it can be judged; any store error returns
    // before a verdict is set.
    int code = purge(ledger, entry, now);
    LedgerRow row;
    int found = code == LEDGER_OK ? readRow(ledger, entry, &row) : code;
    if (found < 0) return found;
    *verdict = found ? ledgerJudge(ledger, row, entry, now) : LEDGER_SEND;
    // REPEAT and HELD leave the record as it is; only SEND writes the reservation, stamped with
    // now and this process's owner.
    if (*verdict != LEDGER_SEND) return LEDGER_OK;
    sqlite3_stmt *statement = prepared(ledger, RESERVE, entry);
    sqlite3_bind_text(statement, 4, entry->fingerprint, -1, SQLITE_STATIC);
    sqlite3_bind_int64(statement, 5, now);
    sqlite3_bind_text(statement, 6, ledger->owner.c_str(), -1, SQLITE_STATIC);
    return run(ledger, statement);
}

// A row that another owner reserved, or that is already recorded, matches nothing; the update then
// changes no row and still returns 0.
int sqliteSetSpool(Ledger *ledger, const LedgerEntry *entry, const char *spoolName)
{
    sqlite3_stmt *statement = prepared(ledger, SPOOL, entry);
    sqlite3_bind_text(statement, 4, spoolName, -1, SQLITE_STATIC);
    sqlite3_bind_text(statement, 5, ledger->owner.c_str(), -1, SQLITE_STATIC);
    return run(ledger, statement);
}

int sqliteRecord(Ledger *ledger, const LedgerEntry *entry, int state)
{
    sqlite3_stmt *statement = prepared(ledger, RECORD, entry);
    sqlite3_bind_int(statement, 4, state);
    sqlite3_bind_text(statement, 5, ledger->owner.c_str(), -1, SQLITE_STATIC);
    return run(ledger, statement);
}

// Only this owner's still-reserved row is deleted, so a recorded delivery keeps blocking a repeat.
int sqliteRelease(Ledger *ledger, const LedgerEntry *entry)
{
    sqlite3_stmt *statement = prepared(ledger, RELEASE, entry);
    sqlite3_bind_text(statement, 4, ledger->owner.c_str(), -1, SQLITE_STATIC);
    return run(ledger, statement);
}

int sqliteBegin(Ledger *ledger)
{
    SqliteStore *store = storeOf(ledger);
    // One transaction per batch: a nested begin joins the open one.
    if (store->inBatch) return LEDGER_OK;
    int code = run(ledger, prepared(ledger, BEGIN, nullptr));
    store->inBatch = code == LEDGER_OK;
    return code;
}

/* A batch the store cannot commit is rolled back, so the lock is never kept. */
int sqliteEnd(Ledger *ledger)
{
    SqliteStore *store = storeOf(ledger);
    if (!store->inBatch) return LEDGER_OK;
    // Cleared before the commit, so a failed commit does not leave the store believing a batch is
    // still open.
    store->inBatch = false;
    int code = run(ledger, prepared(ledger, COMMIT, nullptr));
    // A COMMIT that fails can leave the transaction open; rolling it back releases the write lock,
    // at the cost of the batch's reservations.
    if (code != LEDGER_OK && !sqlite3_get_autocommit(store->db))
        sqlite3_exec(store->db, "ROLLBACK", nullptr, nullptr, nullptr);
    return code;
}

void sqliteClose(Ledger *ledger)
{
    SqliteStore *store = storeOf(ledger);
    if (store == nullptr) return;
    // An open batch is committed, not dropped, when the ledger closes.
    if (store->inBatch) sqliteEnd(ledger);
    for (sqlite3_stmt *statement : store->statements)
        sqlite3_finalize(statement);
    sqlite3_close(store->db);
    delete store;
    ledger->store = nullptr;
}

// The entries follow LedgerOps' order: begin, end, reserve, setSpool, record, release, close.
constexpr LedgerOps kSqliteOps = {sqliteBegin,  sqliteEnd,     sqliteReserve, sqliteSetSpool,
                                  sqliteRecord, sqliteRelease, sqliteClose};

/* WAL lets the readers of other processes go on while one writes; NORMAL syncs at each
 * checkpoint, which a killed process never undoes. */
int prepare(Ledger *ledger)
{
    SqliteStore *store = storeOf(ledger);
    sqlite3_busy_timeout(store->db, ledger->settings.busyMilliseconds);
    int code = execute(ledger, "PRAGMA journal_mode=WAL");
    if (code == LEDGER_OK) code = execute(ledger, "PRAGMA synchronous=NORMAL");
    if (code == LEDGER_OK) code = execute(ledger, kSchema);
    // Preparation stops at the first statement that fails, keeping that failure's message.
    for (int i = 0; i < STATEMENTS && code == LEDGER_OK; i++)
        if (sqlite3_prepare_v2(store->db, kStatements[i], -1, &store->statements[i], nullptr) !=
            SQLITE_OK)
            code = storeFailure(ledger, LEDGER_EOPEN);
    return code;
}

} // namespace

int ledgerOpenSqlite(Ledger *ledger, const char *path)
{
    ledger->name = path;
    SqliteStore *store = new SqliteStore();
    ledger->store = store;
    ledger->ops = &kSqliteOps;
    // FULLMUTEX serializes the connection, so threads may share one ledger.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    int code = sqlite3_open_v2(path, &store->db, flags, nullptr) == SQLITE_OK
                   ? prepare(ledger)
                   : storeFailure(ledger, LEDGER_EOPEN);
    // On failure the partial store is closed and ops cleared, so the ledger reads as unopened.
    if (code != LEDGER_OK) {
        sqliteClose(ledger);
        ledger->ops = nullptr;
    }
    return code;
}

bool ledgerUsesRedis(const Ledger *ledger)
{
    // Any table other than SQLite's counts as Redis, including a ledger whose ops are null.
    return ledger->ops != &kSqliteOps;
}

sqlite3 *ledgerSqliteDb(Ledger *ledger)
{
    return ledger->ops == &kSqliteOps ? storeOf(ledger)->db : nullptr;
}
