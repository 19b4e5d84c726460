/* pool.cpp - the workers: each owns one instance of every configured task and runs whole
 * task chains for the document lists handed to it; their statistics are summed per task name,
 * and the document latency is kept as a histogram. */
#include "alerthost.h"
#include "support/nothrow.h"

#include <chrono>
#include <cstring>
#include <strings.h>

namespace
{

HostTask *findTask(std::vector<HostTask> *tasks, const char *name)
{
    if (!name || !*name) return nullptr;
    for (HostTask &task : *tasks)
        if (strcasecmp(task.name.c_str(), name) == 0) return &task;
    return nullptr;
}

// Each odd next-task name is reported once per run, not once per document or worker.
void reportOnce(HostPool *pool, const HostTask &task, const std::string &next, const char *format)
{
    {
        std::lock_guard<std::mutex> hold(pool->lock);
        if (!pool->reported.insert(task.name + ">" + next).second) return;
    }
    hostLogf(HOST_LEVEL_INFO, task.name.c_str(), format, next.c_str());
}

// Runs one document list through the worker's chain from the first task; each task once.
// *undone is set when a task said the document's mails are neither delivered nor spooled.
void processList(HostPool *pool, HostWorker *worker, DocumentList *list, bool *undone)
{
    std::set<HostTask *> ran;
    HostTask *task = findTask(&worker->tasks, pool->firstTask.c_str());
    while (task) {
        ran.insert(task);
        IndexCommand command{HOST_COMMAND_PROCESS, list->first()};
        ProcessResult result{nullptr, 0};
        int code =
            pool->module->table->process(pool->module->context, task->handle, &command, &result);
        if (code != 0)
            hostLogf(HOST_LEVEL_ERROR, task->name.c_str(), "process entry failed with %d", code);
        if (result.undone != 0) *undone = true;
        if (!result.nextTask || !*result.nextTask) return;
        std::string next = result.nextTask;
        HostTask *following = findTask(&worker->tasks, next.c_str());
        if (!following) {
            reportOnce(pool, *task, next, "next task %s is not one of Tasks; documents end here");
            return;
        }
        if (ran.count(following)) {
            reportOnce(pool, *task, next,
                       "next task %s already ran for this document; the chain stops (loop)");
            return;
        }
        task = following;
    }
}

void recordLatency(HostPool *pool, double seconds)
{
    size_t bucket = 0;
    while (bucket < kLatencyBuckets && seconds > kLatencyBounds[bucket])
        ++bucket;
    ++pool->latencyCounts[bucket];
    pool->latencySum += seconds;
}

void workerLoop(HostPool *pool, HostWorker *worker)
{
    for (;;) {
        HostJob job;
        {
            std::unique_lock<std::mutex> hold(pool->lock);
            pool->changed.wait(hold, [pool] { return pool->closing || !pool->queue.empty(); });
            if (pool->queue.empty()) return;
            job = std::move(pool->queue.front());
            pool->queue.pop_front();
            ++pool->busy;
        }
        auto started = std::chrono::steady_clock::now();
        // Memory running out in the host's own code ends this list, never the worker: a list
        // whose chain did not return is not acknowledged, so it is fed again (at least once).
        bool undone = false;
        bool returned = noThrowRan([&] { processList(pool, worker, &job.list, &undone); });
        std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - started;
        // The task's entries are called from this thread only, statistics included.
        hostCollectStatistics(pool->module, &worker->tasks);
        if (!returned)
            hostLogOutOfMemory(nullptr, "a document list was not completed nor acknowledged");
        else if (undone && job.undone && !noThrowRan(job.undone))
            hostLogOutOfMemory(nullptr, "a document list left undone was not released");
        else if (!undone && job.done && !noThrowRan(job.done))
            hostLogOutOfMemory(nullptr, "a document list was not acknowledged");
        std::lock_guard<std::mutex> hold(pool->lock);
        // figures that cannot be copied now are copied after the next list
        noThrowRan([worker] {
            for (size_t i = 0; i < worker->tasks.size(); ++i)
                worker->figures[i] = worker->tasks[i].statistics;
        });
        recordLatency(pool, seconds.count());
        ++pool->documents;
        --pool->busy;
        if (undone) pool->spoolBlocked = true;
        pool->changed.notify_all();
    }
}

// Waits on the pool until ready holds, calling waiting about four times a second; false
// when waiting asked to stop first.
template <typename Ready>
bool waitFor(HostPool *pool, Ready ready, const std::function<bool()> &waiting)
{
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(pool->lock);
            if (pool->changed.wait_for(hold, std::chrono::milliseconds(250), ready)) return true;
        }
        if (waiting && !waiting()) return false;
    }
}

// The statistics the module names as what waits now; a module that cannot say has totals.
void noteFigureKinds(HostPool *pool)
{
    if (!pool->module->table || !pool->module->table->command) return;
    ModuleCommandResult result{};
    if (pool->module->table->command(pool->module->context, nullptr, MODULE_COMMAND_FIGURES,
                                     nullptr, &result) != 0)
        return;
    for (int32_t i = 0; i + 1 < result.textCount; i += 2)
        if (strcmp(result.texts[i + 1], "now") == 0) pool->nowFigures.insert(result.texts[i]);
    hostCommandResultFree(&result);
}

} // namespace

