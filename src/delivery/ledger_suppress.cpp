/* ledger_suppress.cpp - the suppression list's public calls: arguments checked, the address
 * folded to lower case so that one mailbox is one entry, the back end's table called with no
 * exception let out. */
#include "delivery/suppress_internal.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

namespace
{

// The suppression table follows the back end the ledger was opened with.
const SuppressOps *opsOf(const Ledger *ledger)
{
    return ledgerUsesRedis(ledger) ? &kRedisSuppression : &kSqliteSuppression;
}

std::string folded(const char *address)
{
    std::string out(address);
    for (char &c : out)
        c = (char)tolower((unsigned char)c);
    return out;
}

// An unopened ledger, one with null ops, is refused like a missing or empty address.
bool usable(const Ledger *ledger, const char *address)
{
    return ledger != nullptr && ledger->ops != nullptr && address != nullptr && *address != '\0';
}

// Any exception from a back end or an allocation becomes LEDGER_ENOMEM, so none crosses the C
// interface.
template <typename F> int guarded(F call)
{
    try {
        return call();
    } catch (...) {
        return LEDGER_ENOMEM;
    }
}

} // namespace

extern "C" {

int ledgerSuppress(Ledger *ledger, const char *task, const char *address, int reason,
                   const char *note, long long now)
{
    // Unlike a lookup, adding needs a task that is not empty.
    if (!usable(ledger, address) || task == nullptr || *task == '\0') return LEDGER_EPARAM;
    return guarded([&] {
        // A null note is stored as "".
        Suppression row{folded(address), task, reason, now, note != nullptr ? note : ""};
        return opsOf(ledger)->suppress(ledger, row);
    });
}

int ledgerSuppressed(Ledger *ledger, const char *task, const char *address, int *suppressed)
{
    // The result is zeroed before any check, so every failure reports not suppressed.
    if (suppressed == nullptr) return LEDGER_EPARAM;
    *suppressed = 0;
    if (!usable(ledger, address) || task == nullptr) return LEDGER_EPARAM;
    int code = guarded(
        [&] { return opsOf(ledger)->suppressed(ledger, task, folded(address), suppressed); });
    if (code != LEDGER_OK) *suppressed = 0;
    return code;
}

int ledgerUnsuppress(Ledger *ledger, const char *address, int *removed)
{
    if (removed == nullptr) return LEDGER_EPARAM;
    *removed = 0;
    // No task is given, so this is not limited to one task's entry.
    if (!usable(ledger, address)) return LEDGER_EPARAM;
    return guarded([&] { return opsOf(ledger)->unsuppress(ledger, folded(address), removed); });
}

int ledgerListSuppressed(Ledger *ledger, SuppressionRow **rows, int *count)
{
    if (rows == nullptr || count == nullptr) return LEDGER_EPARAM;
    *rows = nullptr;
    *count = 0;
    if (ledger == nullptr || ledger->ops == nullptr) return LEDGER_EPARAM;
    return guarded([&] {
        std::vector<Suppression> found;
        int code = opsOf(ledger)->list(ledger, &found);
        // An empty list returns 0 with *rows null and *count 0.
        if (code != LEDGER_OK || found.empty()) return code;
        // Sorted by address, then by task, so a listing is stable whatever order the store
        // returns.
        std::sort(found.begin(), found.end(), [](const Suppression &a, const Suppression &b) {
            return a.address != b.address ? a.address < b.address : a.task < b.task;
        });
        // calloc zeroes every row, so a failed strdup leaves a null pointer that can be freed.
        auto *out = static_cast<SuppressionRow *>(calloc(found.size(), sizeof(SuppressionRow)));
        if (out == nullptr) return LEDGER_ENOMEM;
        int made = 0;
        bool whole = true;
        for (const Suppression &row : found) {
            SuppressionRow &to = out[made++];
            to.address = strdup(row.address.c_str());
            to.task = strdup(row.task.c_str());
            to.note = strdup(row.note.c_str());
            to.reason = row.reason;
            to.time = row.time;
            whole = whole && to.address && to.task && to.note;
        }
        // Copying goes on past a failed strdup; then every row made so far is freed and nothing is
        // returned.
        if (!whole) {
            ledgerSuppressionRowsFree(&out, made);
            return LEDGER_ENOMEM;
        }
        *rows = out;
        *count = made;
        return LEDGER_OK;
    });
}

void ledgerSuppressionRowsFree(SuppressionRow **rows, int count)
{
    // Accepts a null holder or list, frees each row's three texts, and clears the holder.
    if (rows == nullptr || *rows == nullptr) return;
    for (int i = 0; i < count; i++) {
        free((*rows)[i].address);
        free((*rows)[i].task);
        free((*rows)[i].note);
    }
    free(*rows);
    *rows = nullptr;
}

int ledgerNoteSoftBounce(Ledger *ledger, const char *address, long long now,
                         long long windowSeconds, int *count)
{
    if (count == nullptr) return LEDGER_EPARAM;
    *count = 0;
    // The window must be positive.
    if (!usable(ledger, address) || windowSeconds <= 0) return LEDGER_EPARAM;
    return guarded([&] {
        return opsOf(ledger)->softBounce(ledger, folded(address), now, windowSeconds, count);
    });
}

} // extern "C"
