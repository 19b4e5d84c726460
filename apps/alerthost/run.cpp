/* run.cpp - feeding the document lists through the task chain, the progress figures, and
 * the statistics report at the end, on SIGUSR1 and as JSON. */
#include "alerthost.h"
#include "../../tools/common/toolsupport.h"

#include <cerrno>
#include <dirent.h>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <nlohmann/json.hpp>
#include <set>
#include <strings.h>

volatile sig_atomic_t g_hostStatisticsWanted = 0;
volatile sig_atomic_t g_hostStopWanted = 0;

namespace
{

HostTask *findTask(std::vector<HostTask> *tasks, const char *name)
{
    if (!name || !*name) return nullptr;
    for (HostTask &task : *tasks)
        if (strcasecmp(task.name.c_str(), name) == 0) return &task;
    return nullptr;
}

// Runs one document list through the chain from first; each task at most once.
void processList(HostModule *module, std::vector<HostTask> *tasks, HostTask *first,
                 DocumentList *list, std::set<std::string> *reported)
{
    std::set<HostTask *> ran;
    HostTask *task = first;
    while (task) {
        ran.insert(task);
        IndexCommand command{HOST_COMMAND_PROCESS, list->first()};
        ProcessResult result{nullptr, 0};
        int code = module->table->process(module->context, task->handle, &command, &result);
        if (code != 0)
            hostLogf(HOST_LEVEL_ERROR, task->name.c_str(), "process entry failed with %d", code);
        if (!result.nextTask || !*result.nextTask) return;
        std::string next = result.nextTask;
        HostTask *following = findTask(tasks, next.c_str());
        // Each odd next-task name is reported once per run, not once per document.
        if (!following) {
            if (reported->insert(task->name + ">" + next).second)
                hostLogf(HOST_LEVEL_INFO, task->name.c_str(),
                         "next task %s is not one of Tasks; documents end here", next.c_str());
            return;
        }
        if (ran.count(following)) {
            if (reported->insert(task->name + ">" + next).second)
                hostLogf(HOST_LEVEL_INFO, task->name.c_str(),
                         "next task %s already ran for this document; the chain stops (loop)",
                         next.c_str());
            return;
        }
        task = following;
    }
}

void reportIfWanted(HostModule *module, std::vector<HostTask> *tasks, const RunTotals &totals)
{
    if (!g_hostStatisticsWanted) return;
    g_hostStatisticsWanted = 0;
    hostCollectStatistics(module, tasks);
    hostReportStatistics(*tasks, totals, "");
}

// While the host waits for input, the spools are flushed on a timer.
constexpr int64_t kFlushIntervalMs = 10000;

void progressFigures(HostModule *module, std::vector<HostTask> *tasks, long *matches,
                     long *failures)
{
    hostCollectStatistics(module, tasks);
    *matches = 0;
    *failures = 0;
    for (const HostTask &task : *tasks) {
        auto found = task.statistics.find("AlertMatches");
        if (found != task.statistics.end()) *matches += found->second;
        found = task.statistics.find("AlertQueryFailures");
        if (found != task.statistics.end()) *failures += found->second;
    }
}

} // namespace

