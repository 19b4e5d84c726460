/* options.cpp - the host's command line and the [Pipeline] section of its configuration
 * file, with the help text that documents both and the document format. */
#include "alerthost.h"
#include "config/config.h"
#include "support/strops.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// This is the text --help prints. Each option it lists has an entry in kOptions and a case in
// hostParseOptions, scaleOption or streamOption, and a new option needs all three.
constexpr const char *kUsage =
    "usage: alerthost --config FILE [options] [DOCUMENTS...]\n"
    "\n"
    "Runs documents through the alert tasks of a configuration file: loads the alert\n"
    "module, creates the tasks, hands every document to the first task and then to the\n"
    "task each one names next, and reports each task's statistics at the end (and on\n"
    "SIGUSR1). DOCUMENTS are JSON Lines files, - for standard input (the default).\n"
    "\n"
    "Each line is a document or an array of documents (one document list):\n"
    "  {\"reference\": \"http://...\", \"title\": \"...\", \"content\": \"...\",\n"
    "   \"fields\": {\"NAME\": \"value\", \"OTHER\": [\"v1\", \"v2\"]}}\n"
    "Field names are matched without regard to letter case; title, reference and content\n"
    "also answer as fields when \"fields\" has no entry of that name. Empty lines are\n"
    "skipped quietly; a malformed line is reported with its file and line and skipped.\n"
    "\n"
    "[Pipeline] section of the configuration file:\n"
    "  Module=PATH       the alert module (relative to the configuration file's folder)\n"
    "  Tasks=A,B         the task sections to create, in order\n"
    "  FirstTask=A       where documents enter (default: the first of Tasks)\n"
    "  LogLevel=N        keep log lines up to level N (default 5): 0 none, 1 host errors\n"
    "                    and the run summary, 2 information, 3 ignored commands,\n"
    "                    4 configuration errors, warnings and the cause of each failed\n"
    "                    query, 5 a line for every document and mail; 6-9 as 5\n"
    "  LogFile=PATH      log lines go there instead of standard error\n"
    "  LibraryLog=PATH   where the library's diagnostic lines go (default: the log, at\n"
    "                    level 4)\n"
    "\n"
    "Options:\n"
    "  --config FILE       the configuration file (required)\n"
    "  --module PATH       the alert module, instead of Module\n"
    "  --task NAME         where documents enter, instead of FirstTask\n"
    "  --log-level N       instead of LogLevel\n"
    "  --stats-json FILE   write the statistics as JSON at the end\n"
    "  --no-progress       no progress line, also on a terminal\n"
    "  --preview DIR       every task writes its mails to DIR as NNNNNN.eml and sends\n"
    "                      nothing (PREVIEWDIRECTORY for every task; DIR is created)\n"
    "  --strict            exit 2 before the first document on a configuration mistake\n"
    "                      --check refuses; exit 4 when a query failed or a mail was not\n"
    "                      delivered\n"
    "  --check             create every task, ask each search server for one harmless\n"
    "                      action and greet each SMTP relay (no message), print a table;\n"
    "                      exit 0 when all answer, 2 configuration error or mistake (an\n"
    "                      unknown key, a NextTask naming no task, a spool or preview\n"
    "                      folder that cannot be written), 4 no answer\n"
    "  --sample FILE       with --check: FIELDS items no document of FILE carries are\n"
    "                      mistakes too\n"
    "  --help-keys         every key of an alert task: type, default, meaning (asks the\n"
    "                      module of --module, else the one beside this program)\n"
    "  --flush-spool DIR   process no documents: offer every mail of the spool DIR now,\n"
    "                      with the relay settings of the task it came from; exit 0 when\n"
    "                      nothing is left pending, 4 when mails remain\n"
    "  --send-due          process no documents: send every digest of held alerts that is\n"
    "                      due now (through the spool when the task has one); exit 0 when\n"
    "                      nothing due is left, 4 when some could not be handed over\n"
    "  --help, --version\n"
    "\n"
    "Mail that arrives (tasks with a ledger and UNSUBSCRIBESECRET):\n"
    "  --unsubscribe-listen ADDRESS:PORT\n"
    "                      process no documents: serve one-click unsubscribes (RFC 8058)\n"
    "                      at http://ADDRESS:PORT/ until SIGTERM or SIGINT: a POST whose\n"
    "                      body is List-Unsubscribe=One-Click, the token the last path\n"
    "                      segment or the token= parameter; port 0: a free one, logged\n"
    "  --read-bounces MAILDIR\n"
    "                      process no documents: read the returned mails of MAILDIR/new,\n"
    "                      suppress the addresses whose mail bounces, move each mail read\n"
    "                      to MAILDIR/cur; an unreadable one stays, with a line\n"
    "  --list-suppressed   process no documents: print the suppression list (address,\n"
    "                      task or *, unsubscribed or bounced, time, user or status)\n"
    "  --unsuppress ADDRESS\n"
    "                      process no documents: take ADDRESS off the suppression list\n"
    "\n"
    "Running at scale:\n"
    "  --workers N         documents processed at once, each by a worker with its own\n"
    "                      instance of every task (default 4, 1 to 256)\n"
    "  --state FILE        resumable input: after each document the offset of the first\n"
    "                      unfinished line of every input file is kept in FILE; a run\n"
    "                      given the same FILE continues after the last finished\n"
    "                      document. Standard input cannot be resumed.\n"
    "  --state-interval MS write FILE at most every MS milliseconds (default 0: after\n"
    "                      every document); it is always written at the end\n"
    "  --restart           process a file that changed under its state (shorter, or\n"
    "                      another file) from the top instead of refusing it\n"
    "  --source redis://[USER:PASSWORD@]HOST:PORT/STREAM\n"
    "                      documents from a Redis Stream instead of files: each entry's\n"
    "                      field doc holds one line of the document format; entries are\n"
    "                      acknowledged once their task chain returned; runs until\n"
    "                      SIGTERM or SIGINT (exit code 0)\n"
    "  --group NAME        the consumer group (default alerthost; created at the\n"
    "                      stream's first entry when missing)\n"
    "  --consumer NAME     this host's name in the group (default host name and pid)\n"
    "  --claim-idle MS     take over entries pending this long on another consumer\n"
    "                      (default 60000)\n"
    "  --max-deliveries N  an entry delivered more often goes to STREAM:dead (default 5)\n"
    "  --metrics ADDRESS:PORT\n"
    "                      serve the figures in the Prometheus text format at\n"
    "                      http://ADDRESS:PORT/metrics (port 0: a free one, logged),\n"
    "                      every series at 0 from the start\n"
    "  --metrics-linger SECONDS\n"
    "                      keep serving that long after a run over files ends\n"
    "  --metrics-file PATH write the final figures there in the same format (replaced)\n"
    "\n"
    "Log lines read \"time level task: message\". Exit codes: 0 every document processed,\n"
    "1 runtime failure (an input or the statistics file cannot be read or written, or a\n"
    "stop signal), 2 usage or configuration error (including a module that cannot be loaded\n"
    "and a task that cannot be created; no document is processed then), 3 every readable\n"
    "document processed but malformed lines were skipped, 4 every query failed, or no mail\n"
    "was accepted and some were refused for good (with --strict: a query failed or a mail\n"
    "was not delivered).\n";

