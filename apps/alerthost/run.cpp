/* run.cpp - feeding the document lists of the input files to the workers, with the resumable
 * state and the progress figures, and the statistics report at the end, on SIGUSR1 and as
 * JSON. */
#include "alerthost.h"
#include "support/clock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <nlohmann/json.hpp>
#include <strings.h>

// A flag that a signal handler may set; serve checks it between documents, clears it and prints
// the statistics report with the figures of that moment.
volatile sig_atomic_t g_hostStatisticsWanted = 0;
// Once set, serve returns false, feedInput reads no further list and hostRun stops opening inputs,
// but lists already queued still finish in hostPoolDrain.
volatile sig_atomic_t g_hostStopWanted = 0;

namespace
{

// The written statistics come first, in their own order; any others follow as reported.
constexpr const char *kWrittenStatistics[] = {"AlertDocumentInputs", "AlertMatches",
                                              "AlertQueryFailures"};

// Each written statistic is always present, at 0 when the task does not report it; the rest keep
// the task's order. For example {Foo=2, AlertMatches=4} gives AlertDocumentInputs=0,
// AlertMatches=4, AlertQueryFailures=0, Foo=2.
std::vector<std::pair<std::string, int64_t>> orderedValues(const TaskFigures &figures)
{
    std::vector<std::pair<std::string, int64_t>> values;
    for (const char *name : kWrittenStatistics) {
        int64_t value = 0;
        for (const auto &reported : figures.values)
            if (reported.first == name) value = reported.second;
        values.emplace_back(name, value);
    }
    for (const auto &reported : figures.values) {
        bool written = false;
        for (const char *name : kWrittenStatistics)
            written = written || reported.first == name;
        if (!written) values.push_back(reported);
    }
    return values;
}

// Tells a statistic no task reports apart from one reported as 0, which sumOf alone cannot do.
bool reports(const std::vector<TaskFigures> &tasks, const char *name)
{
    for (const TaskFigures &task : tasks)
        for (const auto &value : task.values)
            if (value.first == name) return true;
    return false;
}

// Adds the named value over all tasks; 0 when no task reports it.
int64_t sumOf(const std::vector<TaskFigures> &tasks, const char *name)
{
    int64_t total = 0;
    for (const TaskFigures &task : tasks)
        for (const auto &value : task.values)
            if (value.first == name) total += value.second;
    return total;
}

// State shared by serve, progress and feedInput for one run; lastFigures throttles progress and
// lastFlush is kept up to date by hostFlushWhenIdle.
struct RunContext {
    HostPool *pool;
    HostState *state;
    RunTotals *totals;
    // Lines of inputs already finished; progress adds the current reader's line to it.
    long linesDone = 0;
    // -1 when any input's line count is unknown, so no total is shown.
    long totalLines = 0;
    int64_t lastFigures = 0;
    int64_t lastFlush = clockNowMs();
};

void progress(RunContext *run, long linesNow, bool force)
{
    int64_t now = clockNowMs();
    // Unless forced, figures are gathered at most every 200 ms: calls at 1000, 1150 and 1250 ms
    // run at 1000 and 1250 only.
    if (!force && now - run->lastFigures < 200) return;
    run->lastFigures = now;
    std::vector<TaskFigures> figures = hostPoolFigures(run->pool);
    hostProgress(run->linesDone + linesNow, run->totalLines, sumOf(figures, "AlertMatches"),
                 sumOf(figures, "AlertQueryFailures"), force);
}

// What the main thread does between documents and while it waits: statistics on SIGUSR1,
// the state file and the spools when due. false once a stop was asked for.
bool serve(RunContext *run)
{
    if (g_hostStatisticsWanted) {
        g_hostStatisticsWanted = 0;
        // A copy, so the run's totals stay untouched while documents and skipped lines come live
        // from the pool.
        RunTotals now = *run->totals;
        now.documents = hostPoolDocuments(run->pool);
        now.skippedLines = hostPoolSkipped(run->pool);
        hostReportStatistics(hostPoolFigures(run->pool), now, "");
    }
    // Saved on each call with false here, while hostRun does the closing save with true.
    if (!hostStateSave(run->state, false))
        hostLogf(HOST_LEVEL_ERROR, "alerthost", "cannot write the state file %s",
                 run->state->path.c_str());
    hostFlushWhenIdle(run->pool, &run->lastFlush);
    // A false result also makes hostPoolSubmit and the reader's waiting stop waiting.
    return !g_hostStopWanted;
}

int openInput(const std::string &input)
{
    // "-" stands for standard input, which hostRun never closes.
    return input == "-" ? STDIN_FILENO : open(input.c_str(), O_RDONLY | O_CLOEXEC);
}

// Hands every document list of one open input to the workers.
void feedInput(RunContext *run, DocumentReader *reader, int stateIndex)
{
    for (;;) {
        // The absolute file position where this list starts; it is the key by which the state
        // records hand-out and completion.
        int64_t start = reader->base + static_cast<int64_t>(reader->offset);
        long lineBefore = reader->line;
        DocumentList list;
        // A stop request ends the loop as if the input were at its end; a negative result marks
        // lines that could not be read.
        int read = g_hostStopWanted ? 0 : hostReadDocuments(reader, &list);
        if (read == 0) break;
        int64_t end = reader->base + static_cast<int64_t>(reader->offset);
        // A line an earlier run finished while an earlier one was still in flight.
        bool finished = stateIndex >= 0 && hostStateFinishedBefore(run->state, stateIndex, start);
        // The range is recorded in every case; the flag is true only for a list that is actually
        // going to a worker.
        if (stateIndex >= 0)
            hostStateHandOut(run->state, stateIndex, start, lineBefore, end, reader->line,
                             read > 0 && !finished);
        // A list already finished is skipped without serving or progress, so resumed lines are not
        // processed twice.
        if (finished) {
            continue;
        } else if (read < 0) {
            hostPoolSkip(run->pool);
        } else {
            HostJob job;
            job.list = std::move(list);
            HostState *state = run->state;
            if (stateIndex >= 0)
                job.done = [state, stateIndex, start] { hostStateDone(state, stateIndex, start); };
            // Submission fails only when serve asked to stop while waiting for room; the list then
            // never reaches a worker.
            if (!hostPoolSubmit(run->pool, std::move(job), [run] { return serve(run); })) break;
        }
        // Serving after every list keeps signals, state saving and flushing responsive during long
        // inputs.
        serve(run);
        progress(run, reader->line, false);
    }
    // The rest of a file counts as read only once its lines were all handed out.
    if (stateIndex >= 0 && !g_hostStopWanted)
        hostStateHandOut(run->state, stateIndex, reader->base + static_cast<int64_t>(reader->offset),
                         reader->line, reader->base + static_cast<int64_t>(reader->offset),
                         reader->line, false, true);
}

} // namespace

