/* main.cpp - the alerthost program: configuration, log, the module and its tasks, the run
 * over the documents, the statistics, and the orderly shutdown. */
#include "alerthost.h"
#include "config/config.h"
#include "support/liblog.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

extern volatile sig_atomic_t g_hostStopWanted;

namespace
{

void onStatisticsSignal(int)
{
    g_hostStatisticsWanted = 1;
}
// The first stop finishes the document in hand; a second one does not wait for it.
void onStopSignal(int)
{
    if (g_hostStopWanted) {
        static const char kText[] = "alerthost: stopped at once by a second signal\n";
        ssize_t ignored = write(STDERR_FILENO, kText, sizeof kText - 1);
        (void)ignored;
        _exit(HOST_EXIT_RUNTIME);
    }
    g_hostStopWanted = 1;
}

void installSignals()
{
    struct sigaction action {
    };
    sigemptyset(&action.sa_mask);
    action.sa_handler = onStatisticsSignal;
    // The module's socket calls go on after a signal; the wait for input polls and sees it.
    action.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &action, nullptr);
    action.sa_handler = onStopSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

// Creates every task; false (after logging which one failed) when any create fails.
bool createTasks(HostModule *module, ConfigFile *config, const PipelineSettings &settings,
                 std::vector<HostTask> *tasks)
{
    for (const std::string &name : settings.tasks) {
        HostTask task;
        task.name = name;
        int code = module->table->createTask(module->context, &task.handle, name.c_str(), config);
        tasks->push_back(task);
        if (code != 0) {
            hostLogf(HOST_LEVEL_ERROR, name.c_str(),
                     "the task cannot be created (result %d); no document is processed", code);
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    HostOptions options;
    int code = hostParseOptions(argc, argv, &options);
    if (code >= 0) return code;

    ConfigFile *config = nullptr;
    int loaded = configLoad(options.configFile.c_str(), 0, &config);
    if (loaded != 0 || !config) {
        fprintf(stderr, "alerthost: cannot load %s: %s\n", options.configFile.c_str(),
                configErrorText(loaded));
        configRelease(&config);
        return HOST_EXIT_USAGE;
    }
    PipelineSettings settings;
    std::string error;
    if (!hostReadPipeline(config, options.configFile, options, &settings, &error)) {
        fprintf(stderr, "alerthost: %s\n", error.c_str());
        configRelease(&config);
        return HOST_EXIT_USAGE;
    }
    if (!hostLogOpen(settings.logFile, settings.logLevel, !options.noProgress)) {
        fprintf(stderr, "alerthost: cannot open the log file %s: %s\n", settings.logFile.c_str(),
                strerror(errno));
        configRelease(&config);
        return HOST_EXIT_USAGE;
    }
    if (!settings.libraryLog.empty() && !libLogSetFile(settings.libraryLog.c_str()))
        hostLogf(HOST_LEVEL_ERROR, "alerthost", "cannot open the library log %s",
                 settings.libraryLog.c_str());
    installSignals();

    HostModule module;
    std::vector<HostTask> tasks;
    RunTotals totals;
    if (!hostModuleLoad(settings.module, &module, &error)) {
        hostLogf(HOST_LEVEL_ERROR, "alerthost", "%s", error.c_str());
        code = HOST_EXIT_USAGE;
    } else if (!createTasks(&module, config, settings, &tasks)) {
        code = HOST_EXIT_USAGE;
    } else if (!options.flushSpool.empty()) {
        hostFlushSpool(&module, &tasks, options.flushSpool, true);
        long pending = hostSpoolPending(options.flushSpool);
        hostLogf(HOST_LEVEL_INFO, "alerthost", "spool %s: %ld mails pending",
                 options.flushSpool.c_str(), pending);
        hostCollectStatistics(&module, &tasks);
        hostReportStatistics(tasks, totals, options.statsJson);
        code = pending > 0 ? HOST_EXIT_PENDING : HOST_EXIT_OK;
    } else {
        hostRun(&module, &tasks, settings.firstTask, options, &totals);
        hostCollectStatistics(&module, &tasks);
        code = HOST_EXIT_OK;
        if (!hostReportStatistics(tasks, totals, options.statsJson)) {
            hostLogf(HOST_LEVEL_ERROR, "alerthost", "cannot write %s", options.statsJson.c_str());
            code = HOST_EXIT_RUNTIME;
        }
        if (g_hostStopWanted) {
            hostLogf(HOST_LEVEL_ERROR, "alerthost", "stopped by a signal before the end of input");
            code = HOST_EXIT_RUNTIME;
        } else if (totals.inputFailed) {
            code = HOST_EXIT_RUNTIME;
        } else if (code == HOST_EXIT_OK && totals.skippedLines > 0) {
            code = HOST_EXIT_SKIPPED;
        }
    }
    hostModuleUnload(&module, &tasks);
    configRelease(&config);
    libLogSetFile(nullptr);
    hostLogClose();
    return code;
}