// Prints to standard error and returns HOST_EXIT_USAGE, so every parser can return this result
// directly. A positive result from any of them is an exit code.
int usageError(const std::string &message)
{
    fprintf(stderr, "alerthost: %s\nTry 'alerthost --help'.\n", message.c_str());
    return HOST_EXIT_USAGE;
}

// Numbering starts at 256 so that no long option collides with a character getopt_long could
// return for a short option, or with the '?' it returns for an unknown one.
enum {
    OPT_CONFIG = 256,
    OPT_MODULE,
    OPT_TASK,
    OPT_LOG_LEVEL,
    OPT_STATS,
    OPT_NO_PROGRESS,
    OPT_PREVIEW,
    OPT_STRICT,
    OPT_CHECK,
    OPT_HELP_KEYS,
    OPT_FLUSH_SPOOL,
    OPT_SEND_DUE,
    OPT_HELP,
    OPT_VERSION,
    OPT_WORKERS,
    OPT_STATE,
    OPT_STATE_INTERVAL,
    OPT_RESTART,
    OPT_SOURCE,
    OPT_GROUP,
    OPT_CONSUMER,
    OPT_CLAIM_IDLE,
    OPT_MAX_DELIVERIES,
    OPT_METRICS,
    OPT_METRICS_LINGER,
    OPT_METRICS_FILE,
    OPT_SAMPLE,
    OPT_UNSUBSCRIBE_LISTEN,
    OPT_READ_BOUNCES,
    OPT_LIST_SUPPRESSED,
    OPT_UNSUPPRESS,
};

