/* keys.cpp - what the host knows about configuration keys: the alert task keys printed from
 * the module's key table (--help-keys), and the check of its own [Pipeline] section for keys
 * it does not read. */
#include "alert/task_keys.h"
#include "alerthost.h"

#include <cstdio>
#include <string>

namespace
{

constexpr const char *kPipelineKeys[] = {"Module",  "Tasks",   "FirstTask",
                                         "LogLevel", "LogFile", "LibraryLog"};

// context: the level to log at, null for the report's own
void logReport(void *context, int level, const char *line)
{
    hostLogLine(context ? *static_cast<int *>(context) : level, "alerthost", line);
}

} // namespace

std::string hostKeyType(const AlertKey &key)
{
    if (key.type == ALERT_KEY_NUMBER)
        return "number (" + std::to_string(key.minimum) + " to " + std::to_string(key.maximum) +
               ")";
    if (key.type == ALERT_KEY_CHOICE) return key.range;
    return alertKeyTypeName(&key);
}

std::string hostKeyDefault(const AlertKey &key)
{
    if (key.required) return "required";
    return key.defaultValue ? key.defaultValue : "none";
}

std::string hostKeyLine(const AlertKey &key)
{
    char line[1024];
    snprintf(line, sizeof line, "%-24s %-24s %-10s %s", key.name, hostKeyType(key).c_str(),
             hostKeyDefault(key).c_str(), key.help);
    return line;
}

void hostPrintTaskKeys(FILE *out)
{
    fputs("Keys of an alert task's section, in reading order. A key missing from the section\n"
          "is taken from [Default]; letter case does not matter. Numbers outside their range,\n"
          "keys no task reads and a missing required key are reported when the task is made.\n\n",
          out);
    char head[256];
    snprintf(head, sizeof head, "%-24s %-24s %-10s %s\n", "KEY", "TYPE", "DEFAULT", "MEANING");
    fputs(head, out);
    int count = 0;
    const AlertKey *keys = alertTaskKeys(&count);
    for (int i = 0; i < count; i++)
        fprintf(out, "%s\n", hostKeyLine(keys[i]).c_str());
}

int hostCheckPipelineKeys(ConfigFile *config, int level)
{
    return alertCheckSectionKeys(config, "Pipeline", kPipelineKeys,
                                 static_cast<int>(sizeof kPipelineKeys / sizeof *kPipelineKeys),
                                 logReport, level > 0 ? &level : nullptr);
}
