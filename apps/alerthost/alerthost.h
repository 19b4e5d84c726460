/* alerthost.h - the pipeline host's pieces: its options and [Pipeline] settings, the log and
 * progress output, the loaded plug-in with the callbacks it is given, the documents read
 * from JSON Lines, and the statistics. */
#ifndef ALERT_APPS_ALERTHOST_ALERTHOST_H
#define ALERT_APPS_ALERTHOST_ALERTHOST_H

#include <condition_variable>
#include <cstdint>
#include <csignal>
#include <deque>
#include <mutex>
#include <set>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/host.h"

struct ConfigFile;

// Exit codes.
enum {
    HOST_EXIT_OK = 0,
    HOST_EXIT_RUNTIME = 1,
    HOST_EXIT_USAGE = 2,
    HOST_EXIT_SKIPPED = 3, // every readable document was processed, but lines were skipped
    HOST_EXIT_UNDONE = 4,  // --strict: queries failed or mails were not delivered; --check: a
                           // server did not answer; --flush-spool: mails remain in the spool
};

// Levels of the host's own log lines; the module's are 2 to 5.
enum { HOST_LEVEL_ERROR = 1, HOST_LEVEL_INFO = 2 };

// Documents from a Redis Stream through a consumer group (--source redis://...).
struct StreamSource {
    std::string host;
    int port = 6379;
    std::string user, password; // from the URL; never logged
    std::string stream;
    std::string group = "alerthost";
    std::string consumer; // default: host name and process id
    int claimIdleMs = 60000;
    int maxDeliveries = 5;
};

struct HostOptions {
    std::string configFile;
    std::string module;    // overrides [Pipeline] Module
    std::string firstTask; // overrides [Pipeline] FirstTask
    int logLevel = -1;     // overrides [Pipeline] LogLevel
    std::string statsJson;
    bool noProgress = false;
    std::string preview;             // every task writes its mails there instead of sending them
    bool strict = false; // query failures or undelivered mails end the run with exit 4
    bool check = false;  // greet every server instead of processing documents
    bool helpKeys = false;  // print the module's task keys and stop
    std::string flushSpool; // a spool directory to flush instead of processing documents
    bool sendDue = false;   // send the due digests instead of processing documents
    std::vector<std::string> inputs; // document files, "-" for standard input
    // running at scale
    int workers = 4;
    std::string stateFile;  // --state: where the resumable input's offsets are kept
    bool restart = false;   // a file changed under its state starts from the top
    int stateIntervalMs = 0; // after every document: a crash repeats only those in flight
    bool fromStream = false;
    StreamSource stream;
    std::string metrics; // --metrics ADDRESS:PORT
    int metricsLingerSeconds = 0; // serve on after a run over files ends
    std::string metricsFile;      // the final figures in the Prometheus text format
    std::string sample;           // --check: documents whose fields FIELDS must name
    // mail that arrives: each a mode of its own that processes no documents
    std::string unsubscribeListen; // --unsubscribe-listen ADDRESS:PORT
    std::string readBounces;       // --read-bounces MAILDIR
    bool listSuppressed = false;   // --list-suppressed
    std::string unsuppress;        // --unsuppress ADDRESS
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
/* text without the blanks and tabs around it ("" for null). */
std::string hostTrimmed(const char *text);
/* The value of key in section (falling back to [Default]), trimmed; "" when absent. */
std::string hostReadValue(ConfigFile *config, const char *section, const char *key);
/* Reads the [Pipeline] section, the command line overriding it; false with *error set. A
 * relative Module path is taken from the configuration file's directory. */
bool hostReadPipeline(ConfigFile *config, const std::string &configPath, const HostOptions &options,
                      PipelineSettings *settings, std::string *error);

/* ---- keys ---- */

/* Loads the module at modulePath and prints every alert task key (name, type, default,
 * meaning) its keys command hands back; the exit code (2 when the module cannot say). */
int hostPrintTaskKeys(const std::string &modulePath, FILE *out);
/* Logs each key of [Pipeline] the host does not read, at level (0: at 4); their number. */
int hostCheckPipelineKeys(ConfigFile *config, int level = 0);

/* ---- the configuration audit (--check, --strict) ---- */

struct HostModule;

/* Logs at level 1 every mistake that lets a run go on but miss: keys nothing reads (the
 * module's keys command names what it reads), a NextTask naming no task of Tasks, a
 * SPOOLDIRECTORY or PREVIEWDIRECTORY that cannot be written, and (sample not empty) FIELDS
 * items no document of that file carries; each line says what to change. Their number. */
int hostAuditConfiguration(ConfigFile *config, const PipelineSettings &settings,
                           const std::string &sample, HostModule *module);
/* Logs at level 2 every path the host itself reads or writes, absolute. */
void hostLogPaths(const HostOptions &options, const PipelineSettings &settings);
/* True when names holds name, letter case ignored. */
bool hostFindName(const std::string &name, const std::vector<std::string> &names);
/* path as seen from the working folder, made absolute. */
std::string hostAbsolutePath(const std::string &path);

/* ---- log and progress ---- */

/* Sends log lines to path ("" for standard error) from now on, keeping those up to level;
 * false when the file cannot be opened. Progress is drawn only on a terminal, and only
 * while the log goes elsewhere or between log lines. */
bool hostLogOpen(const std::string &path, int level, bool progress);
void hostLogClose();
/* One line "time level task: message"; the message's own trailing line feed is dropped. Safe
 * to call from C callbacks: when memory runs out, a fixed line says that a line was lost. */
void hostLogLine(int level, const char *task, const char *message);
/* The fixed line "time 1 task: out of memory: what", written without allocating. */
void hostLogOutOfMemory(const char *task, const char *what);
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
    int64_t base = 0; // the input's byte offset of buffer[0]
    bool atEnd = false;
    bool failed = false; // a read error ended the input
    // Called while waiting for input (after a signal, or every quarter second); false ends
    // the input there.
    std::function<bool()> waiting;
};

