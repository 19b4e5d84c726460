/* ledger.cpp - the ledger's public operations: opening by location (Redis URL or SQLite file),
 * the calls through the back end's table with no exception let out, and the one judgement of
 * a found record, reservations of senders that are gone included. */
#include "delivery/ledger_internal.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

namespace
{

constexpr const char *kRedisScheme = "redis://";

std::string thisOwner()
{
    char host[256] = "";
    if (gethostname(host, sizeof host - 1) != 0) strcpy(host, "localhost");
    return std::string(host) + ":" + std::to_string((long)getpid());
}

/* The sender of a reservation still runs: a process of this host that exists, or one of
 * another host while the reservation is younger than the bound. */
bool ownerAlive(const Ledger *ledger, const LedgerRow &row, long long age)
{
    if (row.owner == ledger->owner) return true;
    if (age >= ledger->settings.reservationSeconds) return false;
    size_t colon = row.owner.rfind(':');
    if (colon == std::string::npos) return true;
    std::string ours = ledger->owner.substr(0, ledger->owner.rfind(':'));
    if (row.owner.compare(0, colon, ours) != 0) return true;
    long pid = strtol(row.owner.c_str() + colon + 1, nullptr, 10);
    return pid > 0 && (kill((pid_t)pid, 0) == 0 || errno == EPERM);
}

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

/* A reservation whose sender is gone: its mail waiting in the spool goes from there (kept);
 * a mail the spool has let go was accepted, unless it lies in failed/; without a spool file
 * nothing durable was built and the document is mailed again. */
int judgeAbandoned(const Ledger *ledger, const LedgerRow &row)
{
    if (row.spool.empty() || ledger->spoolDirectory.empty()) return LEDGER_SEND;
    if (exists(ledger->spoolDirectory + "/" + row.spool)) return LEDGER_REPEAT;
    if (exists(ledger->spoolDirectory + "/failed/" + row.spool)) return LEDGER_SEND;
    return LEDGER_REPEAT;
}

template <typename F> int guarded(Ledger *ledger, F call)
{
    if (ledger == nullptr || ledger->ops == nullptr) return LEDGER_EPARAM;
    try {
        return call();
    } catch (...) {
        return LEDGER_ENOMEM;
    }
}

bool validEntry(const LedgerEntry *entry)
{
    return entry != nullptr && entry->task != nullptr && entry->user != nullptr &&
           entry->document != nullptr && entry->fingerprint != nullptr;
}

} // namespace

int ledgerJudge(const Ledger *ledger, const LedgerRow &row, const LedgerEntry *entry, long long now)
{
    long long age = now - row.time;
    if (age >= ledger->settings.retentionSeconds) return LEDGER_SEND;
    if (row.state != LEDGER_STATE_RESERVED) {
        bool same = row.fingerprint == entry->fingerprint;
        return same || !ledger->settings.alertOnUpdate ? LEDGER_REPEAT : LEDGER_SEND;
    }
    if (ownerAlive(ledger, row, age)) return LEDGER_HELD;
    return judgeAbandoned(ledger, row);
}

int ledgerFail(Ledger *ledger, int code, const char *format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    try {
        ledger->error = text;
    } catch (...) {
    }
    return code;
}

extern "C" {

int ledgerOpen(Ledger **holder, const char *location, const LedgerSettings *settings, char **why)
{
    if (why != nullptr) *why = nullptr;
    if (holder == nullptr || location == nullptr || *location == '\0' || settings == nullptr)
        return LEDGER_EPARAM;
    *holder = nullptr;
    Ledger *ledger = new (std::nothrow) Ledger();
    if (ledger == nullptr) return LEDGER_ENOMEM;
    int code = LEDGER_ENOMEM;
    try {
        ledger->settings = *settings;
        if (settings->spoolDirectory != nullptr) ledger->spoolDirectory = settings->spoolDirectory;
        ledger->settings.spoolDirectory = nullptr;
        ledger->owner = thisOwner();
        code = strncmp(location, kRedisScheme, strlen(kRedisScheme)) == 0
                   ? ledgerOpenRedis(ledger, location)
                   : ledgerOpenSqlite(ledger, location);
    } catch (...) {
        code = LEDGER_ENOMEM;
    }
    if (code == LEDGER_OK) {
        *holder = ledger;
        return code;
    }
    if (why != nullptr)
        *why = strdup(ledger->error.empty() ? "out of memory" : ledger->error.c_str());
    delete ledger;
    return code;
}

void ledgerClose(Ledger **holder)
{
    if (holder == nullptr || *holder == nullptr) return;
    Ledger *ledger = *holder;
    if (ledger->ops != nullptr) ledger->ops->close(ledger);
    delete ledger;
    *holder = nullptr;
}

int ledgerBegin(Ledger *ledger)
{
    return guarded(ledger, [&] { return ledger->ops->begin(ledger); });
}

int ledgerEnd(Ledger *ledger)
{
    return guarded(ledger, [&] { return ledger->ops->end(ledger); });
}

int ledgerReserve(Ledger *ledger, const LedgerEntry *entry, long long now, int *verdict)
{
    if (verdict == nullptr || !validEntry(entry)) return LEDGER_EPARAM;
    *verdict = LEDGER_SEND;
    int code = guarded(ledger, [&] { return ledger->ops->reserve(ledger, entry, now, verdict); });
    if (code != LEDGER_OK) *verdict = LEDGER_SEND;
    return code;
}

int ledgerSetSpool(Ledger *ledger, const LedgerEntry *entry, const char *spoolName)
{
    if (!validEntry(entry) || spoolName == nullptr) return LEDGER_EPARAM;
    return guarded(ledger, [&] { return ledger->ops->setSpool(ledger, entry, spoolName); });
}

int ledgerRecord(Ledger *ledger, const LedgerEntry *entry, int state)
{
    if (!validEntry(entry)) return LEDGER_EPARAM;
    return guarded(ledger, [&] { return ledger->ops->record(ledger, entry, state); });
}

int ledgerRelease(Ledger *ledger, const LedgerEntry *entry)
{
    if (!validEntry(entry)) return LEDGER_EPARAM;
    return guarded(ledger, [&] { return ledger->ops->release(ledger, entry); });
}

const char *ledgerLastError(const Ledger *ledger)
{
    return ledger != nullptr ? ledger->error.c_str() : "";
}

const char *ledgerName(const Ledger *ledger)
{
    return ledger != nullptr ? ledger->name.c_str() : "";
}

} // extern "C"
