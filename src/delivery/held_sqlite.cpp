/* held_sqlite.cpp - held items and the mails counted per recipient in the ledger's SQLite
 * file, in tables of their own; a claim is one UPDATE, so two processes never take the same
 * recipient's items. */
#include "delivery/held_internal.h"

#include <sqlite3.h>

#include <memory>

namespace
{

// Applied with IF NOT EXISTS, so running sqlitePrepare again on a prepared file changes nothing.
// claim holds the owner that took a row and claimed holds when it took it; both are NULL while the
// row waits.
constexpr const char *kSchema =
    "CREATE TABLE IF NOT EXISTS held(id INTEGER PRIMARY KEY, task TEXT NOT NULL, "
    "address TEXT NOT NULL, user TEXT NOT NULL, agent TEXT NOT NULL, time INTEGER NOT NULL, "
    "due INTEGER NOT NULL, reason INTEGER NOT NULL, item TEXT NOT NULL, claim TEXT, "
    "claimed INTEGER);"
    "CREATE INDEX IF NOT EXISTS held_address ON held(task, address);"
    "CREATE TABLE IF NOT EXISTS mails(task TEXT NOT NULL, address TEXT NOT NULL, "
    "time INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS mails_address ON mails(task, address, time)";

using Statement = std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)>;

// Records the ledger's name and SQLite's latest message as the ledger's last error, then hands
// back the code it was given.
int failure(Ledger *ledger, int code)
{
    return ledgerFail(ledger, code, "%s: %s", ledger->name.c_str(),
                      sqlite3_errmsg(ledgerSqliteDb(ledger)));
}

/* The statement with its texts bound from ?1 on; null (and the cause kept) when it does not
 * prepare. */
Statement prepared(Ledger *ledger, const char *sql, std::initializer_list<const char *> texts)
{
    sqlite3_stmt *statement = nullptr;
    // A statement that fails to prepare leaves its cause recorded. Finalizing a null statement is
    // a no-op in SQLite.
    if (sqlite3_prepare_v2(ledgerSqliteDb(ledger), sql, -1, &statement, nullptr) != SQLITE_OK) {
        failure(ledger, LEDGER_ESTORE);
        sqlite3_finalize(statement);
        return Statement(nullptr, sqlite3_finalize);
    }
    int n = 1;
    for (const char *text : texts)
        sqlite3_bind_text(statement, n++, text, -1, SQLITE_STATIC);
    return Statement(statement, sqlite3_finalize);
}

int finish(Ledger *ledger, const Statement &statement)
{
    // A null statement already had its cause recorded by prepared, so no message is set again
    // here.
    if (!statement) return LEDGER_ESTORE;
    // Only SQLITE_DONE counts as success, so this suits statements that return no rows.
    return sqlite3_step(statement.get()) == SQLITE_DONE ? LEDGER_OK
                                                        : failure(ledger, LEDGER_ESTORE);
}

const char *textAt(sqlite3_stmt *statement, int column)
{
    const unsigned char *text = sqlite3_column_text(statement, column);
    // A NULL column reads as "", never as a null pointer.
    return text != nullptr ? reinterpret_cast<const char *>(text) : "";
}

int sqlitePrepare(Ledger *ledger)
{
    char *message = nullptr;
    if (sqlite3_exec(ledgerSqliteDb(ledger), kSchema, nullptr, nullptr, &message) == SQLITE_OK)
        return LEDGER_OK;
    ledgerFail(ledger, LEDGER_EOPEN, "%s: %s", ledger->name.c_str(),
               message != nullptr ? message : "cannot create the held items' tables");
    sqlite3_free(message);
    return LEDGER_EOPEN;
}

