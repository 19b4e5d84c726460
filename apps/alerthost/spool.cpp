/* spool.cpp - the host's part in the spools and digests, all through the module's commands:
 * the due mails and digests sent on a timer while the workers are idle, --flush-spool, which
 * offers every mail of one spool folder and says how many remain, and --send-due. */
#include "alerthost.h"
#include "support/clock.h"

namespace
{

// While the host waits for input, the spools are flushed on a timer.
constexpr int64_t kFlushIntervalMs = 10000;
// While a spool takes no mail, it is asked again this often.
constexpr int64_t kProbeIntervalMs = 5000;

/* Runs the command for every task; the sum of the numbers they answered. */
long flushTasks(HostModule *module, std::vector<HostTask> *tasks, const char *command,
                const std::string &dir)
{
    long sum = 0;
    for (HostTask &task : *tasks) {
        ModuleCommandResult result;
        if (hostModuleCommand(module, task.handle, command, dir, &result) == 0)
            sum += static_cast<long>(result.number);
        hostCommandResultFree(&result);
    }
    return sum;
}

/* Statistics of the first worker's tasks, as a run without documents reports them. */
void reportFirstWorker(HostPool *pool, const std::string &statsJson)
{
    std::vector<HostTask> &tasks = pool->workers.front()->tasks;
    hostCollectStatistics(pool->module, &tasks);
    std::vector<TaskFigures> figures;
    for (const HostTask &task : tasks)
        figures.push_back(TaskFigures{task.name, {task.statistics.begin(), task.statistics.end()}});
    hostReportStatistics(figures, RunTotals{}, statsJson);
}

// True when every task of the first worker says its spool takes mail (a module without
// commands keeps no spool to ask about); else false with the first reason.
bool spoolsWritable(HostPool *pool, std::string *why)
{
    if (!pool->module->table || !pool->module->table->command) return true;
    for (HostTask &task : pool->workers.front()->tasks) {
        ModuleCommandResult result;
        int code = hostModuleCommand(pool->module, task.handle, MODULE_COMMAND_SPOOL_WRITABLE, "",
                                     &result);
        bool writable = code != 0 || result.number != 0; // a module that cannot say holds nothing
        if (!writable)
            *why = task.name + ": " + (result.textCount > 0 ? result.texts[0] : "not writable");
        hostCommandResultFree(&result);
        if (!writable) return false;
    }
    return true;
}

bool blocked(HostPool *pool)
{
    std::lock_guard<std::mutex> hold(pool->lock);
    return pool->spoolBlocked;
}

} // namespace

bool hostWaitSpoolWritable(HostPool *pool, const std::function<bool()> &waiting)
{
    if (!blocked(pool)) return true;
    bool told = false;
    int64_t asked = 0;
    for (;;) {
        // asked only while no worker is busy, so that no task is entered by two threads
        if (hostPoolFree(pool) == static_cast<int>(pool->workers.size()) &&
            clockNowMs() - asked >= kProbeIntervalMs) {
            asked = clockNowMs();
            std::string why;
            if (spoolsWritable(pool, &why)) break;
            if (!told)
                hostLogf(HOST_LEVEL_ERROR, "alerthost",
                         "spool cannot take mail (%s): no new document is taken until it can, "
                         "asked again every %lld s",
                         why.c_str(), static_cast<long long>(kProbeIntervalMs / 1000));
            told = true;
        }
        hostPoolWaitFree(pool, 250);
        if (waiting && !waiting()) return false;
    }
    {
        std::lock_guard<std::mutex> hold(pool->lock);
        pool->spoolBlocked = false;
    }
    if (told) hostLogf(HOST_LEVEL_INFO, "alerthost", "spool takes mail again: documents are taken");
    return true;
}

// Each worker's tasks offer their due spooled mails, but only while every worker is idle: the
// workers then wait on the pool, so no task is ever entered by two threads at once.
void hostFlushWhenIdle(HostPool *pool, int64_t *lastFlush)
{
    int64_t now = clockNowMs();
    if (now - *lastFlush < kFlushIntervalMs) return;
    *lastFlush = now;
    if (hostPoolFree(pool) != static_cast<int>(pool->workers.size())) return;
    // a module without commands keeps no spool the host could ask about
    if (!pool->module->table || !pool->module->table->command) return;
    for (auto &worker : pool->workers) {
        flushTasks(pool->module, &worker->tasks, MODULE_COMMAND_SPOOL_FLUSH_DUE, "");
        flushTasks(pool->module, &worker->tasks, MODULE_COMMAND_SEND_DUE, "");
        // what the pass settled shows in the figures now, not after the worker's next document
        hostCollectStatistics(pool->module, &worker->tasks);
        std::lock_guard<std::mutex> hold(pool->lock);
        for (size_t i = 0; i < worker->tasks.size() && i < worker->figures.size(); ++i)
            worker->figures[i] = worker->tasks[i].statistics;
    }
}

long hostSendDue(HostPool *pool)
{
    if (!pool->module->table || !pool->module->table->command) return 0;
    long undone = 0;
    for (auto &worker : pool->workers)
        undone += flushTasks(pool->module, &worker->tasks, MODULE_COMMAND_SEND_DUE, "");
    return undone;
}

int hostSendDueNow(HostPool *pool, const std::string &statsJson)
{
    long undone =
        flushTasks(pool->module, &pool->workers.front()->tasks, MODULE_COMMAND_SEND_DUE, "");
    if (undone > 0)
        hostLogf(HOST_LEVEL_ERROR, "alerthost", "%ld due digests could not be handed over", undone);
    reportFirstWorker(pool, statsJson);
    return undone > 0 ? HOST_EXIT_UNDONE : HOST_EXIT_OK;
}

int hostFlushSpoolFolder(HostPool *pool, const std::string &dir, const std::string &statsJson)
{
    std::vector<HostTask> &tasks = pool->workers.front()->tasks;
    flushTasks(pool->module, &tasks, MODULE_COMMAND_SPOOL_FLUSH, dir);
    ModuleCommandResult counted;
    // a count the module could not give is no empty spool
    bool known =
        hostModuleCommand(pool->module, nullptr, MODULE_COMMAND_SPOOL_PENDING, dir, &counted) == 0;
    long pending = static_cast<long>(counted.number);
    hostCommandResultFree(&counted);
    if (known)
        hostLogf(HOST_LEVEL_INFO, "alerthost", "spool %s: %ld mails pending", dir.c_str(), pending);
    reportFirstWorker(pool, statsJson);
    return !known ? HOST_EXIT_RUNTIME : pending > 0 ? HOST_EXIT_UNDONE : HOST_EXIT_OK;
}
