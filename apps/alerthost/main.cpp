/* main.cpp - the alerthost program: configuration, log, the module and its tasks, the run
 * over the documents, the statistics, and the orderly shutdown. */
#include "alerthost.h"
#include "config/config.h"
#include "support/liblog.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace
{

void onStatisticsSignal(int)
{
    // Only sets a flag, which is all a signal handler can do without async-signal-safe limits.
    g_hostStatisticsWanted = 1;
}
// The first stop finishes the document in hand; a second one does not wait for it.
void onStopSignal(int)
{
    // Both write and _exit are async-signal-safe, unlike stdio and exit.
    if (g_hostStopWanted) {
        static const char kText[] = "alerthost: stopped at once by a second signal\n";
        ssize_t ignored = write(STDERR_FILENO, kText, sizeof kText - 1);
        (void)ignored;
        // Skips the shutdown steps at the end of main and all destructors.
        _exit(HOST_EXIT_RUNTIME);
    }
    g_hostStopWanted = 1;
}

// Without a library log of its own, the library's lines (ListDefaults, ListUnused, warnings)
// join the host's log, where a user looks for them.
void libraryLine(const char *line, void *)
{
    // The library's lines go under the task name "library", at the configuration-error level.
    hostLogLine(HOST_LOG_CONFIG_ERROR, "library", line);
}

void installSignals()
{
    // Zero-initialised, so every flag and field not set below starts clear.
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
    // Writing to a closed pipe or socket then returns an error instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
}

// --help-keys asks the module named by --module, else the one beside this program; only
// errors reach the log meanwhile.
int printKeys(const HostOptions &options)
{
    std::string module = options.module.empty() ? hostDefaultModule() : options.module;
    if (module.empty()) {
        fprintf(stderr, "alerthost: no alert module beside this program; give --module PATH\n");
        return HOST_EXIT_USAGE;
    }
    // A bare file name is made a path in the current folder, so it is not taken as a bare name.
    if (module.find('/') == std::string::npos) module = "./" + module;
    hostLogOpen("", HOST_LEVEL_ERROR, false);
    int code = hostPrintTaskKeys(module, stdout);
    hostLogClose();
    return code;
}

} // namespace