int sqliteHold(Ledger *ledger, const HeldItem *item)
{
    // The five texts take ?1 to ?5 in this order; time, due and reason are bound next as ?6 to ?8.
    Statement insert =
        prepared(ledger,
                 "INSERT INTO held(task, address, user, agent, item, time, due, "
                 "reason) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                 {item->task, item->address, item->user, item->agentName, item->text});
    if (!insert) return LEDGER_ESTORE;
    sqlite3_bind_int64(insert.get(), 6, item->time);
    sqlite3_bind_int64(insert.get(), 7, item->due);
    sqlite3_bind_int(insert.get(), 8, item->reason);
    return finish(ledger, insert);
}

int sqliteDue(Ledger *ledger, const char *task, long long now, std::vector<std::string> *out)
{
    Statement select = prepared(
        ledger, "SELECT address FROM held WHERE task=?1 GROUP BY address HAVING MIN(due)<=?2",
        {task});
    if (!select) return LEDGER_ESTORE;
    sqlite3_bind_int64(select.get(), 2, now);
    int result;
    while ((result = sqlite3_step(select.get())) == SQLITE_ROW)
        out->push_back(textAt(select.get(), 0));
    return result == SQLITE_DONE ? LEDGER_OK : failure(ledger, LEDGER_ESTORE);
}

int sqliteClaim(Ledger *ledger, const char *task, const char *address, long long now,
                std::vector<HeldRow> *out)
{
    const char *owner = ledger->owner.c_str();
    Statement claim = prepared(ledger,
                               "UPDATE held SET claim=?3, claimed=?4 WHERE task=?1 AND "
                               "address=?2 AND (claim IS NULL OR claim=?3 OR claimed<?5)",
                               {task, address, owner});
    if (!claim) return LEDGER_ESTORE;
    sqlite3_bind_int64(claim.get(), 4, now);
    sqlite3_bind_int64(claim.get(), 5, now - ledger->settings.reservationSeconds);
    int code = finish(ledger, claim);
    if (code != LEDGER_OK) return code;
    Statement select = prepared(ledger,
                                "SELECT user, agent, reason, item FROM held WHERE task=?1 AND "
                                "address=?2 AND claim=?3 ORDER BY id",
                                {task, address, owner});
    if (!select) return LEDGER_ESTORE;
    int result;
    while ((result = sqlite3_step(select.get())) == SQLITE_ROW)
        out->push_back(HeldRow{textAt(select.get(), 0), textAt(select.get(), 1),
                               textAt(select.get(), 3), sqlite3_column_int(select.get(), 2)});
    return result == SQLITE_DONE ? LEDGER_OK : failure(ledger, LEDGER_ESTORE);
}

int sqliteDone(Ledger *ledger, const char *task, const char *address, int, int sent)
{
    // Both statements touch only rows this owner claimed, so items held after the claim survive a
    // send. The claimed count goes unused here because the claim column already marks those rows.
    // An unsent claim is cleared so the next claim takes the rows at once.
    const char *sql = sent ? "DELETE FROM held WHERE task=?1 AND address=?2 AND claim=?3"
                           : "UPDATE held SET claim=NULL, claimed=NULL WHERE task=?1 AND "
                             "address=?2 AND claim=?3";
    return finish(ledger, prepared(ledger, sql, {task, address, ledger->owner.c_str()}));
}

int sqliteCount(Ledger *ledger, const char *task, long long *count)
{
    // This counts every item of the task, claimed or not.
    Statement select = prepared(ledger, "SELECT COUNT(*) FROM held WHERE task=?1", {task});
    if (!select) return LEDGER_ESTORE;
    if (sqlite3_step(select.get()) != SQLITE_ROW) return failure(ledger, LEDGER_ESTORE);
    *count = sqlite3_column_int64(select.get(), 0);
    return LEDGER_OK;
}

int sqliteMailsSince(Ledger *ledger, const char *task, const char *address, long long since,
                     int *count, long long *first)
{
    Statement select = prepared(
        ledger, "SELECT COUNT(*), MIN(time) FROM mails WHERE task=?1 AND address=?2 AND time>?3",
        {task, address});
    if (!select) return LEDGER_ESTORE;
    sqlite3_bind_int64(select.get(), 3, since);
    if (sqlite3_step(select.get()) != SQLITE_ROW) return failure(ledger, LEDGER_ESTORE);
    *count = sqlite3_column_int(select.get(), 0);
    *first = sqlite3_column_int64(select.get(), 1);
    return LEDGER_OK;
}

int sqliteNoteMail(Ledger *ledger, const char *task, const char *address, long long now)
{
    Statement forget = prepared(
        ledger, "DELETE FROM mails WHERE task=?1 AND address=?2 AND time<=?3", {task, address});
    if (!forget) return LEDGER_ESTORE;
    // Mails at or before now minus a day are dropped. For example, with now at 100000, every mail
    // at time 13600 or earlier is removed.
    sqlite3_bind_int64(forget.get(), 3, now - kHeldMailWindow);
    int code = finish(ledger, forget);
    Statement insert = prepared(ledger, "INSERT INTO mails VALUES(?1, ?2, ?3)", {task, address});
    // A failed delete stops the insert, so the mail is not counted and LEDGER_ESTORE is returned.
    if (code != LEDGER_OK || !insert) return LEDGER_ESTORE;
    sqlite3_bind_int64(insert.get(), 3, now);
    return finish(ledger, insert);
}

} // namespace

// The entries must follow the order of the fields in HeldOps, because the table is filled by
// position.
const HeldOps kHeldSqliteOps = {sqlitePrepare, sqliteHold,  sqliteDue,        sqliteClaim,
                                sqliteDone,    sqliteCount, sqliteMailsSince, sqliteNoteMail};
