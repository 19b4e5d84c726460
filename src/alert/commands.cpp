/* commands.cpp - the module's commands, what a host asks besides documents: the key table for
 * its help, the check of a task's servers, a task's spool flushed or counted, its due digests
 * sent, and mail that arrives (unsubscribes, bounces, the suppression list). One table
 * names each command and whether it concerns a task. */
#include "alert/call.h"
#include "alert/task_keys.h"
#include "support/nothrow.h"
#include "support/strops.h"

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace
{

// Runs a host's named commands from one table. alertCommand finds the entry whose name matches
// exactly and checks that the task and argument its Needs asks for are present. It then clears the
// result and runs the handler under noThrow, so an exception becomes HOST_OUT_OF_MEMORY. Any code
// other than HOST_OK frees and clears what the handler stored, so callers see numbers or texts
// only on success. Handlers report through number, through texts copied by alertCommandTexts, or
// both.
enum Needs { NEEDS_NOTHING, NEEDS_TASK, NEEDS_TASK_OR_ARGUMENT, NEEDS_TASK_AND_ARGUMENT };

/* The type column of the key help: numbers with their range, choices with their words. */
std::string typeText(const AlertKey &key)
{
    // A number key with minimum 1 and maximum 10 shows as "number (1 to 10)".
    if (key.type == ALERT_KEY_NUMBER)
        return "number (" + std::to_string(key.minimum) + " to " + std::to_string(key.maximum) +
               ")";
    if (key.type == ALERT_KEY_CHOICE) return key.range;
    return alertKeyTypeName(&key);
}

int keys(AlertTask *, const char *, ModuleCommandResult *result)
{
    int count = 0;
    const AlertKey *table = alertTaskKeys(&count);
    std::vector<std::string> cells;
    for (int i = 0; i < count; i++) {
        const AlertKey &key = table[i];
        cells.push_back(key.name);
        cells.push_back(typeText(key));
        // A required key shows "required" even when it has a default; otherwise it shows its
        // default, or "none".
        cells.push_back(key.required ? "required" : key.defaultValue ? key.defaultValue : "none");
        cells.push_back(key.help);
    }
    // The pointers are taken only once cells is complete, because a later push_back could move the
    // strings they point into.
    std::vector<const char *> texts;
    for (const std::string &cell : cells)
        texts.push_back(cell.c_str());
    // number counts keys, while texts holds four cells per key: five keys give twenty texts.
    result->number = count;
    return alertCommandTexts(result, texts.data(), (int)texts.size());
}

int check(AlertTask *task, const char *part, ModuleCommandResult *result)
{
    return alertCheckServers(task, part, result);
}

int flushDue(AlertTask *task, const char *, ModuleCommandResult *)
{
    alertSpoolPass(task, nullptr, 0, 0);
    return HOST_OK;
}

int flushAll(AlertTask *task, const char *dir, ModuleCommandResult *)
{
    alertSpoolPass(task, dir, 1, 0);
    return HOST_OK;
}

int pending(AlertTask *task, const char *dir, ModuleCommandResult *result)
{
    // A non-empty argument names the spool directory to count; otherwise the task's own is used,
    // which dispatch only allows when a task was given.
    result->number = spoolPending(dir != nullptr && *dir != '\0' ? dir : task->spoolDirectory);
    return HOST_OK;
}

int writable(AlertTask *task, const char *, ModuleCommandResult *result)
{
    std::string why;
    // Zero means not writable, and only then is the reason returned, as a single text.
    result->number = alertSpoolWritable(task, &why);
    if (result->number != 0) return HOST_OK;
    const char *texts[] = {why.c_str()};
    return alertCommandTexts(result, texts, 1);
}

int figures(AlertTask *, const char *, ModuleCommandResult *result)
{
    return alertFigureKinds(result);
}

int sendDue(AlertTask *task, const char *, ModuleCommandResult *result)
{
    // alertSendDue returns how many due recipients' digests were not handed over, or 1 when the
    // ledger cannot say what is due.
    result->number = alertSendDue(task, alertWallClock());
    return HOST_OK;
}

struct Command {
    const char *name;
    Needs needs;
    int (*run)(AlertTask *task, const char *argument, ModuleCommandResult *result);
};

constexpr Command kCommands[] = {
    {MODULE_COMMAND_KEYS, NEEDS_NOTHING, keys},
    {MODULE_COMMAND_FIGURES, NEEDS_NOTHING, figures},
    {MODULE_COMMAND_CHECK, NEEDS_TASK, check},
    {MODULE_COMMAND_SPOOL_FLUSH_DUE, NEEDS_TASK, flushDue},
    {MODULE_COMMAND_SPOOL_FLUSH, NEEDS_TASK, flushAll},
    {MODULE_COMMAND_SPOOL_PENDING, NEEDS_TASK_OR_ARGUMENT, pending},
    {MODULE_COMMAND_SPOOL_WRITABLE, NEEDS_TASK, writable},
    {MODULE_COMMAND_SEND_DUE, NEEDS_TASK, sendDue},
    {MODULE_COMMAND_UNSUBSCRIBE, NEEDS_TASK_AND_ARGUMENT, alertUnsubscribeCommand},
    {MODULE_COMMAND_BOUNCE, NEEDS_TASK_AND_ARGUMENT, alertBounceCommand},
    {MODULE_COMMAND_SUPPRESSED, NEEDS_TASK, alertListSuppressedCommand},
    {MODULE_COMMAND_UNSUPPRESS, NEEDS_TASK_AND_ARGUMENT, alertUnsuppressCommand},
};

// A null argument and an empty one count alike as not given.
bool given(const char *text)
{
    return text != nullptr && *text != '\0';
}

} // namespace