/* Next document list of the reader. 1 with *list filled, 0 at the end of the input, -1 for a
 * malformed line (reported at level 1 with file and line, the reader moves on). */
int hostReadDocuments(DocumentReader *reader, DocumentList *list);
/* Parses one line (one document or an array of them) into *list; false with *error. */
bool hostParseDocuments(const std::string &line, DocumentList *list, std::string *error);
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
/* While quiet is set, the lines the module logs while it configures are dropped (the same
 * sections read again for another worker). */
void hostModuleQuietConfiguring(bool quiet);
/* Asks each task for its statistics. */
void hostCollectStatistics(HostModule *module, std::vector<HostTask> *tasks);
/* Runs one of the module's commands (MODULE_COMMAND_*) for task (null for none), the
 * argument empty for none; its result, with a line logged when it is not 0. *result is
 * always left fit for hostCommandResultFree. */
int hostModuleCommand(HostModule *module, void *task, const char *command,
                      const std::string &argument, ModuleCommandResult *result);
/* The module beside this program (installed, or where the build made it); "" when none. */
std::string hostDefaultModule();

/* ---- the workers ---- */

// One document list for a worker; done runs in that worker once the task chain returned, or
// undone instead when a task said that mails of it were neither delivered nor spooled.
struct HostJob {
    DocumentList list;
    std::function<void()> done;
    std::function<void()> undone;
};

// One task's statistics summed over the workers, in the order the task reported them.
struct TaskFigures {
    std::string task;
    std::vector<std::pair<std::string, int64_t>> values;
};

struct HostWorker {
    std::vector<HostTask> tasks; // the worker's own instance of every configured task
    std::vector<std::map<std::string, int32_t>> figures; // last statistics, under the lock
    std::thread thread;
};

// Upper bounds of the document latency histogram, in seconds.
constexpr double kLatencyBounds[] = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
constexpr size_t kLatencyBuckets = sizeof kLatencyBounds / sizeof kLatencyBounds[0];

