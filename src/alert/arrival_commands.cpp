/* arrival_commands.cpp - what the host asks about mail that arrives: a one-click unsubscribe
 * token checked and recorded, a returned mail read and its address suppressed (at once for a
 * permanent failure, after BOUNCESOFTLIMIT temporary ones), the suppression list listed and
 * an address taken off it. Results go back as a number and texts; the host logs them. */
#include "alert/call.h"
#include "delivery/bounce.h"
#include "delivery/suppress.h"
#include "delivery/token.h"
#include "support/files.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

namespace
{

// The numbers of the unsubscribe command.
constexpr int kRecorded = 1, kNotMine = 0, kRefused = -1, kStoreFailed = -2;
// The numbers of the bounce command (kNotMine and kStoreFailed as above).
constexpr int kSuppressed = 1, kCounted = 2, kIgnored = 3, kUnreadable = -1, kNoReturnPath = -3;

int answer(ModuleCommandResult *result, int number, const std::vector<std::string> &texts)
{
    std::vector<const char *> pointers;
    for (const std::string &text : texts)
        pointers.push_back(text.c_str());
    result->number = number;
    return alertCommandTexts(result, pointers.data(), (int)pointers.size());
}

bool mine(const AlertTask *task)
{
    return alertSuppressionOn(task) && task->ledger != nullptr;
}

std::string storeFailure(const AlertTask *task)
{
    return std::string("ledger ") + ledgerName(task->ledger) + ": " + ledgerLastError(task->ledger);
}

/* The whole file, at most BOUNCE_MAXIMUM_SIZE bytes; false with *why. */
bool readWhole(const char *path, std::string *data, std::string *why)
{
    // Opens in binary so the message bytes reach bounceRead unchanged.
    FILE *file = fopen(path, "rb");
    if (file == nullptr) {
        *why = std::string("cannot be opened: ") + strerror(errno);
        return false;
    }
    char chunk[65536];
    size_t got;
    // The size is checked before each append, so reading stops at the first chunk that takes the
    // data past BOUNCE_MAXIMUM_SIZE. The data then holds at most one 64 KiB chunk more than the
    // limit, which the check below turns into a refusal.
    while ((got = fread(chunk, 1, sizeof chunk, file)) > 0 && data->size() <= BOUNCE_MAXIMUM_SIZE)
        data->append(chunk, got);
    bool failed = ferror(file) != 0;
    fclose(file);
    if (failed) *why = "cannot be read";
    // A read error and an oversize file can both be set, and the size text wins. The result rests
    // only on whether any cause was written to *why, which the caller passes in empty.
    if (data->size() > BOUNCE_MAXIMUM_SIZE) *why = "larger than the 10 MB a bounce may take";
    return why->empty();
}

/* The address of the report the return token was made for (for a list mail's token, the
 * recipient of its delivery report, "" without one); false when the token is not this task's
 * for any of them. */
bool tokenAddress(const AlertTask *task, const BounceReport &report, std::string *address,
                  int *check)
{
    // Each address the report names is tried first. The empty candidate comes last because a list
    // mail's return token was issued for "" rather than for one recipient.
    std::vector<const char *> candidates(report.addresses, report.addresses + report.addressCount);
    candidates.push_back("");
    for (const char *candidate : candidates) {
        *check = tokenCheckReturn(task->unsubscribeSecret, report.token, task->name, candidate,
                                  alertToday(), ALERT_TOKEN_DAYS, nullptr);
        // A stale token still counts as this task's. The caller can then answer "stale" instead of
        // "not mine".
        if (*check != TOKEN_OK && *check != TOKEN_ESTALE) continue;
        // a list mail's token names no address: only a delivery report says which one failed
        bool listToken = *candidate == '\0';
        *address = !listToken                                         ? candidate
                   : report.structured && report.recipient != nullptr ? report.recipient
                                                                      : "";
        return true;
    }
    return false;
}

int suppressBounced(AlertTask *task, const std::string &address, const char *status,
                    ModuleCommandResult *result)
{
    long long now = (long long)time(nullptr);
    int count = 0;
    // Only a 4xx status is a temporary failure. It is noted in the ledger over a window of
    // bounceWindow days (days times 86400 seconds), and the ledger reports how many fall in that
    // window.
    if (status[0] == '4' &&
        ledgerNoteSoftBounce(task->ledger, address.c_str(), now,
                             (long long)task->bounceWindow * 86400, &count) != LEDGER_OK)
        return answer(result, kStoreFailed, {storeFailure(task)});
    // With BOUNCESOFTLIMIT 3, counts of 1 and 2 are only reported. A count of 3 or more falls
    // through and suppresses, as any status other than 4xx does at once.
    if (status[0] == '4' && count < task->bounceSoftLimit)
        return answer(result, kCounted,
                      {address, status,
                       std::to_string(count) + " of " + std::to_string(task->bounceSoftLimit)});
    // A bounce suppresses the address for every task, unlike an unsubscribe, which is kept for
    // this task's name only.
    if (ledgerSuppress(task->ledger, SUPPRESS_EVERY_TASK, address.c_str(), SUPPRESS_BOUNCED, status,
                       now) != LEDGER_OK)
        return answer(result, kStoreFailed, {storeFailure(task)});
    return answer(result, kSuppressed, {address, status});
}

int judgeBounce(AlertTask *task, const BounceReport &report, ModuleCommandResult *result)
{
    // The checks run in a fixed order: no token, no match for this task, stale token, no known
    // recipient, a 2xx success report. Only a report that passes all of them suppresses an
    // address.
    if (report.token == nullptr)
        return answer(result, kNotMine, {"it came back without a return token"});
    std::string address;
    int check = TOKEN_EFORGED;
    if (!tokenAddress(task, report, &address, &check))
        return answer(result, kNotMine, {"its return token matches no task and address"});
    if (check == TOKEN_ESTALE) return answer(result, kIgnored, {"its return token is stale"});
    if (address.empty())
        return answer(result, kIgnored,
                      {"a list mail's bounce without a delivery report naming the recipient"});
    if (report.status[0] == '2')
        return answer(result, kIgnored, {"it reports a delivery, not a failure"});
    return suppressBounced(task, address, report.status, result);
}

} // namespace

