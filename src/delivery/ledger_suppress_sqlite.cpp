/* ledger_suppress_sqlite.cpp - the suppression list in the ledger's SQLite file: a table of
 * suppressed (address, task) pairs and one of temporary bounces, made at the first write; a
 * file without them has nothing suppressed. */
#include "delivery/suppress_internal.h"

#include <sqlite3.h>

#include <memory>

namespace
{

// The primary key on (address, task) lets INSERT OR REPLACE overwrite a pair's earlier
// suppression; the index serves the per-address deletes and counts on soft_bounce.
constexpr const char *kSchema =
    "CREATE TABLE IF NOT EXISTS suppression(address TEXT NOT NULL, task TEXT NOT NULL, "
    "reason INTEGER NOT NULL, time INTEGER NOT NULL, note TEXT NOT NULL, "
    "PRIMARY KEY(address, task)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS soft_bounce(address TEXT NOT NULL, time INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS soft_bounce_address ON soft_bounce(address, time)";

using Statement = std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)>;

int failure(Ledger *ledger)
{
    sqlite3 *db = ledgerSqliteDb(ledger);
    // Without an open database there is no SQLite message, so "not open" is reported instead.
    return ledgerFail(ledger, LEDGER_ESTORE, "%s: %s", ledgerName(ledger),
                      db != nullptr ? sqlite3_errmsg(db) : "not open");
}

int makeTables(Ledger *ledger)
{
    // Only writes create the tables; reads that find them missing treat the list as empty.
    return sqlite3_exec(ledgerSqliteDb(ledger), kSchema, nullptr, nullptr, nullptr) == SQLITE_OK
               ? LEDGER_OK
               : failure(ledger);
}

/* The statement with its texts bound in order; null when it cannot be prepared. *absent
 * (when asked) says that the tables were never made. */
Statement prepare(Ledger *ledger, const char *sql, std::initializer_list<const std::string *> texts,
                  bool *absent = nullptr)
{
    sqlite3_stmt *statement = nullptr;
    sqlite3 *db = ledgerSqliteDb(ledger);
    // A failed prepare returns a null statement, and whoever steps it through runDone then reports
    // the failure.
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
        if (absent != nullptr)
            *absent = sqlite3_strglob("no such table:*", sqlite3_errmsg(db)) == 0;
        return Statement(nullptr, sqlite3_finalize);
    }
    int at = 1;
    for (const std::string *text : texts)
        sqlite3_bind_text(statement, at++, text->c_str(), -1, SQLITE_TRANSIENT);
    return Statement(statement, sqlite3_finalize);
}

int runDone(Ledger *ledger, Statement &statement)
{
    // A null statement fails here too, so callers can pass a prepare result on without checking
    // it.
    return statement && sqlite3_step(statement.get()) == SQLITE_DONE ? LEDGER_OK : failure(ledger);
}

int sqliteSuppress(Ledger *ledger, const Suppression &row)
{
    int code = makeTables(ledger);
    if (code != LEDGER_OK) return code;
    Statement insert =
        prepare(ledger, "INSERT OR REPLACE INTO suppression VALUES(?1, ?2, ?3, ?4, ?5)",
                {&row.address, &row.task});
    // Parameters 3 to 5 are bound only on a prepared statement; a null one falls through to
    // runDone's failure.
    if (insert) {
        sqlite3_bind_int(insert.get(), 3, row.reason);
        sqlite3_bind_int64(insert.get(), 4, row.time);
        sqlite3_bind_text(insert.get(), 5, row.note.c_str(), -1, SQLITE_TRANSIENT);
    }
    return runDone(ledger, insert);
}