struct HostPool {
    HostModule *module = nullptr;
    std::string firstTask;
    std::vector<std::string> taskNames;
    std::vector<std::unique_ptr<HostWorker>> workers;
    std::mutex lock;
    std::condition_variable changed; // a job queued, taken or finished, or the pool closing
    std::deque<HostJob> queue;
    int busy = 0;
    bool closing = false;
    std::set<std::string> reported; // odd next-task names already logged
    long documents = 0;             // document lists whose chain returned
    long skipped = 0;               // malformed lines and dead-lettered entries
    uint64_t latencyCounts[kLatencyBuckets + 1] = {};
    double latencySum = 0;
    long long streamPending = -1; // entries pending for this consumer; -1 without a stream
    bool spoolBlocked = false;    // a document came back undone: no new one until spools take mail
    std::set<std::string> nowFigures; // statistics that say what waits now (gauges), not totals
};

/* Creates every task once per worker, all before any document is processed (the module's
 * templates are module-wide); false, after logging the task, when a create fails. */
bool hostPoolCreate(HostPool *pool, HostModule *module, ConfigFile *config,
                    const PipelineSettings &settings, int workers);
/* Starts the worker threads. */
void hostPoolStart(HostPool *pool);
/* Hands job to the next free worker, waiting for one; waiting is called about four times a
 * second meanwhile and ends the wait (job not taken, false) by returning false. */
bool hostPoolSubmit(HostPool *pool, HostJob job, const std::function<bool()> &waiting);
/* Workers neither busy nor promised a queued job. */
int hostPoolFree(HostPool *pool);
/* Waits up to ms for a worker to be free. */
void hostPoolWaitFree(HostPool *pool, int ms);
/* Waits until every handed-out job has returned, calling waiting as hostPoolSubmit does. */
void hostPoolDrain(HostPool *pool, const std::function<bool()> &waiting);
/* Stops and joins the workers (after their current job), then destroys every task and
 * unloads the module. */
void hostPoolClose(HostPool *pool);
/* Each task's statistics summed over the workers, tasks in configuration order. */
std::vector<TaskFigures> hostPoolFigures(HostPool *pool);
/* Document lists whose chain returned. */
long hostPoolDocuments(HostPool *pool);
/* Counts one input line or stream entry skipped; the count so far. */
void hostPoolSkip(HostPool *pool);
long hostPoolSkipped(HostPool *pool);
/* Workers busy with a document. */
int hostPoolBusy(HostPool *pool);

/* ---- stream entries ---- */

struct redisReply;
enum HostStreamEntryKind {
    HOST_ENTRY_MALFORMED = 0,   /* no array [id, fields] with a whole id: passed over */
    HOST_ENTRY_DELETED = 1,     /* fields null: deleted from the stream while pending */
    HOST_ENTRY_NO_DOCUMENT = 2, /* no "doc" field holding text */
    HOST_ENTRY_DOCUMENT = 3
};
/* What one entry [id, [field, value, ...]] of a stream reply holds: a HostStreamEntryKind;
 * *id from DELETED on, *document (the first "doc" field's value, whole) for DOCUMENT; both
 * empty otherwise. */
int hostStreamEntry(const redisReply *entry, std::string *id, std::string *document);

/* ---- resumable input ---- */

struct HostInputProgress {
    std::string path;
    uint64_t device = 0, inode = 0;
    int64_t size = 0;
    int64_t readOffset = 0; // end of what has been handed out
    long readLine = 0;
    std::map<int64_t, long> inFlight; // start offset of an unfinished line -> lines before it
    std::set<int64_t> finishedAhead;  // finished lines beyond the first unfinished one
    std::set<int64_t> doneBefore;     // lines an earlier run finished beyond its mark
};

