/* audit.cpp - the configuration mistakes that let a run go on but make it miss: keys no task
 * reads, a NextTask that names no created task, a spool or preview folder that cannot be
 * written, and FIELDS items that no document of a sample carries (--check and --strict refuse
 * them, each logged at level 1 with what to change); and the host's paths, logged whole. */
#include "alerthost.h"
#include "config/config.h"
#include "support/strops.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

constexpr const char *kContentField = "ZNECONTENT";

void logProblem(void *count, int, const char *line)
{
    ++*static_cast<int *>(count);
    hostLogLine(HOST_LEVEL_ERROR, "alerthost", line);
}

std::vector<std::string> readItems(ConfigFile *config, const std::string &section, const char *key)
{
    int count = 0;
    char **items = nullptr;
    configList(config, section.c_str(), key, &count, &items);
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        std::string item = hostTrimmed(items[i]);
        if (!item.empty()) names.push_back(item);
    }
    strArrayFree(&count, &items);
    return names;
}

// Keys of the task sections, of [Default] and of [Pipeline] that nothing reads; the module's
// keys command names the keys a task reads (four texts a key, its name first).
void auditKeys(ConfigFile *config, const PipelineSettings &settings, HostModule *module,
               int *problems)
{
    ModuleCommandResult keys{};
    if (hostModuleCommand(module, nullptr, MODULE_COMMAND_KEYS, "", &keys) == 0) {
        std::vector<const char *> names;
        for (int i = 0; i + 3 < keys.textCount; i += 4)
            names.push_back(keys.texts[i]);
        const int count = static_cast<int>(names.size());
        for (const std::string &task : settings.tasks)
            configCheckSectionKeys(config, task.c_str(), names.data(), count, logProblem, problems);
        configCheckSectionKeys(config, "Default", names.data(), count, logProblem, problems);
    }
    hostCommandResultFree(&keys);
    *problems += hostCheckPipelineKeys(config, HOST_LEVEL_ERROR);
}

// A NextTask that names no task of Tasks: its documents silently end there.
void auditNextTasks(ConfigFile *config, const PipelineSettings &settings, int *problems)
{
    std::vector<const char *> names;
    for (const std::string &task : settings.tasks)
        names.push_back(task.c_str());
    for (const std::string &task : settings.tasks) {
        std::string next = hostReadValue(config, task.c_str(), "NextTask");
        if (next.empty() || hostFindName(next, settings.tasks)) continue;
        std::string line = "task " + task + ": NextTask=" + next + " names no task of Tasks";
        const char *near =
            configClosestName(next.c_str(), names.data(), static_cast<int>(names.size()));
        line += near ? std::string("; did you mean ") + near + "?"
                     : "; add it to Tasks or remove NextTask";
        logProblem(problems, 0, line.c_str());
    }
}

// Why a folder the module writes into cannot be used, or "" when it can (a missing one is
// made, so its nearest existing parent must take it).
std::string folderProblem(const std::string &path)
{
    std::string existing = path;
    struct stat info;
    while (stat(existing.c_str(), &info) != 0) {
        // a missing folder, or one below a file: the parent that exists says which
        if (errno != ENOENT && errno != ENOTDIR) return strerror(errno);
        size_t slash = existing.find_last_of('/');
        if (slash == std::string::npos)
            existing = ".";
        else
            existing = slash == 0 ? "/" : existing.substr(0, slash);
    }
    if (!S_ISDIR(info.st_mode))
        return existing == path ? "not a folder" : existing + " is not a folder";
    if (access(existing.c_str(), W_OK | X_OK) != 0)
        return existing == path ? "not writable" : existing + " is not writable";
    return "";
}

void auditFolders(ConfigFile *config, const PipelineSettings &settings, int *problems)
{
    for (const std::string &task : settings.tasks) {
        for (const char *key : {"SPOOLDIRECTORY", "PREVIEWDIRECTORY"}) {
            std::string folder = hostReadValue(config, task.c_str(), key);
            if (folder.empty()) continue;
            std::string why = folderProblem(folder);
            if (why.empty()) continue;
            std::string line = "task " + task + ": " + key + " " + hostAbsolutePath(folder) +
                               " cannot be used: " + why;
            logProblem(problems, 0, line.c_str());
        }
    }
}

// Every field name the sample's documents carry (title, reference and content included).
bool sampleCarries(const std::vector<DocumentList> &sample, const std::string &field)
{
    for (const DocumentList &list : sample)
        for (const auto &document : list.documents)
            if (hostFieldValues(&document->record, field.c_str())) return true;
    return false;
}

bool readSample(const std::string &path, std::vector<DocumentList> *sample, int *problems)
{
    DocumentReader reader;
    reader.name = path;
    reader.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (reader.fd < 0) {
        std::string line =
            "--sample " + hostAbsolutePath(path) + " cannot be read: " + strerror(errno);
        logProblem(problems, 0, line.c_str());
        return false;
    }
    for (;;) {
        DocumentList list;
        int got = hostReadDocuments(&reader, &list);
        if (got == 0) break;
        if (got > 0) sample->push_back(std::move(list));
    }
    close(reader.fd);
    return true;
}

void auditFields(ConfigFile *config, const PipelineSettings &settings, const std::string &path,
                 int *problems)
{
    std::vector<DocumentList> sample;
    if (path.empty() || !readSample(path, &sample, problems)) return;
    for (const std::string &task : settings.tasks) {
        for (const std::string &field : readItems(config, task, "FIELDS")) {
            if (strcasecmp(field.c_str(), kContentField) == 0 || sampleCarries(sample, field))
                continue;
            std::string line = "task " + task + ": FIELDS item " + field +
                               " is in no document of " + path +
                               "; its queries carry no text from it";
            logProblem(problems, 0, line.c_str());
        }
    }
}

} // namespace

bool hostFindName(const std::string &name, const std::vector<std::string> &names)
{
    for (const std::string &known : names)
        if (strcasecmp(known.c_str(), name.c_str()) == 0) return true;
    return false;
}

std::string hostAbsolutePath(const std::string &path)
{
    if (path.empty() || path[0] == '/') return path;
    char *here = getcwd(nullptr, 0);
    std::string absolute = std::string(here ? here : ".") + "/" + path;
    free(here);
    return absolute;
}

void hostLogPaths(const HostOptions &options, const PipelineSettings &settings)
{
    std::string line =
        "configuration " + hostAbsolutePath(options.configFile) + ", module " +
        hostAbsolutePath(settings.module) + ", log " +
        (settings.logFile.empty() ? "standard error" : hostAbsolutePath(settings.logFile));
    const std::pair<const char *, std::string> optional[] = {
        {"library log", settings.libraryLog}, {"state", options.stateFile},
        {"statistics", options.statsJson},    {"metrics file", options.metricsFile},
        {"preview", options.preview},         {"sample", options.sample},
    };
    for (const auto &path : optional)
        if (!path.second.empty())
            line += std::string(", ") + path.first + " " + hostAbsolutePath(path.second);
    hostLogLine(HOST_LEVEL_INFO, "alerthost", line.c_str());
}

int hostAuditConfiguration(ConfigFile *config, const PipelineSettings &settings,
                           const std::string &sample, HostModule *module)
{
    int problems = 0;
    auditKeys(config, settings, module, &problems);
    auditNextTasks(config, settings, &problems);
    auditFolders(config, settings, &problems);
    auditFields(config, settings, sample, &problems);
    return problems;
}
