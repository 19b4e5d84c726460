/* check.cpp - alerthost --check: every distinct search server and SMTP relay of the created
 * tasks checked once, all at the same time (the module's check command, one server each), and
 * the table of what answered, one row per task. */
#include "alerthost.h"

#include <cstdio>
#include <map>
#include <string>
#include <thread>

namespace
{

// One server to check: the task instance that asks, the part ("search" or "relay") and what
// the module answered.
struct Probe {
    void *task = nullptr;
    const char *part = "";
    std::string shown = "?", answer = "not checked";
    bool answered = false;
};

// Where each task's two servers stand among the probes; -1 when the task could not say.
struct TaskProbes {
    int search = -1, relay = -1;
};

void printRow(const std::string &task, const std::string &server, const std::string &serverState,
              const std::string &relay, const std::string &relayState)
{
    printf("%-16s %-22s %-36s %-22s %s\n", task.c_str(), server.c_str(), serverState.c_str(),
           relay.c_str(), relayState.c_str());
}

void runProbe(HostModule *module, Probe *probe)
{
    ModuleCommandResult row;
    if (hostModuleCommand(module, probe->task, MODULE_COMMAND_CHECK, probe->part, &row) == 0 &&
        row.textCount == 2) {
        probe->shown = row.texts[0];
        probe->answer = row.texts[1];
        probe->answered = row.number == 1;
    }
    hostCommandResultFree(&row);
}

// The probe of target, added when no task asked for it before.
int probeOf(const std::string &target, void *task, const char *part,
            std::map<std::string, int> *known, std::vector<Probe> *probes)
{
    auto found = known->find(std::string(part) + " " + target);
    if (found != known->end()) return found->second;
    Probe probe;
    probe.task = task;
    probe.part = part;
    probes->push_back(probe);
    int index = static_cast<int>(probes->size()) - 1;
    (*known)[std::string(part) + " " + target] = index;
    return index;
}

// The task instance a probe asks: relays through a second worker's instance when there is one,
// so that no instance is entered by two threads at once.
void *instanceFor(HostPool *pool, size_t task, const char *part)
{
    size_t worker = std::string(part) == "relay" && pool->workers.size() > 1 ? 1 : 0;
    return pool->workers[worker]->tasks[task].handle;
}

// Runs every probe, those of one task instance one after the other, the rest at once.
void runProbes(HostModule *module, std::vector<Probe> *probes)
{
    std::map<void *, std::vector<Probe *>> byInstance;
    for (Probe &probe : *probes)
        byInstance[probe.task].push_back(&probe);
    std::vector<std::thread> threads;
    for (auto &instance : byInstance) {
        std::vector<Probe *> *mine = &instance.second;
        auto run = [module, mine] {
            for (Probe *probe : *mine)
                runProbe(module, probe);
        };
        try {
            threads.emplace_back(run);
        } catch (...) {
            run(); // no thread to be had: this one checks them, one after the other
        }
    }
    for (std::thread &thread : threads)
        thread.join();
}

} // namespace

int hostCheckServers(HostPool *pool)
{
    const std::vector<HostTask> &tasks = pool->workers.front()->tasks;
    std::vector<Probe> probes;
    std::vector<TaskProbes> rows(tasks.size());
    std::map<std::string, int> known;
    for (size_t i = 0; i < tasks.size(); i++) {
        ModuleCommandResult targets;
        if (hostModuleCommand(pool->module, tasks[i].handle, MODULE_COMMAND_CHECK, "targets",
                              &targets) == 0 &&
            targets.textCount == 2) {
            rows[i].search = probeOf(targets.texts[0], instanceFor(pool, i, "search"), "search",
                                     &known, &probes);
            rows[i].relay =
                probeOf(targets.texts[1], instanceFor(pool, i, "relay"), "relay", &known, &probes);
        }
        hostCommandResultFree(&targets);
    }
    runProbes(pool->module, &probes);

    printRow("TASK", "SEARCH SERVER", "ANSWER", "SMTP RELAY", "ANSWER");
    bool all = true;
    const Probe unchecked;
    for (size_t i = 0; i < tasks.size(); i++) {
        const Probe &search = rows[i].search >= 0 ? probes[rows[i].search] : unchecked;
        const Probe &relay = rows[i].relay >= 0 ? probes[rows[i].relay] : unchecked;
        printRow(tasks[i].name, search.shown, search.answer, relay.shown, relay.answer);
        all = all && search.answered && relay.answered;
    }
    fflush(stdout);
    return all ? HOST_EXIT_OK : HOST_EXIT_UNDONE;
}