struct HostState {
    std::string path; // "" when the input is not resumable
    bool restart = false;
    int intervalMs = 0;
    std::mutex lock;
    std::vector<HostInputProgress> inputs;
    std::vector<std::string> kept; // entries of files this run does not read, as JSON
    bool dirty = false;
    int64_t lastWriteMs = 0;
};

/* Reads the state file (a missing one is an empty state); false with *error. */
bool hostStateLoad(HostState *state, const std::string &path, std::string *error);
/* Takes the entries of a state file's text into state->kept; false with *error (what is
 * wrong with the text) and the state as it was when the text is no state file or one of its
 * entries is malformed. */
bool hostStateRead(HostState *state, const std::string &text, std::string *error);
/* One entry of a state file's text into *input; false (input as it was) when malformed. */
bool hostStateEntry(const std::string &text, HostInputProgress *input);
/* The state file's text: the progress of the open inputs, then the kept entries. The caller
 * holds state.lock or owns the state alone. */
std::string hostStateText(const HostState &state);
/* Registers an open input; *offset and *line tell where its first unfinished line starts.
 * false with *error when the file changed under its state and no restart was asked for. */
bool hostStateOpen(HostState *state, const std::string &path, int fd, int64_t *offset, long *line,
                   int *index, std::string *error);
/* Notes lines [start, end) handed out; pending keeps start unfinished until hostStateDone.
 * atEnd: what the end of the input left over (no document). */
void hostStateHandOut(HostState *state, int index, int64_t start, long lineBefore, int64_t end,
                      long lineAfter, bool pending, bool atEnd = false);
/* The line starting at start is finished. */
void hostStateDone(HostState *state, int index, int64_t start);
/* True when an earlier run finished the line starting at start (beyond its mark). */
bool hostStateFinishedBefore(HostState *state, int index, int64_t start);
/* Writes the state aside and swaps it with the last one (FILE.tmp, kept for the next write),
 * at most once an interval unless force: the run's last write, which removes FILE.tmp; false
 * when it cannot be written. */
bool hostStateSave(HostState *state, bool force);

/* ---- the embedded HTTP server ---- */

struct mg_context;
struct HostHttpLimits {
    int workers;
    int requestTimeoutMs; // also the keep-alive time-out
    int queuedConnections;
};
/* Starts civetweb (its library already initialised) on address with the limits and no
 * document root; the server with *port the port it got, or null when it cannot listen. */
mg_context *hostHttpStart(const std::string &address, const HostHttpLimits &limits, int *port);

/* ---- metrics ---- */

struct HostMetrics {
    mg_context *server = nullptr;
    bool libraryStarted = false;
};

/* Serves the pool's figures in the Prometheus text format at http://address/metrics (logs
 * the address and port); false with *error when it cannot listen there. */
bool hostMetricsStart(HostMetrics *metrics, const std::string &address, HostPool *pool,
                      std::string *error);
/* At the end of a run: writes the figures to --metrics-file (when given; false with *error
 * when it cannot), then after a run over files keeps serving --metrics-linger seconds or
 * until a stop signal. */
bool hostMetricsFinish(HostMetrics *metrics, HostPool *pool, const HostOptions &options,
                       std::string *error);
/* Stops serving; safe when never started. */
void hostMetricsStop(HostMetrics *metrics);

/* ---- mail that arrives (all through the module's commands, the first worker's tasks) ---- */

/* --unsubscribe-listen: serves one-click unsubscribes at address until a stop signal; the
 * exit code (2 when it cannot listen there). */
int hostServeUnsubscribes(HostPool *pool, const std::string &address);
/* --read-bounces: each returned mail of maildir/new read by the tasks, moved to cur/ once
 * read; the exit code (0, 1 when some could not be read or recorded, 2 without new/). */
int hostReadBounces(HostPool *pool, const std::string &maildir);
/* --list-suppressed: the list on standard output, one entry a line; the exit code. */
int hostListSuppressed(HostPool *pool);
/* --unsuppress: address taken off every task's list; the exit code. */
int hostUnsuppress(HostPool *pool, const std::string &address);
/* The token of an unsubscribe request: the token= parameter of the query, else the last
 * segment of the path; "" when neither holds a token's characters only. */