// With a null flag pointer getopt_long returns the val field, one of the values above. The
// all-null entry ends the array.
constexpr option kOptions[] = {
    {"config", required_argument, nullptr, OPT_CONFIG},
    {"module", required_argument, nullptr, OPT_MODULE},
    {"task", required_argument, nullptr, OPT_TASK},
    {"log-level", required_argument, nullptr, OPT_LOG_LEVEL},
    {"stats-json", required_argument, nullptr, OPT_STATS},
    {"no-progress", no_argument, nullptr, OPT_NO_PROGRESS},
    {"preview", required_argument, nullptr, OPT_PREVIEW},
    {"strict", no_argument, nullptr, OPT_STRICT},
    {"check", no_argument, nullptr, OPT_CHECK},
    {"help-keys", no_argument, nullptr, OPT_HELP_KEYS},
    {"flush-spool", required_argument, nullptr, OPT_FLUSH_SPOOL},
    {"send-due", no_argument, nullptr, OPT_SEND_DUE},
    {"help", no_argument, nullptr, OPT_HELP},
    {"version", no_argument, nullptr, OPT_VERSION},
    {"workers", required_argument, nullptr, OPT_WORKERS},
    {"state", required_argument, nullptr, OPT_STATE},
    {"state-interval", required_argument, nullptr, OPT_STATE_INTERVAL},
    {"restart", no_argument, nullptr, OPT_RESTART},
    {"source", required_argument, nullptr, OPT_SOURCE},
    {"group", required_argument, nullptr, OPT_GROUP},
    {"consumer", required_argument, nullptr, OPT_CONSUMER},
    {"claim-idle", required_argument, nullptr, OPT_CLAIM_IDLE},
    {"max-deliveries", required_argument, nullptr, OPT_MAX_DELIVERIES},
    {"metrics", required_argument, nullptr, OPT_METRICS},
    {"metrics-linger", required_argument, nullptr, OPT_METRICS_LINGER},
    {"metrics-file", required_argument, nullptr, OPT_METRICS_FILE},
    {"sample", required_argument, nullptr, OPT_SAMPLE},
    {"unsubscribe-listen", required_argument, nullptr, OPT_UNSUBSCRIBE_LISTEN},
    {"read-bounces", required_argument, nullptr, OPT_READ_BOUNCES},
    {"list-suppressed", no_argument, nullptr, OPT_LIST_SUPPRESSED},
    {"unsuppress", required_argument, nullptr, OPT_UNSUPPRESS},
    {nullptr, 0, nullptr, 0},
};

// Accepts exactly one number from 0 to 9 with nothing after it: "5" passes, while "", "5x" and
// "10" fail. A value too large for long is clamped by strtol, lands above 9 and fails as well.
bool parseLevel(const char *text, int *level)
{
    char *end = nullptr;
    long value = strtol(text, &end, 10);
    if (!*text || *end != '\0' || value < 0 || value > 9) return false;
    *level = static_cast<int>(value);
    return true;
}

// errno is cleared first, so an overflow, which strtol reports as ERANGE, fails even when the
// clamped value would fit the range. "300" with max 256 fails, and so does a trailing unit such as
// "100ms". strtol skips leading blanks, so " 5" passes.
bool parseNumber(const char *text, long min, long max, int *number)
{
    char *end = nullptr;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (!*text || *end != '\0' || errno != 0 || value < min || value > max) return false;
    *number = static_cast<int>(value);
    return true;
}

