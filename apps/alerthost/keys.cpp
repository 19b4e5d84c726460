/* keys.cpp - what the host knows about configuration keys: the alert task keys printed from
 * the module's keys command (--help-keys), and the check of its own [Pipeline] section for
 * keys it does not read. */
#include "alerthost.h"
#include "config/config.h"

#include <cstdio>
#include <string>

namespace
{

constexpr const char *kPipelineKeys[] = {"Module",  "Tasks",   "FirstTask",
                                         "LogLevel", "LogFile", "LibraryLog"};

constexpr const char *kKeysIntroduction =
    "Keys of an alert task's section, in reading order. A key missing from the section\n"
    "is taken from [Default]; letter case does not matter. Numbers outside their range,\n"
    "keys no task reads and a missing required key are reported when the task is made.\n\n";

// context: the level to log at, null for the report's own
void logReport(void *context, int level, const char *line)
{
    hostLogLine(context ? *static_cast<int *>(context) : level, "alerthost", line);
}

void printRow(FILE *out, const char *key, const char *type, const char *value, const char *help)
{
    fprintf(out, "%-24s %-24s %-10s %s\n", key, type, value, help);
}

} // namespace

int hostPrintTaskKeys(const std::string &modulePath, FILE *out)
{
    HostModule module;
    std::vector<HostTask> none;
    std::string error;
    ModuleCommandResult keys{};
    int code = HOST_EXIT_USAGE;
    if (!hostModuleLoad(modulePath, &module, &error)) {
        fprintf(stderr, "alerthost: %s\n", error.c_str());
    } else if (hostModuleCommand(&module, nullptr, MODULE_COMMAND_KEYS, "", &keys) == 0) {
        fputs(kKeysIntroduction, out);
        printRow(out, "KEY", "TYPE", "DEFAULT", "MEANING");
        for (int i = 0; i + 3 < keys.textCount; i += 4)
            printRow(out, keys.texts[i], keys.texts[i + 1], keys.texts[i + 2], keys.texts[i + 3]);
        code = HOST_EXIT_OK;
    }
    hostCommandResultFree(&keys);
    hostModuleUnload(&module, &none);
    return code;
}

int hostCheckPipelineKeys(ConfigFile *config, int level)
{
    return configCheckSectionKeys(config, "Pipeline", kPipelineKeys,
                                  static_cast<int>(sizeof kPipelineKeys / sizeof *kPipelineKeys),
                                  logReport, level > 0 ? &level : nullptr);
}