int main(int argc, char **argv)
{
    HostOptions options;
    int code = hostParseOptions(argc, argv, &options);
    // A non-negative code ends the program at once, for help output or bad options; a negative one
    // means go on.
    if (code >= 0) return code;
    // Handled before any configuration is loaded, so --help-keys needs no configuration file.
    if (options.helpKeys) return printKeys(options);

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
    // Opened only after the pipeline settings are read, because the file and level come from them;
    // earlier errors go straight to standard error.
    if (!hostLogOpen(settings.logFile, settings.logLevel, !options.noProgress)) {
        fprintf(stderr, "alerthost: cannot open the log file %s: %s\n", settings.logFile.c_str(),
                strerror(errno));
        configRelease(&config);
        return HOST_EXIT_USAGE;
    }
    // With no LibraryLog, the library's lines are routed into the host's log.
    if (settings.libraryLog.empty())
        libLogSetCallback(libraryLine, nullptr);
    else if (!libLogSetFile(settings.libraryLog.c_str()))
        hostLogf(HOST_LEVEL_ERROR, "alerthost", "cannot open the library log %s",
                 settings.libraryLog.c_str());
    // --check and --strict report these with the configuration's other mistakes
    if (!options.check && !options.strict) hostCheckPipelineKeys(config);
    hostLogPaths(options, settings);
    HostState state;
    state.restart = options.restart;
    state.intervalMs = options.stateIntervalMs;
    // The state file is read only when one is given, and a bad one stops the program before
    // signals and the module are set up.
    if (!options.stateFile.empty() && !hostStateLoad(&state, options.stateFile, &error)) {
        hostLogf(HOST_LEVEL_ERROR, "alerthost", "%s", error.c_str());
        configRelease(&config);
        hostLogClose();
        return HOST_EXIT_USAGE;
    }
    // Installed only now, so a signal during loading still has its default effect.
    installSignals();

    HostModule module;
    HostPool pool;
    pool.module = &module;
    HostMetrics metrics;
    RunTotals totals;
    // Each branch runs only when everything before it succeeded, and exactly one mode runs: when
    // several options are given, the first in this order wins.
    if (!hostModuleLoad(settings.module, &module, &error)) {
        hostLogf(HOST_LEVEL_ERROR, "alerthost", "%s", error.c_str());
        code = HOST_EXIT_USAGE;
    } else if (!hostPoolCreate(&pool, &module, config, settings, options.workers)) {
        code = HOST_EXIT_USAGE;
    } else if (!options.metrics.empty() &&
               !hostMetricsStart(&metrics, options.metrics, &pool, &error)) {
        hostLogf(HOST_LEVEL_ERROR, "alerthost", "%s", error.c_str());
        code = HOST_EXIT_USAGE;
    } else if (options.strict && hostAuditConfiguration(config, settings, "", &module) > 0) {
        hostLogf(HOST_LEVEL_ERROR, "alerthost", "--strict: no document is processed");
        code = HOST_EXIT_USAGE;
    } else if (options.check) {
        // Servers are checked even when the audit found mistakes, but those mistakes then set the
        // exit code.
        const int mistakes = hostAuditConfiguration(config, settings, options.sample, &module);
        code = hostCheckServers(&pool);
        if (mistakes > 0) code = HOST_EXIT_USAGE;
    } else if (!options.flushSpool.empty()) {
        code = hostFlushSpoolFolder(&pool, options.flushSpool, options.statsJson);
    } else if (options.sendDue) {
        code = hostSendDueNow(&pool, options.statsJson);
    } else if (!options.unsubscribeListen.empty()) {
        code = hostServeUnsubscribes(&pool, options.unsubscribeListen);
    } else if (!options.readBounces.empty()) {
        code = hostReadBounces(&pool, options.readBounces);
    } else if (options.listSuppressed) {
        code = hostListSuppressed(&pool);
    } else if (!options.unsuppress.empty()) {
        code = hostUnsuppress(&pool, options.unsuppress);
    } else {
        // Workers are started only for a document run; the other modes use the tasks directly.
        hostPoolStart(&pool);
        if (options.fromStream)
            hostRunFromStream(&pool, options, &totals);
        else
            hostRun(&pool, &state, options, &totals);
        // a run over files ends with the digests that fell due while it ran
        if (!options.fromStream) hostSendDue(&pool);
        const std::vector<TaskFigures> figures = hostPoolFigures(&pool);
        const int outcome = hostSummarise(figures, totals);
        // Doing nothing always fails, and under --strict so does any outcome short of RUN_DONE.
        const bool failed = outcome == RUN_NOTHING_DONE || (options.strict && outcome != RUN_DONE);
        code = failed ? HOST_EXIT_UNDONE : HOST_EXIT_OK;
        if (!hostReportStatistics(figures, totals, options.statsJson)) {
            hostLogf(HOST_LEVEL_ERROR, "alerthost", "cannot write %s", options.statsJson.c_str());
            code = HOST_EXIT_RUNTIME;
        }
        // Precedence: a stop signal, then a fatal error, then failed input, then skipped lines.
        // Skipped lines change the code only while it is still OK, and a stop during a stream run
        // is no error.
        if (g_hostStopWanted && !options.fromStream) {
            hostLogf(HOST_LEVEL_ERROR, "alerthost", "stopped by a signal before the end of input");
            code = HOST_EXIT_RUNTIME;
        } else if (totals.fatal) {
            code = HOST_EXIT_USAGE;
        } else if (totals.inputFailed) {
            code = HOST_EXIT_RUNTIME;
        } else if (code == HOST_EXIT_OK && totals.skippedLines > 0 && !options.fromStream) {
            code = HOST_EXIT_SKIPPED;
        }
        // Writing the final metrics can still turn the code into a runtime failure.
        if (!hostMetricsFinish(&metrics, &pool, options, &error)) {
            hostLogf(HOST_LEVEL_ERROR, "alerthost", "%s", error.c_str());
            code = HOST_EXIT_RUNTIME;
        }
    }
    // Reached on every path, including failed loads. Metrics are stopped before the pool they read
    // from is closed.
    hostMetricsStop(&metrics);
    hostPoolClose(&pool);
    configRelease(&config);
    libLogSetFile(nullptr);
    // Closed last, so that every earlier step can still log.
    hostLogClose();
    return code;
}