// redis://[USER:PASSWORD@]HOST:PORT/STREAM into source; the password is then blanked in
// the argument, so that the process list does not show it either.
bool parseSource(char *url, StreamSource *source)
{
    std::string text = url;
    const std::string scheme = "redis://";
    if (text.compare(0, scheme.size(), scheme) != 0) return false;
    size_t slash = text.find('/', scheme.size());
    // A missing or final slash leaves no stream name and fails. Everything after the first slash,
    // further slashes included, becomes the stream.
    if (slash == std::string::npos || slash + 1 >= text.size()) return false;
    std::string authority = text.substr(scheme.size(), slash - scheme.size());
    source->stream = text.substr(slash + 1);
    // The last @ ends the credentials and their first colon ends the user, so a password may hold
    // @ and colons while a user may hold neither.
    size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        std::string credentials = authority.substr(0, at);
        size_t colon = credentials.find(':');
        source->user = colon == std::string::npos ? "" : credentials.substr(0, colon);
        source->password =
            colon == std::string::npos ? credentials : credentials.substr(colon + 1);
        // The stars overwrite url, which is the caller's argument itself, from the password's
        // first character up to the @. This happens before the host and port are checked, so a
        // rejected URL is blanked too.
        size_t from = scheme.size() + (colon == std::string::npos ? 0 : colon + 1);
        for (size_t i = from; i < scheme.size() + at; ++i)
            url[i] = '*';
        authority = authority.substr(at + 1);
    }
    // The last colon splits host from port, so a host may itself contain colons. The port must be
    // a number from 1 to 65535.
    size_t colon = authority.rfind(':');
    if (colon == std::string::npos) return false;
    source->host = authority.substr(0, colon);
    int port = 0;
    if (source->host.empty() || !parseNumber(authority.c_str() + colon + 1, 1, 65535, &port))
        return false;
    source->port = port;
    return true;
}

std::string defaultConsumer()
{
    // The array starts zero-filled after "alerthost", and the last byte is never written by
    // gethostname, so a truncated host name still ends. With host web1 and pid 4242 the result is
    // "web1-4242".
    char name[256] = "alerthost";
    gethostname(name, sizeof name - 1);
    return std::string(name) + "-" + std::to_string(getpid());
}

// The stream options; -1 when c is not one of them, else as the parser.
int streamOption(int c, char *argument, HostOptions *options)
{
    // Returns 0 when the option is accepted, usageError's exit code when its value is bad, and -1
    // for an option not handled here. --source marks the run as fed by a stream before the URL is
    // checked. --claim-idle takes 1 ms up to one day; --max-deliveries takes 1 to 1000000.
    StreamSource &source = options->stream;
    switch (c) {
    case OPT_SOURCE:
        options->fromStream = true;
        // The text is not repeated: it may hold a password.
        if (!parseSource(argument, &source))
            return usageError("bad --source: expected redis://[USER:PASSWORD@]HOST:PORT/STREAM");
        return 0;
    case OPT_GROUP:
        source.group = argument;
        return source.group.empty() ? usageError("--group needs a name") : 0;
    case OPT_CONSUMER:
        source.consumer = argument;
        return source.consumer.empty() ? usageError("--consumer needs a name") : 0;
    case OPT_CLAIM_IDLE:
        if (!parseNumber(argument, 1, 86400000, &source.claimIdleMs))
            return usageError(std::string("bad --claim-idle: ") + argument);
        return 0;
    case OPT_MAX_DELIVERIES:
        if (!parseNumber(argument, 1, 1000000, &source.maxDeliveries))
            return usageError(std::string("bad --max-deliveries: ") + argument);
        return 0;
    default:
        return -1;
    }
}