void hostRun(HostPool *pool, HostState *state, const HostOptions &options, RunTotals *totals)
{
    // Line counters start at 0 and both clocks at the current time.
    RunContext run{pool, state, totals};
    for (const std::string &input : options.inputs) {
        long lines = hostCountLines(input);
        // Once unknown, the total stays -1: counts 10, -1, 5 give -1.
        run.totalLines = lines < 0 || run.totalLines < 0 ? -1 : run.totalLines + lines;
    }
    for (const std::string &input : options.inputs) {
        DocumentReader reader;
        reader.name = input;
        // Lets the reader serve the run while it blocks on input.
        reader.waiting = [&run]() { return serve(&run); };
        reader.fd = openInput(input);
        if (reader.fd < 0) {
            hostLogf(HOST_LEVEL_ERROR, "alerthost", "cannot read %s: %s", input.c_str(),
                     strerror(errno));
            totals->inputFailed = true;
            continue;
        }
        // -1 means no state file, and feedInput then skips all state bookkeeping.
        int stateIndex = -1;
        if (!state->path.empty()) {
            std::string error;
            if (!hostStateOpen(state, input, reader.fd, &reader.base, &reader.line, &stateIndex,
                               &error) ||
                lseek(reader.fd, reader.base, SEEK_SET) != reader.base) {
                hostLogf(HOST_LEVEL_ERROR, "alerthost", "%s", error.c_str());
                totals->inputFailed = true;
                close(reader.fd);
                continue;
            }
            // A nonzero base means an earlier run got this far.
            if (reader.base > 0)
                hostLogf(HOST_LEVEL_INFO, "alerthost", "%s: resuming after line %ld",
                         input.c_str(), reader.line);
        }
        feedInput(&run, &reader, stateIndex);
        if (reader.failed) {
            hostLogf(HOST_LEVEL_ERROR, "alerthost", "reading %s failed", input.c_str());
            totals->inputFailed = true;
        }
        // Counted even after a failed read, so progress covers the lines actually consumed.
        run.linesDone += reader.line;
        if (reader.fd != STDIN_FILENO) close(reader.fd);
        if (g_hostStopWanted) break;
    }
    // Its return value is ignored here: a stop request does not cut the drain short.
    hostPoolDrain(pool, [&run] { return serve(&run); });
    totals->documents = hostPoolDocuments(pool);
    totals->skippedLines = hostPoolSkipped(pool);
    if (!hostStateSave(state, true))
        hostLogf(HOST_LEVEL_ERROR, "alerthost", "cannot write the state file %s",
                 state->path.c_str());
    // linesNow is 0 because linesDone already includes every finished input.
    progress(&run, 0, true);
    hostProgressEnd();
}