extern "C" {

int alertCommand(void *context, void *taskPointer, const char *name, const char *argument,
                 ModuleCommandResult *result)
{
    AlertTask *task = static_cast<AlertTask *>(taskPointer);
    if (name == nullptr || result == nullptr) return HOST_MISSING_ARGUMENT;
    for (const Command &command : kCommands) {
        if (strcmp(command.name, name) != 0) continue;
        // A task without a context counts as no task at all.
        bool hasTask = context != nullptr && task != nullptr;
        bool needsTask = command.needs == NEEDS_TASK || command.needs == NEEDS_TASK_AND_ARGUMENT;
        // For example, an unsubscribe with a task but an empty argument stops here, before its
        // handler runs.
        if ((needsTask && !hasTask) ||
            (command.needs == NEEDS_TASK_AND_ARGUMENT && !given(argument)) ||
            (command.needs == NEEDS_TASK_OR_ARGUMENT && !hasTask && !given(argument)))
            return HOST_MISSING_ARGUMENT;
        *result = ModuleCommandResult{};
        int code =
            noThrow<int>(HOST_OUT_OF_MEMORY, [&] { return command.run(task, argument, result); });
        // This drops anything a failing handler had stored, such as texts filled before a later
        // step failed.
        if (code != HOST_OK) {
            hostCommandResultFree(result);
            *result = ModuleCommandResult{};
        }
        return code;
    }
    return HOST_UNKNOWN_COMMAND;
}

} // extern "C"

int alertCommandTexts(ModuleCommandResult *result, const char *const *texts, int count)
{
    // At least one slot is allocated, so a zero count still yields a non-null array instead of
    // looking like an allocation failure.
    result->texts = static_cast<char **>(calloc(count > 0 ? (size_t)count : 1, sizeof(char *)));
    if (result->texts == nullptr) return HOST_OUT_OF_MEMORY;
    for (int i = 0; i < count; i++) {
        result->texts[i] = strDup(texts[i]);
        // textCount grows before the null check, so the free on failure covers every copy made so
        // far.
        result->textCount = i + 1;
        if (result->texts[i] == nullptr) {
            hostCommandResultFree(result);
            return HOST_OUT_OF_MEMORY;
        }
    }
    return HOST_OK;
}