// The options for running at scale; -1 when c is not one of them, else as the parser.
int scaleOption(int c, char *argument, HostOptions *options)
{
    // Results are the same as streamOption's, and that function receives every option not handled
    // here, so its -1 reaches the parser as an unknown option. Ranges: workers 1 to 256, state
    // interval 0 to one hour in milliseconds, linger 0 to one day in seconds.
    switch (c) {
    case OPT_WORKERS:
        if (!parseNumber(argument, 1, 256, &options->workers))
            return usageError(std::string("bad --workers (1 to 256): ") + argument);
        return 0;
    case OPT_STATE:
        options->stateFile = argument;
        return 0;
    case OPT_STATE_INTERVAL:
        if (!parseNumber(argument, 0, 3600000, &options->stateIntervalMs))
            return usageError(std::string("bad --state-interval: ") + argument);
        return 0;
    case OPT_RESTART:
        options->restart = true;
        return 0;
    case OPT_METRICS:
        // Only a colon is required here; the address and port themselves are checked when the
        // metrics server starts.
        options->metrics = argument;
        if (options->metrics.find(':') == std::string::npos)
            return usageError(std::string("bad --metrics (ADDRESS:PORT): ") + argument);
        return 0;
    case OPT_METRICS_LINGER:
        if (!parseNumber(argument, 0, 86400, &options->metricsLingerSeconds))
            return usageError(std::string("bad --metrics-linger (0 to 86400 seconds): ") +
                              argument);
        return 0;
    case OPT_METRICS_FILE:
        options->metricsFile = argument;
        return 0;
    case OPT_SAMPLE:
        // Only stored here; hostParseOptions refuses it later unless --check is also given.
        options->sample = argument;
        return 0;
    default:
        return streamOption(c, argument, options);
    }
}

std::string readString(ConfigFile *config, const char *key)
{
    // An unset value, which configString leaves null, and an all-blank one both read as empty.
    return hostReadValue(config, "Pipeline", key);
}

/* A file that is read: as named from the working folder when something is there, else from
 * the configuration file's folder; made absolute. */
std::string readPath(const std::string &name, const std::string &configPath)
{
    // Example: with configuration /etc/a/host.conf and no mod.so in the working folder, mod.so
    // becomes /etc/a/mod.so. An absolute name, a name found in the working folder, or a
    // configuration path without a slash keeps the name as given before it is made absolute.
    std::string path = name;
    struct stat info;
    size_t slash = configPath.rfind('/');
    if (name[0] != '/' && stat(name.c_str(), &info) != 0 && slash != std::string::npos)
        path = configPath.substr(0, slash + 1) + name;
    return hostAbsolutePath(path);
}

std::vector<std::string> sectionNames(ConfigFile *config)
{
    // Prefers each section's name as written and falls back to name; meant offers these spellings
    // as suggestions.
    std::vector<std::string> names;
    for (ConfigSection *section = config->sections; section; section = section->next)
        names.push_back(section->nameWritten ? section->nameWritten : section->name);
    return names;
}

// "; did you mean NAME?" when one of names is near enough to be what was meant, else "".
std::string meant(const std::string &name, const std::vector<std::string> &names)
{
    // known borrows the strings of names, which outlive the call. configClosestName returns null
    // when nothing is near enough, and the suffix is then empty.
    std::vector<const char *> known;
    for (const std::string &known_name : names)
        known.push_back(known_name.c_str());
    const char *near =
        configClosestName(name.c_str(), known.data(), static_cast<int>(known.size()));
    return near ? std::string("; did you mean ") + near + "?" : "";
}

/* --preview: the folder exists (or is made) and every task writes its mails there. */
bool setPreview(ConfigFile *config, const std::vector<std::string> &tasks,
                const std::string &directory, std::string *error)
{
    // mkdir with EEXIST tolerated either creates the folder or accepts an existing one, and stat
    // then confirms it is a folder, so an existing plain file of that name fails.
    struct stat info;
    if ((mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) ||
        stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        *error = "--preview " + directory + " is no folder that can be used";
        return false;
    }
    // the file was loaded in place and is read-only until its texts are copies of their own
    if (configDetach(config) != 0) {
        *error = "out of memory";
        return false;
    }
    // PREVIEWDIRECTORY is set in the section of each listed task, and any nonzero result is
    // reported as out of memory.
    for (const std::string &task : tasks) {
        if (configOverride(config, task.c_str(), "PREVIEWDIRECTORY", directory.c_str()) != 0) {
            *error = "out of memory";
            return false;
        }
    }
    return true;
}

} // namespace