void hostRunFromStream(HostPool *pool, const HostOptions &options, RunTotals *totals)
{
    // A state never opened for any input, so serve can be used unchanged in stream mode.
    HostState noState;
    RunContext run{pool, &noState, totals};
    hostRunStream(pool, options.stream, totals, [&run] { return serve(&run); });
}

bool hostReportStatistics(const std::vector<TaskFigures> &tasks, const RunTotals &totals,
                          const std::string &jsonPath)
{
    // ordered_json keeps insertion order, so the JSON lists figures in the same order as the
    // printed lines.
    nlohmann::ordered_json document;
    document["documents"] = totals.documents;
    document["skippedLines"] = totals.skippedLines;
    document["tasks"] = nlohmann::ordered_json::object();
    for (const TaskFigures &task : tasks) {
        std::string line = "task " + task.task + ":";
        nlohmann::ordered_json figures = nlohmann::ordered_json::object();
        for (const auto &value : orderedValues(task)) {
            line += " " + value.first + "=" + std::to_string(value.second);
            figures[value.first] = value.second;
        }
        document["tasks"][task.task] = figures;
        printf("%s\n", line.c_str());
    }
    printf("documents: %ld processed, %ld lines skipped\n", totals.documents, totals.skippedLines);
    // the delivery figures of every task, summed for the closing line
    const int64_t mails[] = {sumOf(tasks, "AlertMailsAccepted"), sumOf(tasks, "AlertMailsDeferred"),
                             sumOf(tasks, "AlertMailsFailed"), sumOf(tasks, "AlertMailsUncertain")};
    // No newline yet: the optional figures and recipients are appended to this same line, ended
    // further down.
    printf("mails: %lld accepted, %lld deferred, %lld failed, %lld uncertain", (long long)mails[0],
           (long long)mails[1], (long long)mails[2], (long long)mails[3]);
    document["mails"] = {{"accepted", mails[0]},
                         {"deferred", mails[1]},
                         {"failed", mails[2]},
                         {"uncertain", mails[3]}};
    // repeats a ledger kept back, alerts held and digests sent: only the tasks with a ledger,
    // or that may hold alerts, report them
    const struct {
        const char *statistic;
        const char *word;
    } optional[] = {{"AlertMailsSuppressed", "suppressed"},
                    {"AlertItemsHeld", "held"},
                    {"AlertDigestsSent", "digests"}};
    // Each optional figure is printed and stored only when at least one task reports it.
    for (const auto &figure : optional) {
        if (!reports(tasks, figure.statistic)) continue;
        int64_t sum = sumOf(tasks, figure.statistic);
        printf(", %lld %s", (long long)sum, figure.word);
        document["mails"][figure.word] = sum;
    }
    // recipients of accepted mails that did not get them; named only when there are some
    if (reports(tasks, "AlertRecipientsDeferred")) {
        const int64_t deferred = sumOf(tasks, "AlertRecipientsDeferred");
        const int64_t failed = sumOf(tasks, "AlertRecipientsFailed");
        // The text names recipients only when some are nonzero, while the JSON includes them
        // whenever they are reported.
        if (deferred != 0 || failed != 0)
            printf("; recipients: %lld deferred, %lld failed", (long long)deferred,
                   (long long)failed);
        document["recipients"] = {{"deferred", deferred}, {"failed", failed}};
    }
    printf("\n");
    fflush(stdout);
    // Without a JSON path only the text report is made, which counts as success.
    if (jsonPath.empty()) return true;
    FILE *file = fopen(jsonPath.c_str(), "w");
    if (!file) return false;
    std::string text = document.dump(2) + "\n";
    bool written = fwrite(text.data(), 1, text.size(), file) == text.size();
    // fclose is checked too, since buffered data may fail to reach the file only at close; success
    // needs both checks.
    return fclose(file) == 0 && written;
}