bool hostPoolCreate(HostPool *pool, HostModule *module, ConfigFile *config,
                    const PipelineSettings &settings, int workers)
{
    pool->module = module;
    pool->firstTask = settings.firstTask;
    pool->taskNames = settings.tasks;
    for (int w = 0; w < workers; ++w) {
        // Every worker reads the same sections: their lines are said once, by the first.
        hostModuleQuietConfiguring(w > 0);
        pool->workers.push_back(std::make_unique<HostWorker>());
        HostWorker *worker = pool->workers.back().get();
        for (const std::string &name : settings.tasks) {
            HostTask task;
            task.name = name;
            int code =
                module->table->createTask(module->context, &task.handle, name.c_str(), config);
            worker->tasks.push_back(task);
            if (code != 0) {
                hostModuleQuietConfiguring(false);
                hostLogf(HOST_LEVEL_ERROR, name.c_str(),
                         "the task cannot be created (result %d); no document is processed", code);
                return false;
            }
        }
        // Every figure is there from the start, at 0, whether or not a document comes.
        hostCollectStatistics(module, &worker->tasks);
        for (const HostTask &task : worker->tasks)
            worker->figures.push_back(task.statistics);
    }
    hostModuleQuietConfiguring(false);
    noteFigureKinds(pool);
    return true;
}

void hostPoolStart(HostPool *pool)
{
    for (auto &worker : pool->workers)
        worker->thread = std::thread(workerLoop, pool, worker.get());
}

bool hostPoolSubmit(HostPool *pool, HostJob job, const std::function<bool()> &waiting)
{
    int workers = static_cast<int>(pool->workers.size());
    // A document that came back undone while this one waited for room holds it back too.
    auto hasRoom = [pool, workers] {
        return pool->spoolBlocked || static_cast<int>(pool->queue.size()) + pool->busy < workers;
    };
    for (;;) {
        if (!hostWaitSpoolWritable(pool, waiting)) return false;
        if (!waitFor(pool, hasRoom, waiting)) return false;
        std::lock_guard<std::mutex> hold(pool->lock);
        if (pool->spoolBlocked) continue;
        pool->queue.push_back(std::move(job));
        pool->changed.notify_all();
        return true;
    }
}

int hostPoolFree(HostPool *pool)
{
    std::lock_guard<std::mutex> hold(pool->lock);
    return static_cast<int>(pool->workers.size()) - pool->busy -
           static_cast<int>(pool->queue.size());
}

long hostPoolDocuments(HostPool *pool)
{
    std::lock_guard<std::mutex> hold(pool->lock);
    return pool->documents;
}

void hostPoolSkip(HostPool *pool)
{
    std::lock_guard<std::mutex> hold(pool->lock);
    ++pool->skipped;
}

long hostPoolSkipped(HostPool *pool)
{
    std::lock_guard<std::mutex> hold(pool->lock);
    return pool->skipped;
}

int hostPoolBusy(HostPool *pool)
{
    std::lock_guard<std::mutex> hold(pool->lock);
    return pool->busy;
}

void hostPoolWaitFree(HostPool *pool, int ms)
{
    int workers = static_cast<int>(pool->workers.size());
    std::unique_lock<std::mutex> hold(pool->lock);
    pool->changed.wait_for(hold, std::chrono::milliseconds(ms), [pool, workers] {
        return pool->busy + static_cast<int>(pool->queue.size()) < workers;
    });
}

void hostPoolDrain(HostPool *pool, const std::function<bool()> &waiting)
{
    // A stop signal does not cut the wait short: the documents in flight finish first.
    waitFor(pool, [pool] { return pool->queue.empty() && pool->busy == 0; },
            [&waiting] {
                if (waiting) waiting();
                return true;
            });
}

void hostPoolClose(HostPool *pool)
{
    {
        std::lock_guard<std::mutex> hold(pool->lock);
        pool->closing = true;
        pool->changed.notify_all();
    }
    std::vector<HostTask> tasks;
    for (auto &worker : pool->workers) {
        if (worker->thread.joinable()) worker->thread.join();
        tasks.insert(tasks.end(), worker->tasks.begin(), worker->tasks.end());
    }
    hostModuleUnload(pool->module, &tasks);
}

std::vector<TaskFigures> hostPoolFigures(HostPool *pool)
{
    std::vector<TaskFigures> all;
    std::lock_guard<std::mutex> hold(pool->lock);
    for (size_t t = 0; t < pool->taskNames.size(); ++t) {
        TaskFigures figures;
        figures.task = pool->taskNames[t];
        for (auto &worker : pool->workers) {
            if (t >= worker->figures.size()) continue;
            for (const auto &value : worker->figures[t]) {
                auto found = figures.values.begin();
                while (found != figures.values.end() && found->first != value.first)
                    ++found;
                if (found == figures.values.end())
                    figures.values.emplace_back(value.first, value.second);
                else
                    found->second += value.second;
            }
        }
        all.push_back(figures);
    }
    return all;
}
