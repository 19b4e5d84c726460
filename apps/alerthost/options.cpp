/* options.cpp - the host's command line and the [Pipeline] section of its configuration
 * file, with the help text that documents both and the document format. */
#include "alerthost.h"
#include "config/config.h"
#include "support/strings.h"

#include <cstdlib>
#include <cstring>
#include <getopt.h>

namespace
{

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
    "  LogLevel=N        keep log lines up to level N: 1 host errors, 2 information,\n"
    "                    3 ignored commands, 4 configuration errors, 5 every document\n"
    "                    (default 5)\n"
    "  LogFile=PATH      log lines go there instead of standard error\n"
    "  LibraryLog=PATH   where the library's diagnostic lines go (default: nowhere)\n"
    "\n"
    "Options:\n"
    "  --config FILE       the configuration file (required)\n"
    "  --module PATH       the alert module, instead of Module\n"
    "  --task NAME         where documents enter, instead of FirstTask\n"
    "  --log-level N       instead of LogLevel\n"
    "  --stats-json FILE   write the statistics as JSON at the end\n"
    "  --no-progress       no progress line, also on a terminal\n"
    "  --flush-spool DIR   process no documents: offer every mail of the spool DIR now,\n"
    "                      with the relay settings of the task it came from; exit 0 when\n"
    "                      nothing is left pending, 4 when mails remain\n"
    "  --help, --version\n"
    "\n"
    "Log lines read \"time level task: message\". Exit codes: 0 every document processed,\n"
    "1 runtime failure (an input or the statistics file cannot be read or written, or a\n"
    "stop signal), 2 usage or configuration error (including a module that cannot be loaded\n"
    "and a task that cannot be created; no document is processed then), 3 every readable\n"
    "document processed but malformed lines were skipped.\n";

int usageError(const std::string &message)
{
    fprintf(stderr, "alerthost: %s\nTry 'alerthost --help'.\n", message.c_str());
    return HOST_EXIT_USAGE;
}

enum {
    OPT_CONFIG = 256,
    OPT_MODULE,
    OPT_TASK,
    OPT_LOG_LEVEL,
    OPT_STATS,
    OPT_NO_PROGRESS,
    OPT_FLUSH_SPOOL,
    OPT_HELP,
    OPT_VERSION
};

constexpr option kOptions[] = {
    {"config", required_argument, nullptr, OPT_CONFIG},
    {"module", required_argument, nullptr, OPT_MODULE},
    {"task", required_argument, nullptr, OPT_TASK},
    {"log-level", required_argument, nullptr, OPT_LOG_LEVEL},
    {"stats-json", required_argument, nullptr, OPT_STATS},
    {"no-progress", no_argument, nullptr, OPT_NO_PROGRESS},
    {"flush-spool", required_argument, nullptr, OPT_FLUSH_SPOOL},
    {"help", no_argument, nullptr, OPT_HELP},
    {"version", no_argument, nullptr, OPT_VERSION},
    {nullptr, 0, nullptr, 0},
};

bool parseLevel(const char *text, int *level)
{
    char *end = nullptr;
    long value = strtol(text, &end, 10);
    if (!*text || *end != '\0' || value < 0 || value > 9) return false;
    *level = static_cast<int>(value);
    return true;
}

std::string trimmed(const char *text)
{
    std::string value = text ? text : "";
    size_t start = value.find_first_not_of(" \t");
    size_t end = value.find_last_not_of(" \t");
    return start == std::string::npos ? "" : value.substr(start, end - start + 1);
}

std::string readString(ConfigFile *config, const char *key)
{
    char *value = nullptr;
    configString(config, "Pipeline", key, &value, nullptr);
    std::string text = trimmed(value);
    free(value);
    return text;
}

} // namespace

int hostParseOptions(int argc, char **argv, HostOptions *options)
{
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
        case OPT_FLUSH_SPOOL:
            options->flushSpool = optarg;
            break;
        case OPT_HELP:
            fputs(kUsage, stdout);
            return 0;
        case OPT_VERSION:
            puts("alerthost 1.0");
            return 0;
        default:
            return usageError(std::string("unknown or incomplete option: ") +
                              (optind > 0 && optind <= argc ? argv[optind - 1] : "?"));
        }
    }
    for (int i = optind; i < argc; ++i)
        options->inputs.push_back(argv[i]);
    if (options->inputs.empty()) options->inputs.push_back("-");
    if (options->configFile.empty()) return usageError("--config is required");
    return -1;
}

bool hostReadPipeline(ConfigFile *config, const std::string &configPath, const HostOptions &options,
                      PipelineSettings *settings, std::string *error)
{
    settings->module = options.module.empty() ? readString(config, "Module") : options.module;
    if (settings->module.empty()) {
        *error = "no alert module: set Module in [Pipeline] or give --module";
        return false;
    }
    if (options.module.empty() && settings->module[0] != '/') {
        size_t slash = configPath.rfind('/');
        if (slash != std::string::npos)
            settings->module = configPath.substr(0, slash + 1) + settings->module;
    }
    if (settings->module.find('/') == std::string::npos)
        settings->module = "./" + settings->module; // never a search of the library path

    int count = 0;
    char **names = nullptr;
    configList(config, "Pipeline", "Tasks", &count, &names);
    for (int i = 0; i < count; ++i) {
        std::string name = trimmed(names[i]);
        if (!name.empty()) settings->tasks.push_back(name);
    }
    strArrayFree(&count, &names);
    if (settings->tasks.empty()) {
        *error = "no tasks: set Tasks in [Pipeline] to the task sections to create";
        return false;
    }
    for (const std::string &task : settings->tasks) {
        if (!configFindSection(config, task.c_str())) {
            *error = "task " + task + " has no section in " + configPath;
            return false;
        }
    }
    settings->firstTask =
        options.firstTask.empty() ? readString(config, "FirstTask") : options.firstTask;
    if (settings->firstTask.empty()) settings->firstTask = settings->tasks[0];
    bool known = false;
    for (const std::string &task : settings->tasks)
        known = known || strcasecmp(task.c_str(), settings->firstTask.c_str()) == 0;
    if (!known) {
        *error = "first task " + settings->firstTask + " is not one of Tasks";
        return false;
    }
    std::string level = readString(config, "LogLevel");
    if (options.logLevel >= 0)
        settings->logLevel = options.logLevel;
    else if (!level.empty() && !parseLevel(level.c_str(), &settings->logLevel)) {
        *error = "LogLevel must be a number from 0 to 9, not " + level;
        return false;
    }
    settings->logFile = readString(config, "LogFile");
    settings->libraryLog = readString(config, "LibraryLog");
    return true;
}
