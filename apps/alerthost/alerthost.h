/* alerthost.h - the pipeline host's pieces: its options and [Pipeline] settings, the log and
 * progress output, the loaded plug-in with the callbacks it is given, the documents read
 * from JSON Lines, and the statistics. */
#ifndef ALERT_APPS_ALERTHOST_ALERTHOST_H
#define ALERT_APPS_ALERTHOST_ALERTHOST_H

#include <cstdint>
#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/host.h"

struct ConfigFile;

// Exit codes.
enum {
    HOST_EXIT_OK = 0,
    HOST_EXIT_RUNTIME = 1,
    HOST_EXIT_USAGE = 2,
    HOST_EXIT_SKIPPED = 3, // every readable document was processed, but lines were skipped
    HOST_EXIT_PENDING = 4, // --flush-spool: mails remain in the spool
};

// Levels of the host's own log lines; the module's are 2 to 5.
enum { HOST_LEVEL_ERROR = 1, HOST_LEVEL_INFO = 2 };

struct HostOptions {
    std::string configFile;
    std::string module;    // overrides [Pipeline] Module
    std::string firstTask; // overrides [Pipeline] FirstTask
    int logLevel = -1;     // overrides [Pipeline] LogLevel
    std::string statsJson;
    bool noProgress = false;
    std::string flushSpool; // a spool directory to flush instead of processing documents
    std::vector<std::string> inputs; // document files, "-" for standard input
};

struct PipelineSettings {
    std::string module;
    std::vector<std::string> tasks;
    std::string firstTask;
    int logLevel = 5;
    std::string logFile;
    std::string libraryLog;
};

/* Fills options from argv. -1 to go on, else the exit code (0 after --help or --version,
 * 2 after a usage error, reported on standard error). */
int hostParseOptions(int argc, char **argv, HostOptions *options);
/* Reads the [Pipeline] section, the command line overriding it; false with *error set. A
 * relative Module path is taken from the configuration file's directory. */
bool hostReadPipeline(ConfigFile *config, const std::string &configPath, const HostOptions &options,
                      PipelineSettings *settings, std::string *error);

/* ---- log and progress ---- */

/* Sends log lines to path ("" for standard error) from now on, keeping those up to level;
 * false when the file cannot be opened. Progress is drawn only on a terminal, and only
 * while the log goes elsewhere or between log lines. */
bool hostLogOpen(const std::string &path, int level, bool progress);
void hostLogClose();
/* One line "time level task: message"; the message's own trailing line feed is dropped. */
void hostLogLine(int level, const char *task, const std::string &message);
void hostLogf(int level, const char *task, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
/* Redraws the progress line (rate-limited unless force is set). */
void hostProgress(long done, long total, long matches, long failures, bool force);
/* Removes the progress line before the run's closing output. */
void hostProgressEnd();

/* ---- documents ---- */

// A document record with the storage behind it; the record comes first so that the
// module's DocumentRecord pointer leads back to it.
struct HostDocument {
    DocumentRecord record{};
    std::vector<std::unique_ptr<char[]>> texts;
    std::vector<std::pair<std::string, std::vector<char *>>> fields; // null-terminated arrays
};

// One input line: a document list (one record, or several chained through next).
struct DocumentList {
    std::vector<std::unique_ptr<HostDocument>> documents;
    DocumentRecord *first() { return documents.empty() ? nullptr : &documents[0]->record; }
};

struct DocumentReader {
    std::string name; // file name, or "-" for standard input
    int fd = -1;
    long line = 0;
    std::string buffer; // read ahead, from offset on not yet handed out
    size_t offset = 0;
    bool atEnd = false;
    bool failed = false; // a read error ended the input
    // Called while waiting for input (after a signal, or every quarter second); false ends
    // the input there.
    std::function<bool()> waiting;
};

/* Next document list of the reader. 1 with *list filled, 0 at the end of the input, -1 for a
 * malformed line (reported at level 1 with file and line, the reader moves on). */
int hostReadDocuments(DocumentReader *reader, DocumentList *list);
/* Values of field for the slot-8 callback: the document's "fields" entry of that name
 * (letter case ignored), else its title, reference or content for those names. */
char **hostFieldValues(DocumentRecord *record, const char *field);
/* Number of lines in a regular file (for the progress total); -1 when unknown. */
long hostCountLines(const std::string &path);

/* ---- the plug-in ---- */

struct HostTask {
    std::string name;
    void *handle = nullptr;
    std::map<std::string, int32_t> statistics; // filled by the statistics callback
};

struct HostModule {
    void *library = nullptr;
    ModuleEntryTable *table = nullptr;
    QuillonShutDownFn shutDown = nullptr;
    void *context = nullptr;
    bool initialised = false;
};

/* Loads the plug-in, registers the host's callbacks and runs initialise; false with *error. */
bool hostModuleLoad(const std::string &path, HostModule *module, std::string *error);
/* Destroys the tasks, releases the context, shuts the library down and unloads it. */
void hostModuleUnload(HostModule *module, std::vector<HostTask> *tasks);
/* Asks each task for its three statistics. */
void hostCollectStatistics(HostModule *module, std::vector<HostTask> *tasks);

/* ---- the run ---- */

struct RunTotals {
    long documents = 0; // document lists processed
    long skippedLines = 0;
    bool inputFailed = false;
};

/* Feeds every document list of the inputs through the task chain from firstTask. */
void hostRun(HostModule *module, std::vector<HostTask> *tasks, const std::string &firstTask,
             const HostOptions &options, RunTotals *totals);
/* Asks every task to send the mails of its spool (dir, or each task's own when empty): all of
 * them when all is set, else the due ones. */
void hostFlushSpool(HostModule *module, std::vector<HostTask> *tasks, const std::string &dir,
                    bool all);
/* Mails still pending in the spool dir. */
long hostSpoolPending(const std::string &dir);

/* Logs each task's statistics; writes them as JSON to path when it is not empty (false when
 * that fails). */
bool hostReportStatistics(const std::vector<HostTask> &tasks, const RunTotals &totals,
                          const std::string &jsonPath);
/* Set by SIGUSR1; the run reports the statistics and clears it. */
extern volatile sig_atomic_t g_hostStatisticsWanted;

#endif