int alertUnsubscribeCommand(AlertTask *task, const char *token, ModuleCommandResult *result)
{
    TokenClaim claim;
    // Commands reach this only when the task has an arrival key and an open ledger; any other task
    // answers "not mine" with no texts.
    if (!mine(task) || token == nullptr) return answer(result, kNotMine, {});
    // The claim is read without the secret, only to learn which task it names. A token of another
    // task then answers kNotMine instead of being refused by this task's secret.
    int code = tokenPeek(token, &claim);
    if (code == TOKEN_ENOMEM) return HOST_OUT_OF_MEMORY;
    if (code != TOKEN_OK) return answer(result, kRefused, {tokenErrorText(code)});
    bool ours = strcmp(claim.task, task->name) == 0;
    tokenClaimFree(&claim);
    if (!ours) return answer(result, kNotMine, {});
    // This second read checks the signature and the ALERT_TOKEN_DAYS age against today's day
    // number. Only this verified claim supplies the address and the user.
    code = tokenCheck(task->unsubscribeSecret, TOKEN_UNSUBSCRIBE, token, alertToday(),
                      ALERT_TOKEN_DAYS, &claim);
    if (code == TOKEN_ENOMEM) return HOST_OUT_OF_MEMORY;
    if (code != TOKEN_OK) return answer(result, kRefused, {tokenErrorText(code)});
    // The claim's texts are copied before tokenClaimFree releases them.
    std::string address = claim.address, user = claim.user;
    tokenClaimFree(&claim);
    // The unsubscribe is recorded under this task's name, so the address still gets mail from
    // other tasks.
    if (ledgerSuppress(task->ledger, task->name, address.c_str(), SUPPRESS_UNSUBSCRIBED,
                       user.c_str(), (long long)time(nullptr)) != LEDGER_OK)
        return answer(result, kStoreFailed, {storeFailure(task)});
    return answer(result, kRecorded, {address, user});
}

int alertBounceCommand(AlertTask *task, const char *path, ModuleCommandResult *result)
{
    // Without a BOUNCEADDRESS no return token was ever issued, so no bounce can be matched.
    if (!mine(task) || task->bounceAddress == nullptr || *task->bounceAddress == '\0')
        return answer(result, kNoReturnPath, {"the task has no BOUNCEADDRESS"});
    std::string data, why;
    if (!readWhole(path, &data, &why)) return answer(result, kUnreadable, {why});
    BounceReport report;
    int code = bounceRead(data.data(), data.size(), task->bounceAddress, &report);
    int answered;
    // Out of memory goes back as the call's own return value, with no number or texts set in the
    // result.
    if (code == BOUNCE_ENOMEM)
        answered = HOST_OUT_OF_MEMORY;
    else if (code == BOUNCE_EUNREADABLE)
        answered = answer(result, kUnreadable, {"no mail message can be read from it"});
    else if (code == BOUNCE_ENOTBOUNCE)
        answered = answer(result, kIgnored, {"not a delivery report"});
    else
        answered = judgeBounce(task, report, result);
    // The report is released after judging, on every code bounceRead returned. The answer texts
    // are copies by then.
    bounceReportFree(&report);
    return answered;
}

int alertListSuppressedCommand(AlertTask *task, const char *, ModuleCommandResult *result)
{
    if (task->ledger == nullptr) return answer(result, 0, {});
    SuppressionRow *rows = nullptr;
    int count = 0;
    if (ledgerListSuppressed(task->ledger, &rows, &count) != LEDGER_OK)
        return answer(result, kStoreFailed, {storeFailure(task)});
    std::vector<std::string> lines;
    for (int i = 0; i < count; i++) {
        const SuppressionRow &row = rows[i];
        // The ledger's list is shared, so only rows for this task's name or for every task are
        // shown.
        if (strcmp(row.task, task->name) != 0 && strcmp(row.task, SUPPRESS_EVERY_TASK) != 0)
            continue;
        char when[32] = "";
        time_t seconds = (time_t)row.time;
        struct tm tm {
        };
        // The time is shown in UTC as ISO 8601, for example 2024-01-02T03:04:05Z. It stays empty
        // when gmtime_r cannot convert the stored seconds.
        if (gmtime_r(&seconds, &tm) != nullptr)
            strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
        // One tab-separated line per row: address, task, reason, time, note. Any reason other than
        // unsubscribed is shown as bounced.
        lines.push_back(std::string(row.address) + "\t" + row.task + "\t" +
                        (row.reason == SUPPRESS_UNSUBSCRIBED ? "unsubscribed" : "bounced") + "\t" +
                        when + "\t" + row.note);
    }
    ledgerSuppressionRowsFree(&rows, count);
    // The number is the count of lines returned, so 0 means none for this task.
    return answer(result, (int)lines.size(), lines);
}

int alertUnsuppressCommand(AlertTask *task, const char *address, ModuleCommandResult *result)
{
    int removed = 0;
    if (task->ledger == nullptr) return answer(result, 0, {});
    if (ledgerUnsuppress(task->ledger, address, &removed) != LEDGER_OK)
        return answer(result, kStoreFailed, {storeFailure(task)});
    // The number is how many entries the ledger removed, 0 when the address was not listed.
    return answer(result, removed, {});
}
