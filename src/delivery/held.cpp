/* held.cpp - the public operations on held items: the store chosen by the ledger's back end,
 * the arguments checked, no exception let out, and the claimed items copied into C texts. */
#include "delivery/held_internal.h"

#include <stdlib.h>
#include <string.h>

namespace
{

// Chooses the store by the ledger's back end: a ledger with an SQLite handle gets the SQLite table
// and any other gets the Redis one. A null ledger, or one without a back-end table, gets null,
// which guarded turns into LEDGER_EPARAM.
const HeldOps *opsOf(Ledger *ledger)
{
    if (ledger == nullptr || ledger->ops == nullptr) return nullptr;
    return ledgerSqliteDb(ledger) != nullptr ? &kHeldSqliteOps : &kHeldRedisOps;
}

// Every public call below goes through here, so an unusable ledger is refused before the store is
// touched. Any exception the store or the C++ containers throw, such as a failed allocation, comes
// out as LEDGER_ENOMEM and never crosses the C boundary.
template <typename F> int guarded(Ledger *ledger, F call)
{
    const HeldOps *ops = opsOf(ledger);
    if (ops == nullptr) return LEDGER_EPARAM;
    try {
        return call(ops);
    } catch (...) {
        return LEDGER_ENOMEM;
    }
}

char *copyOf(const std::string &text)
{
    // One extra byte is allocated so the copy includes the terminating zero; the result is null
    // when malloc fails.
    char *copy = static_cast<char *>(malloc(text.size() + 1));
    if (copy != nullptr) memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

/* The rows as C texts; false (with what was made freed) when memory ran out. */
bool fillClaim(const std::vector<HeldRow> &rows, HeldClaim *claim)
{
    // With no rows the claim stays as the caller zeroed it: count 0 and null pointers. This is
    // also what a recipient whose items another sender holds comes back as.
    if (rows.empty()) return true;
    claim->texts = static_cast<char **>(calloc(rows.size(), sizeof(char *)));
    claim->reasons = static_cast<int *>(calloc(rows.size(), sizeof(int)));
    bool whole = claim->texts != nullptr && claim->reasons != nullptr;
    for (size_t i = 0; whole && i < rows.size(); i++) {
        claim->texts[i] = copyOf(rows[i].text);
        claim->reasons[i] = rows[i].reason;
        // count is raised before the copy is checked, so ledgerHeldClaimFree frees every slot
        // written so far. calloc leaves the unwritten slots null.
        claim->count = (int)i + 1;
        whole = claim->texts[i] != nullptr;
    }
    if (whole) {
        // The user and agent name come from the last row only, matching the fields of HeldClaim.
        claim->user = copyOf(rows.back().user);
        claim->agentName = copyOf(rows.back().agentName);
        whole = claim->user != nullptr && claim->agentName != nullptr;
    }
    // On any failed allocation the partial claim is freed and zeroed, so the caller never sees
    // half a claim.
    if (!whole) ledgerHeldClaimFree(claim);
    return whole;
}

bool given(const char *text)
{
    return text != nullptr;
}

} // namespace

extern "C" {

int ledgerHeldPrepare(Ledger *ledger)
{
    return guarded(ledger, [&](const HeldOps *ops) { return ops->prepare(ledger); });
}

int ledgerHold(Ledger *ledger, const HeldItem *item)
{
    // All five texts must be present; an empty text is accepted, and user and agentName use "" for
    // none.
    if (item == nullptr || !given(item->task) || !given(item->address) || !given(item->user) ||
        !given(item->agentName) || !given(item->text))
        return LEDGER_EPARAM;
    return guarded(ledger, [&](const HeldOps *ops) { return ops->hold(ledger, item); });
}

int ledgerHeldDue(Ledger *ledger, const char *task, long long now, char ***addresses, int *count)
{
    // The outputs are cleared before the store is asked, so every failing return leaves no array
    // behind.
    if (addresses == nullptr || count == nullptr || task == nullptr) return LEDGER_EPARAM;
    *addresses = nullptr;
    *count = 0;
    return guarded(ledger, [&](const HeldOps *ops) {
        std::vector<std::string> due;
        int code = ops->due(ledger, task, now, &due);
        // When nothing is due, success returns a null array and a count of 0, so calloc is never
        // asked for zero entries.
        if (code != LEDGER_OK || due.empty()) return code;
        char **texts = static_cast<char **>(calloc(due.size(), sizeof(char *)));
        if (texts == nullptr) return LEDGER_ENOMEM;
        for (size_t i = 0; i < due.size(); i++) {
            texts[i] = copyOf(due[i]);
            if (texts[i] != nullptr) continue;
            // Only the copies made before the failed one are freed; the rest of the array is still
            // null from calloc.
            for (size_t j = 0; j < i; j++)
                free(texts[j]);
            free(texts);
            return LEDGER_ENOMEM;
        }
        *addresses = texts;
        *count = (int)due.size();
        return LEDGER_OK;
    });
}

int ledgerHeldClaim(Ledger *ledger, const char *task, const char *address, long long now,
                    HeldClaim *claim)
{
    if (claim == nullptr || task == nullptr || address == nullptr) return LEDGER_EPARAM;
    *claim = HeldClaim{};
    return guarded(ledger, [&](const HeldOps *ops) {
        std::vector<HeldRow> rows;
        int code = ops->claim(ledger, task, address, now, &rows);
        if (code != LEDGER_OK) return code;
        if (fillClaim(rows, claim)) return LEDGER_OK;
        // The items are claimed in the store but cannot be handed over, so the claim is ended as
        // unsent and they wait again. Without this they would stay claimed until the reservation
        // bound ran out. The result of done is not checked.
        ops->done(ledger, task, address, (int)rows.size(), 0);
        return LEDGER_ENOMEM;
    });
}

int ledgerHeldDone(Ledger *ledger, const char *task, const char *address, const HeldClaim *claim,
                   int sent)
{
    if (task == nullptr || address == nullptr || claim == nullptr) return LEDGER_EPARAM;
    return guarded(ledger, [&](const HeldOps *ops) {
        // The claimed count is passed through unchanged. The Redis store trims that many items
        // from the front of the list, so the claim must be the one this process filled.
        return ops->done(ledger, task, address, claim->count, sent);
    });
}

void ledgerHeldClaimFree(HeldClaim *claim)
{
    if (claim == nullptr) return;
    // The texts are checked for null because a claim can hold a count with no array when its
    // allocation failed.
    for (int i = 0; claim->texts != nullptr && i < claim->count; i++)
        free(claim->texts[i]);
    free(claim->texts);
    free(claim->reasons);
    free(claim->user);
    free(claim->agentName);
    *claim = HeldClaim{};
}

int ledgerHeldCount(Ledger *ledger, const char *task, long long *count)
{
    // count is zeroed first so a failed call leaves 0.
    if (task == nullptr || count == nullptr) return LEDGER_EPARAM;
    *count = 0;
    return guarded(ledger, [&](const HeldOps *ops) { return ops->count(ledger, task, count); });
}

int ledgerMailsSince(Ledger *ledger, const char *task, const char *address, long long since,
                     int *count, long long *first)
{
    // Both outputs start at 0, the value they keep when the store fails or finds no mails.
    if (task == nullptr || address == nullptr || count == nullptr || first == nullptr)
        return LEDGER_EPARAM;
    *count = 0;
    *first = 0;
    return guarded(ledger, [&](const HeldOps *ops) {
        return ops->mailsSince(ledger, task, address, since, count, first);
    });
}

int ledgerNoteMail(Ledger *ledger, const char *task, const char *address, long long now)
{
    if (task == nullptr || address == nullptr) return LEDGER_EPARAM;
    return guarded(ledger,
                   [&](const HeldOps *ops) { return ops->noteMail(ledger, task, address, now); });
}

} // extern "C"