std::string hostTrimmed(const char *text)
{
    // Only spaces and tabs are trimmed. A null or all-blank text gives "", and "  a b\t" gives "a
    // b".
    std::string value = text ? text : "";
    size_t start = value.find_first_not_of(" \t");
    size_t end = value.find_last_not_of(" \t");
    return start == std::string::npos ? "" : value.substr(start, end - start + 1);
}

std::string hostReadValue(ConfigFile *config, const char *section, const char *key)
{
    // The value configString hands back is freed once the trimmed copy exists; a value left null
    // passes through as "".
    char *value = nullptr;
    configString(config, section, key, &value, nullptr);
    std::string text = hostTrimmed(value);
    free(value);
    return text;
}

int hostParseOptions(int argc, char **argv, HostOptions *options)
{
    // optind is reset so parsing starts at argv[1], and opterr is cleared so getopt_long prints
    // nothing itself. Unknown options and missing arguments then come back as '?' and end in the
    // default case. The empty short-option string means only long options exist. Returns -1 to go
    // on running, 0 after --help or --version, or an exit code.
    optind = 1;
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, "", kOptions, nullptr)) != -1) {
        switch (c) {
        case OPT_CONFIG:
            options->configFile = optarg;
            break;
        case OPT_MODULE:
            options->module = optarg;
            break;
        case OPT_TASK:
            options->firstTask = optarg;
            break;
        case OPT_LOG_LEVEL:
            if (!parseLevel(optarg, &options->logLevel))
                return usageError(std::string("bad --log-level: ") + optarg);
            break;
        case OPT_STATS:
            options->statsJson = optarg;
            break;
        case OPT_NO_PROGRESS:
            options->noProgress = true;
            break;
        case OPT_PREVIEW:
            options->preview = optarg;
            break;
        case OPT_STRICT:
            options->strict = true;
            break;
        case OPT_CHECK:
            options->check = true;
            break;
        case OPT_HELP_KEYS:
            options->helpKeys = true;
            break;
        case OPT_FLUSH_SPOOL:
            options->flushSpool = optarg;
            break;
        case OPT_SEND_DUE:
            options->sendDue = true;
            break;
        case OPT_UNSUBSCRIBE_LISTEN:
            options->unsubscribeListen = optarg;
            if (options->unsubscribeListen.find(':') == std::string::npos)
                return usageError(std::string("bad --unsubscribe-listen (ADDRESS:PORT): ") +
                                  optarg);
            break;
        case OPT_READ_BOUNCES:
            options->readBounces = optarg;
            break;
        case OPT_LIST_SUPPRESSED:
            options->listSuppressed = true;
            break;
        case OPT_UNSUPPRESS:
            options->unsuppress = optarg;
            if (options->unsuppress.empty()) return usageError("--unsuppress needs an address");
            break;
        case OPT_HELP:
            fputs(kUsage, stdout);
            return 0;
        case OPT_VERSION:
            puts("alerthost 1.0");
            return 0;
        default:
            // scaleOption answers with a positive exit code for a bad value, 0 when it took the
            // option, and -1 when neither it nor streamOption knows it. argv[optind - 1] is then
            // reported as the offending argument.
            int scale = scaleOption(c, optarg, options);
            if (scale > 0) return scale;
            if (scale == 0) break;
            return usageError(std::string("unknown or incomplete option: ") +
                              (optind > 0 && optind <= argc ? argv[optind - 1] : "?"));
        }
    }
    // --help-keys returns before the checks below, so it needs neither --config nor any inputs.
    if (options->helpKeys) return -1;
    for (int i = optind; i < argc; ++i)
        options->inputs.push_back(argv[i]);
    // Documents from a stream exclude both document files and a state file, because the stream
    // keeps its own place.
    if (options->fromStream && !options->inputs.empty())
        return usageError("documents come from --source; name no document files");
    if (options->fromStream && !options->stateFile.empty())
        return usageError("--state is for files; a stream keeps its place itself");
    // A consumer name is filled in from defaultConsumer whenever none was given, for file runs as
    // well.
    if (options->stream.consumer.empty()) options->stream.consumer = defaultConsumer();
    // With no files named and no stream, documents come from standard input, written as "-".
    if (options->inputs.empty() && !options->fromStream) options->inputs.push_back("-");
    if (options->configFile.empty()) return usageError("--config is required");
    if (!options->sample.empty() && !options->check)
        return usageError("--sample goes with --check");
    if (options->metricsLingerSeconds > 0 && options->metrics.empty())
        return usageError("--metrics-linger needs --metrics");
    // The booleans add as 0 or 1, so modes counts how many of the four exclusive modes were
    // requested.
    int modes = !options->unsubscribeListen.empty() + !options->readBounces.empty() +
                options->listSuppressed + !options->unsuppress.empty();
    if (modes > 1)
        return usageError("--unsubscribe-listen, --read-bounces, --list-suppressed and "
                          "--unsuppress go one at a time");
    // This runs after "-" was added by default, so --state with no input files is refused too.
    for (const std::string &input : options->inputs)
        if (!options->stateFile.empty() && input == "-")
            return usageError("--state cannot resume standard input; name the input files");
    return -1;
}

