/* spool.cpp - the host's part in the spools, all through the module's commands: the due mails
 * offered on a timer while the workers are idle, and --flush-spool, which offers every mail of
 * one spool folder and says how many remain. */
#include "alerthost.h"
#include "support/clock.h"

namespace
{

// While the host waits for input, the spools are flushed on a timer.
constexpr int64_t kFlushIntervalMs = 10000;

void flushTasks(HostModule *module, std::vector<HostTask> *tasks, const char *command,
                const std::string &dir)
{
    for (HostTask &task : *tasks) {
        ModuleCommandResult result;
        hostModuleCommand(module, task.handle, command, dir, &result);
        hostCommandResultFree(&result);
    }
}

} // namespace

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
    for (auto &worker : pool->workers)
        flushTasks(pool->module, &worker->tasks, MODULE_COMMAND_SPOOL_FLUSH_DUE, "");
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
    hostCollectStatistics(pool->module, &tasks);
    std::vector<TaskFigures> figures;
    for (const HostTask &task : tasks)
        figures.push_back(TaskFigures{task.name, {task.statistics.begin(), task.statistics.end()}});
    hostReportStatistics(figures, RunTotals{}, statsJson);
    return !known ? HOST_EXIT_RUNTIME : pending > 0 ? HOST_EXIT_UNDONE : HOST_EXIT_OK;
}