int sqliteSuppressed(Ledger *ledger, const std::string &task, const std::string &address,
                     int *reason)
{
    bool absent = false;
    // With no ORDER BY, when both the task's row and the every-task row exist, either one's reason
    // may come back.
    Statement select = prepare(ledger,
                               "SELECT reason FROM suppression WHERE address=?1 AND "
                               "(task=?2 OR task='" SUPPRESS_EVERY_TASK "') LIMIT 1",
                               {&address, &task}, &absent);
    // Missing tables mean nothing was ever suppressed: success, with *reason untouched.
    if (!select) return absent ? LEDGER_OK : failure(ledger);
    int result = sqlite3_step(select.get());
    if (result == SQLITE_ROW) *reason = sqlite3_column_int(select.get(), 0);
    // SQLITE_DONE means no row matched, which is also success with *reason untouched.
    return result == SQLITE_ROW || result == SQLITE_DONE ? LEDGER_OK : failure(ledger);
}

int sqliteUnsuppress(Ledger *ledger, const std::string &address, int *removed)
{
    bool absent = false;
    Statement drop =
        prepare(ledger, "DELETE FROM suppression WHERE address=?1", {&address}, &absent);
    // With no tables, nothing is removed, *removed is left as it was and soft_bounce is not
    // touched.
    if (!drop) return absent ? LEDGER_OK : failure(ledger);
    // sqlite3_changes counts the rows of the last statement on the connection, so it must be read
    // after this DELETE and before the soft_bounce delete.
    int code = runDone(ledger, drop);
    if (code != LEDGER_OK) return code;
    *removed = sqlite3_changes(ledgerSqliteDb(ledger));
    Statement counted = prepare(ledger, "DELETE FROM soft_bounce WHERE address=?1", {&address});
    return runDone(ledger, counted);
}

const char *columnText(sqlite3_stmt *statement, int column)
{
    const unsigned char *text = sqlite3_column_text(statement, column);
    // A NULL column becomes "" so that the Suppression strings never take a null pointer.
    return text != nullptr ? reinterpret_cast<const char *>(text) : "";
}

int sqliteList(Ledger *ledger, std::vector<Suppression> *rows)
{
    bool absent = false;
    Statement select =
        prepare(ledger, "SELECT address, task, reason, time, note FROM suppression", {}, &absent);
    if (!select) return absent ? LEDGER_OK : failure(ledger);
    int result;
    while ((result = sqlite3_step(select.get())) == SQLITE_ROW)
        rows->push_back(Suppression{columnText(select.get(), 0), columnText(select.get(), 1),
                                    sqlite3_column_int(select.get(), 2),
                                    sqlite3_column_int64(select.get(), 3),
                                    columnText(select.get(), 4)});
    // Any step result other than DONE ends the loop as a failure; rows already appended stay in
    // *rows.
    return result == SQLITE_DONE ? LEDGER_OK : failure(ledger);
}

int sqliteSoftBounce(Ledger *ledger, const std::string &address, long long now,
                     long long windowSeconds, int *count)
{
    int code = makeTables(ledger);
    // All three statements are prepared before any of them runs; a failed one surfaces at its
    // runDone or step.
    Statement forget =
        prepare(ledger, "DELETE FROM soft_bounce WHERE address=?1 AND time<=?2", {&address});
    if (code != LEDGER_OK || !forget) return failure(ledger);
    // Rows at or before now minus the window are deleted: with now 1000 and window 300, a bounce
    // at 700 goes and one at 701 is still counted.
    sqlite3_bind_int64(forget.get(), 2, now - windowSeconds);
    Statement insert = prepare(ledger, "INSERT INTO soft_bounce VALUES(?1, ?2)", {&address});
    if (insert) sqlite3_bind_int64(insert.get(), 2, now);
    Statement counted =
        prepare(ledger, "SELECT count(*) FROM soft_bounce WHERE address=?1", {&address});
    if ((code = runDone(ledger, forget)) != LEDGER_OK ||
        (code = runDone(ledger, insert)) != LEDGER_OK)
        return code;
    // The count includes the row just inserted.
    if (!counted || sqlite3_step(counted.get()) != SQLITE_ROW) return failure(ledger);
    *count = sqlite3_column_int(counted.get(), 0);
    return LEDGER_OK;
}

} // namespace

const SuppressOps kSqliteSuppression = {sqliteSuppress, sqliteSuppressed, sqliteUnsuppress,
                                        sqliteList, sqliteSoftBounce};