bool hostReadPipeline(ConfigFile *config, const std::string &configPath, const HostOptions &options,
                      PipelineSettings *settings, std::string *error)
{
    // --module wins over Module and is taken as given, while Module is resolved by readPath
    // against the working and configuration folders.
    settings->module = options.module.empty() ? readString(config, "Module") : options.module;
    if (settings->module.empty()) {
        *error = "no alert module: set Module in [Pipeline] or give --module";
        return false;
    }
    if (options.module.empty()) settings->module = readPath(settings->module, configPath);
    // dlopen searches the library path for a name without a slash, so a bare "alert.so" becomes
    // "./alert.so" and is looked for in the working folder only.
    if (settings->module.find('/') == std::string::npos)
        settings->module = "./" + settings->module; // never a search of the library path

    int count = 0;
    char **names = nullptr;
    // A list item that trims to empty is dropped, and strArrayFree then releases the list
    // configList returned.
    configList(config, "Pipeline", "Tasks", &count, &names);
    for (int i = 0; i < count; ++i) {
        std::string name = hostTrimmed(names[i]);
        if (!name.empty()) settings->tasks.push_back(name);
    }
    strArrayFree(&count, &names);
    if (settings->tasks.empty()) {
        *error = "no tasks: set Tasks in [Pipeline] to the task sections to create";
        return false;
    }
    // Every task needs a section of its own. For a misspelt name, the error suggests the nearest
    // section name of the file.
    for (const std::string &task : settings->tasks) {
        if (!configFindSection(config, task.c_str())) {
            *error = "task " + task + " has no section in " + configPath +
                     meant(task, sectionNames(config));
            return false;
        }
    }
    // The entry task comes from --task, else from FirstTask, else it is the first of Tasks. In
    // every case it must be one of Tasks.
    settings->firstTask =
        options.firstTask.empty() ? readString(config, "FirstTask") : options.firstTask;
    if (settings->firstTask.empty()) settings->firstTask = settings->tasks[0];
    if (!hostFindName(settings->firstTask, settings->tasks)) {
        *error = "first task " + settings->firstTask + " is not one of Tasks" +
                 meant(settings->firstTask, settings->tasks);
        return false;
    }
    std::string level = readString(config, "LogLevel");
    // A --log-level of 0 or more wins. Otherwise an empty LogLevel keeps the logLevel already in
    // settings, and a value outside 0 to 9 fails.
    if (options.logLevel >= 0)
        settings->logLevel = options.logLevel;
    else if (!level.empty() && !parseLevel(level.c_str(), &settings->logLevel)) {
        *error = "LogLevel must be a number from 0 to 9, not " + level;
        return false;
    }
    // Runs only after the tasks are read and checked, since every one of them gets the preview
    // folder.
    if (!options.preview.empty() && !setPreview(config, settings->tasks, options.preview, error))
        return false;
    // LogFile and LibraryLog are kept as written, without the folder resolution that Module gets.
    settings->logFile = readString(config, "LogFile");
    settings->libraryLog = readString(config, "LibraryLog");
    return true;
}
