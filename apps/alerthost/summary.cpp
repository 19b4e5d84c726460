/* summary.cpp - the closing lines of a run: what the documents led to, summed over the tasks,
 * at a level every log keeps, and a plain sentence when the run achieved nothing. */
#include "alerthost.h"

#include <string>

namespace
{

// The module's delivery figures, in the order the summary names them. A module that does not
// report them leaves the mail part of the summary out.
constexpr struct {
    const char *statistic;
    const char *label;
} kMailFigures[] = {
    {"AlertMailsAccepted", "accepted"},
    {"AlertMailsDeferred", "deferred"},
    {"AlertMailsFailed", "failed"},
    {"AlertMailsUncertain", "uncertain"},
};

struct Sums {
    long inputs = 0;
    long matches = 0;
    long failures = 0;
    long mails[sizeof kMailFigures / sizeof kMailFigures[0]] = {};
    bool mailsReported = false;
    long suppressed = 0; // repeats a ledger kept back; reported only by tasks with a ledger
    bool suppressedReported = false;
    long recipients[2] = {}; // of accepted mails: kept back, refused for good
    long held = 0; // alerts held and digests sent; reported only by tasks that may hold
    long digests = 0;
    bool heldReported = false;
};

long figure(const TaskFigures &task, const char *name, bool *present = nullptr)
{
    for (const auto &value : task.values) {
        if (value.first != name) continue;
        if (present) *present = true;
        return static_cast<long>(value.second);
    }
    return 0;
}

Sums sumTasks(const std::vector<TaskFigures> &tasks)
{
    Sums sums;
    for (const TaskFigures &task : tasks) {
        sums.inputs += figure(task, "AlertDocumentInputs");
        sums.matches += figure(task, "AlertMatches");
        sums.failures += figure(task, "AlertQueryFailures");
        for (size_t i = 0; i < sizeof kMailFigures / sizeof kMailFigures[0]; ++i)
            sums.mails[i] += figure(task, kMailFigures[i].statistic, &sums.mailsReported);
        sums.suppressed += figure(task, "AlertMailsSuppressed", &sums.suppressedReported);
        sums.recipients[0] += figure(task, "AlertRecipientsDeferred");
        sums.recipients[1] += figure(task, "AlertRecipientsFailed");
        sums.held += figure(task, "AlertItemsHeld", &sums.heldReported);
        sums.digests += figure(task, "AlertDigestsSent");
    }
    return sums;
}

// "1 match", "2 matches": a figure with its word.
std::string counted(long count, const std::string &word)
{
    const bool sibilant = word.back() == 'h' || word.back() == 's';
    return std::to_string(count) + " " + word + (count == 1 ? "" : sibilant ? "es" : "s");
}

long undelivered(const Sums &sums)
{
    long count = 0;
    for (size_t i = 1; i < sizeof kMailFigures / sizeof kMailFigures[0]; ++i)
        count += sums.mails[i];
    return count;
}

} // namespace

int hostSummarise(const std::vector<TaskFigures> &tasks, const RunTotals &totals)
{
    Sums sums = sumTasks(tasks);
    std::string line = "run summary: " + counted(totals.documents, "document") + ", " +
                       counted(sums.matches, "match") + ", " +
                       counted(sums.failures, "query failure");
    if (totals.skippedLines > 0) line += ", " + counted(totals.skippedLines, "line") + " skipped";
    if (sums.mailsReported) {
        line += "; mails";
        for (size_t i = 0; i < sizeof kMailFigures / sizeof kMailFigures[0]; ++i)
            line += std::string(i ? ", " : " ") + std::to_string(sums.mails[i]) + " " +
                    kMailFigures[i].label;
        if (sums.suppressedReported) line += ", " + std::to_string(sums.suppressed) + " suppressed";
        if (sums.recipients[0] != 0 || sums.recipients[1] != 0)
            line += "; recipients " + std::to_string(sums.recipients[0]) + " deferred, " +
                    std::to_string(sums.recipients[1]) + " failed";
        if (sums.heldReported)
            line += ", " + std::to_string(sums.held) + " held, " + counted(sums.digests, "digest");
    }
    hostLogLine(HOST_LEVEL_ERROR, "alerthost", line.c_str());
    const bool noQueryAnswered = sums.inputs > 0 && sums.failures >= sums.inputs;
    const bool noMailAccepted = sums.mailsReported && sums.mails[0] == 0 && undelivered(sums) > 0;
    // deferred and uncertain mails may still arrive; failed ones never will
    const bool everyMailFailed = noMailAccepted && sums.mails[2] > 0;
    if (noQueryAnswered)
        hostLogLine(HOST_LEVEL_ERROR, "alerthost",
                    "every query of this run failed: no agent was matched and no alert sent; "
                    "the lines after \"Error, KOVAServer not found.\" say why");
    if (noMailAccepted)
        hostLogLine(HOST_LEVEL_ERROR, "alerthost",
                    ("no mail of this run was accepted by the SMTP relay: " +
                     std::to_string(undelivered(sums)) + " not delivered")
                        .c_str());
    if (noQueryAnswered || everyMailFailed) return RUN_NOTHING_DONE;
    const bool someRecipientsMissed = sums.recipients[0] + sums.recipients[1] > 0;
    return sums.failures > 0 || undelivered(sums) > 0 || someRecipientsMissed ? RUN_PARTLY_UNDONE
                                                                              : RUN_DONE;
}
