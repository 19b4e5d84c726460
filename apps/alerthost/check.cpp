/* check.cpp - alerthost --check: each created task's module check command (its search server
 * asked for one harmless action, its SMTP relay greeted) and the table of what answered. */
#include "alerthost.h"

#include <cstdio>
#include <string>

namespace
{

void printRow(const std::string &task, const char *server, const char *serverState,
              const char *relay, const char *relayState)
{
    printf("%-16s %-22s %-36s %-22s %s\n", task.c_str(), server, serverState, relay, relayState);
}

} // namespace

int hostCheckServers(HostModule *module, const std::vector<HostTask> &tasks)
{
    printRow("TASK", "SEARCH SERVER", "ANSWER", "SMTP RELAY", "ANSWER");
    bool all = true;
    for (const HostTask &task : tasks) {
        ModuleCommandResult row;
        if (hostModuleCommand(module, task.handle, MODULE_COMMAND_CHECK, "", &row) != 0 ||
            row.textCount != 4) {
            printRow(task.name, "?", "not checked", "?", "not checked");
            all = false;
        } else {
            printRow(task.name, row.texts[0], row.texts[1], row.texts[2], row.texts[3]);
            all = all && row.number == 1;
        }
        hostCommandResultFree(&row);
    }
    fflush(stdout);
    return all ? HOST_EXIT_OK : HOST_EXIT_UNDONE;
}