std::string hostUnsubscribeToken(const char *path, const char *query);
/* 1 when a form body (application/x-www-form-urlencoded) holds List-Unsubscribe=One-Click,
 * 0 when it does not, -1 when it is no form body. */
int hostOneClickBody(const char *body, size_t length);

/* ---- the run ---- */

struct RunTotals {
    long documents = 0; // document lists processed
    long skippedLines = 0;
    bool inputFailed = false;
    bool fatal = false; // the input refused the run for good (credentials): exit 2
};

/* Feeds every document list of the inputs to the workers. */
void hostRun(HostPool *pool, HostState *state, const HostOptions &options, RunTotals *totals);
/* Feeds the entries of the stream to the workers until a stop signal; serve is called
 * between entries and while waiting, and ends the run by returning false. */
void hostRunStream(HostPool *pool, const StreamSource &source, RunTotals *totals,
                   const std::function<bool()> &serve);
/* The run over the stream of --source, with the statistics signal served. */
void hostRunFromStream(HostPool *pool, const HostOptions &options, RunTotals *totals);
// What a run achieved, as its summary judged it.
enum RunOutcome {
    RUN_DONE = 0,      // every query answered, every mail tried accepted
    RUN_PARTLY_UNDONE, // some queries failed or some mails were not delivered
    RUN_NOTHING_DONE,  // every query failed, or no mail was accepted and some failed for good
};
/* Logs the run's summary at level 1 (documents, matches, query failures, skipped lines and,
 * when the module reports them, the delivery figures), saying so plainly when every query
 * failed or no mail was accepted. The RunOutcome. */
int hostSummarise(const std::vector<TaskFigures> &tasks, const RunTotals &totals);

/* --check: every distinct search server and relay of the first worker's tasks checked once
 * through the module's check command (the search server asked for one harmless action, the
 * relay greeted), all at the same time; the table printed on standard output, one row per
 * task; the exit code (0, or 4 when a server did not answer). */
int hostCheckServers(HostPool *pool);
/* Every ten seconds (*lastFlush: the last time, clock ms), asks every task of every worker to
 * send the due mails of its own spool; only while no worker is busy, so that no task is ever
 * entered by two threads at once. */
void hostFlushWhenIdle(HostPool *pool, int64_t *lastFlush);
/* After a document came back undone (its mails neither delivered nor spooled), holds new
 * documents back until every task's spool takes mail again, asking every few seconds while
 * the workers are idle; one line when it starts holding, one when it lets go. Calls waiting
 * as hostPoolSubmit does; false when waiting asked to stop first. */
bool hostWaitSpoolWritable(HostPool *pool, const std::function<bool()> &waiting);
/* Every task of every worker sends its due digests (the workers must be idle); the number of
 * digests that could not be handed over. */
long hostSendDue(HostPool *pool);
/* --send-due: sends the due digests, reports the statistics; exit 0 when nothing due is
 * left, 4 when some could not be handed over. */
int hostSendDueNow(HostPool *pool, const std::string &statsJson);
/* --flush-spool: the first worker's tasks send every mail of the spool dir, due or not; logs
 * how many remain and reports the statistics. The exit code: 0, 4 when mails remain, 1 when
 * the module could not count them. */
int hostFlushSpoolFolder(HostPool *pool, const std::string &dir, const std::string &statsJson);

/* Logs each task's statistics; writes them as JSON to path when it is not empty (false when
 * that fails). */
bool hostReportStatistics(const std::vector<TaskFigures> &tasks, const RunTotals &totals,
                          const std::string &jsonPath);
/* Set by SIGUSR1; the run reports the statistics and clears it. */
extern volatile sig_atomic_t g_hostStatisticsWanted;
/* Set by the first SIGINT or SIGTERM: the run stops after the documents in hand. */
extern volatile sig_atomic_t g_hostStopWanted;

#endif