void hostRun(HostModule *module, std::vector<HostTask> *tasks, const std::string &firstTask,
             const HostOptions &options, RunTotals *totals)
{
    HostTask *first = findTask(tasks, firstTask.c_str());
    long totalLines = 0;
    for (const std::string &input : options.inputs) {
        long lines = hostCountLines(input);
        totalLines = lines < 0 || totalLines < 0 ? -1 : totalLines + lines;
    }
    long linesDone = 0;
    long matches = 0;
    long failures = 0;
    int64_t lastFigures = 0;
    std::set<std::string> reported;
    for (const std::string &input : options.inputs) {
        DocumentReader reader;
        reader.name = input;
        int64_t lastFlush = toolNowMs();
        reader.waiting = [&]() {
            reportIfWanted(module, tasks, *totals);
            if (toolNowMs() - lastFlush >= kFlushIntervalMs) {
                lastFlush = toolNowMs();
                hostFlushSpool(module, tasks, "", false);
            }
            return !g_hostStopWanted;
        };
        reader.fd = input == "-" ? STDIN_FILENO : open(input.c_str(), O_RDONLY | O_CLOEXEC);
        if (reader.fd < 0) {
            hostLogf(HOST_LEVEL_ERROR, "alerthost", "cannot read %s: %s", input.c_str(),
                     strerror(errno));
            totals->inputFailed = true;
            continue;
        }
        for (;;) {
            DocumentList list;
            int read = g_hostStopWanted ? 0 : hostReadDocuments(&reader, &list);
            if (read == 0) break;
            if (read < 0)
                ++totals->skippedLines;
            else {
                processList(module, tasks, first, &list, &reported);
                ++totals->documents;
            }
            reportIfWanted(module, tasks, *totals);
            int64_t now = toolNowMs();
            if (now - lastFigures >= 200) {
                lastFigures = now;
                progressFigures(module, tasks, &matches, &failures);
                hostProgress(linesDone + reader.line, totalLines, matches, failures, false);
            }
        }
        if (reader.failed) {
            hostLogf(HOST_LEVEL_ERROR, "alerthost", "reading %s failed", input.c_str());
            totals->inputFailed = true;
        }
        linesDone += reader.line;
        if (reader.fd != STDIN_FILENO) close(reader.fd);
        if (g_hostStopWanted) break;
    }
    progressFigures(module, tasks, &matches, &failures);
    hostProgress(linesDone, totalLines, matches, failures, true);
    hostProgressEnd();
}

void hostFlushSpool(HostModule *module, std::vector<HostTask> *tasks, const std::string &dir,
                    bool all)
{
    DocumentRecord record{};
    std::string path = dir;
    record.reference = path.empty() ? nullptr : &path[0];
    for (HostTask &task : *tasks) {
        IndexCommand command{all ? HOST_COMMAND_FLUSH_ALL : HOST_COMMAND_FLUSH_DUE,
                             path.empty() ? nullptr : &record};
        ProcessResult result{nullptr, 0};
        module->table->process(module->context, task.handle, &command, &result);
    }
}

long hostSpoolPending(const std::string &dir)
{
    long pending = 0;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return 0;
    for (struct dirent *e; (e = readdir(d)) != nullptr;) {
        std::string name = e->d_name;
        pending += name[0] != '.' && name.size() > 4 && name.compare(name.size() - 4, 4, ".msg") == 0;
    }
    closedir(d);
    return pending;
}

bool hostReportStatistics(const std::vector<HostTask> &tasks, const RunTotals &totals,
                          const std::string &jsonPath)
{
    static const char *const kNames[] = {
        "AlertDocumentInputs", "AlertMatches",       "AlertQueryFailures", "AlertMailsAccepted",
        "AlertMailsDeferred",  "AlertMailsFailed",   "AlertMailsUncertain"};
    // the delivery figures of every task, summed for the closing line
    long mails[4] = {0, 0, 0, 0};
    nlohmann::ordered_json document;
    document["documents"] = totals.documents;
    document["skippedLines"] = totals.skippedLines;
    document["tasks"] = nlohmann::ordered_json::object();
    for (const HostTask &task : tasks) {
        std::string line = "task " + task.name + ":";
        nlohmann::ordered_json figures = nlohmann::ordered_json::object();
        for (const char *const &name : kNames) {
            auto found = task.statistics.find(name);
            int32_t value = found == task.statistics.end() ? 0 : found->second;
            line += std::string(" ") + name + "=" + std::to_string(value);
            figures[name] = value;
            size_t index = static_cast<size_t>(&name - kNames);
            if (index >= 3) mails[index - 3] += value;
        }
        document["tasks"][task.name] = figures;
        printf("%s\n", line.c_str());
    }
    printf("documents: %ld processed, %ld lines skipped\n", totals.documents, totals.skippedLines);
    printf("mails: %ld accepted, %ld deferred, %ld failed, %ld uncertain\n", mails[0], mails[1],
           mails[2], mails[3]);
    fflush(stdout);
    document["mails"] = {{"accepted", mails[0]},
                         {"deferred", mails[1]},
                         {"failed", mails[2]},
                         {"uncertain", mails[3]}};
    if (jsonPath.empty()) return true;
    FILE *file = fopen(jsonPath.c_str(), "w");
    if (!file) return false;
    std::string text = document.dump(2) + "\n";
    bool written = fwrite(text.data(), 1, text.size(), file) == text.size();
    return fclose(file) == 0 && written;
}
