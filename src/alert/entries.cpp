/* entries.cpp - the eight entries the host calls: info, initialise, release, create task,
 * get next task, process index command, statistics and destroy task. Nothing C++ throws
 * crosses them: it ends as out of memory, with a line, like a failed malloc. */
#include "alert/alert.h"
#include "alert/call.h"
#include "delivery/spool.h"
#include "query/query.h"
#include "config/config.h"
#include "support/clock.h"
#include "support/liblog.h"
#include "support/nothrow.h"
#include "support/strops.h"

#include <stdlib.h>
#include <string.h>

namespace {
constexpr const char *kInfoName = "Alert";
constexpr const char *kInfoDescription = "Quillon  Alert Module";
constexpr const char *kInfoVendor = "Quillon";

// Due spool mails go out at the start of a process call: a bounded number, at most once a
// second, so that a backlog never holds the documents up.
constexpr int kRetriesPerCall = 64;
constexpr long long kPassIntervalMs = 1000;

void retryDue(AlertTask *task)
{
    if (task->spoolDirectory == nullptr) return;
    long long now = (long long)clockNowMs();
    if (task->spoolPassMs != 0 && now - task->spoolPassMs < kPassIntervalMs) return;
    task->spoolPassMs = now;
    alertSpoolPass(task, nullptr, 0, kRetriesPerCall);
}

// The figures every task reports, in the order hosts have always read them. A total only
// grows; a "now" figure counts mails waiting in the spool, which leave it when settled later.
enum FigureKind { FIGURE_TOTAL, FIGURE_NOW };
struct Figure {
    const char *name;
    int32_t AlertTask::*counter;
    FigureKind kind;
};
constexpr Figure kFigures[] = {
    {"AlertDocumentInputs", &AlertTask::documentInputs, FIGURE_TOTAL},
    {"AlertMatches", &AlertTask::matches, FIGURE_TOTAL},
    {"AlertQueryFailures", &AlertTask::queryFailures, FIGURE_TOTAL},
    {"AlertMailsAccepted", &AlertTask::mailsAccepted, FIGURE_TOTAL},
    {"AlertMailsDeferred", &AlertTask::mailsDeferred, FIGURE_NOW},
    {"AlertMailsFailed", &AlertTask::mailsFailed, FIGURE_TOTAL},
    {"AlertMailsUncertain", &AlertTask::mailsUncertain, FIGURE_NOW},
    {"AlertMailsPreviewed", &AlertTask::mailsPreviewed, FIGURE_TOTAL},
    {"AlertRecipientsDeferred", &AlertTask::recipientsDeferred, FIGURE_NOW},
    {"AlertRecipientsFailed", &AlertTask::recipientsFailed, FIGURE_TOTAL},
};
constexpr const char *kFigureKindNames[] = {"total", "now"};

void copyInfo(char *buffer, const char *text)
{
    if (buffer != nullptr) memcpy(buffer, text, strlen(text) + 1);
}

/* The library's own lines (ListDefaults, range warnings) would otherwise go nowhere: the
 * plug-in carries its own copy of the library, which no host can point at a file. */
bool forwardsLibraryLines = false;

void forwardLibraryLine(const char *line, void *)
{
    if (alertHost != nullptr && alertHost->logConfiguring != nullptr)
        alertHost->logConfiguring(ALERT_MODULE_NAME, "library", HOST_LOG_CONFIG_ERROR, "%s", line);
}

/* The line an entry leaves when memory ran out below it and nothing nearer could say so. */
void logOutOfMemory(bool configuring, const char *taskName, const char *what)
{
    if (alertHost == nullptr) return;
    HostLogFn sink = configuring ? alertHost->logConfiguring : alertHost->logProcessing;
    if (sink != nullptr)
        sink(ALERT_MODULE_NAME, taskName, configuring ? HOST_LOG_CONFIG_ERROR : HOST_LOG_DOCUMENT,
             "Error, %s: out of memory.\n", what);
}

int createTask(void *context, void **taskHolder, const char *section, ConfigFile *config)
{
    if (context == nullptr || taskHolder == nullptr) return HOST_MISSING_ARGUMENT;
    AlertTask *task = static_cast<AlertTask *>(zeroAlloc(sizeof(AlertTask)));
    *taskHolder = task;
    if (task == nullptr || alertHost == nullptr) return HOST_OUT_OF_MEMORY;
    task->name = strDup(section);
    int result = alertConfigureTask(task, config, section);
    alertRemoveStaleWorkFiles(section);
    alertSpoolRemoveLeftovers(task);
    return result;
}

int process(void *context, AlertTask *task, IndexCommand *command, ProcessResult *result)
{
    if (context == nullptr || task == nullptr || command == nullptr || result == nullptr)
        return HOST_MISSING_ARGUMENT;
    result->nextTask = task->nextTask;
    result->undone = 0;
    if (command->code == HOST_COMMAND_IGNORE) return HOST_OK;
    if (command->code != HOST_COMMAND_PROCESS) {
        if (alertHost != nullptr && alertHost->logProcessing != nullptr)
            alertHost->logProcessing(ALERT_MODULE_NAME, task->name, HOST_LOG_IGNORED,
                                     "Ignoring unsupported index command\n");
        return HOST_OK;
    }
    if (command->document == nullptr || alertHost == nullptr) return HOST_OK;
    alertCount(&task->documentInputs, 1);
    retryDue(task);
    result->undone = alertProcessDocument(task, command->document);
    return HOST_OK;
}
} // namespace

extern "C" {

int alertInfo(char *name, char *description, char *vendor, int32_t *first, int32_t *second,
              int32_t *third, int32_t *fourth)
{
    copyInfo(name, kInfoName);
    copyInfo(description, kInfoDescription);
    copyInfo(vendor, kInfoVendor);
    if (first) *first = 4;
    if (second) *second = 1;
    if (third) *third = 0;
    if (fourth) *fourth = 1;
    return HOST_OK;
}

int alertInitialise(void **context)
{
    quillonInit();
    if (alertHost == nullptr) return HOST_OK;
    if (alertHost->logConfiguring != nullptr)
        alertHost->logConfiguring(ALERT_MODULE_NAME, nullptr, HOST_LOG_INFO,
                                  "Initializing Alert module\n");
    if (context == nullptr) return HOST_MISSING_ARGUMENT;
    if (!libLogEnabled()) {
        libLogSetCallback(forwardLibraryLine, nullptr);
        forwardsLibraryLines = true;
    }
    *context = zeroAlloc(sizeof(void *));
    return *context == nullptr ? HOST_OUT_OF_MEMORY : HOST_OK;
}

int alertRelease(void **context)
{
    if (context != nullptr) {
        free(*context);
        *context = nullptr;
    }
    if (forwardsLibraryLines) libLogSetCallback(nullptr, nullptr);
    forwardsLibraryLines = false;
    // No task sends any more: the sessions kept for the next document end here.
    mailConnectionCacheClose();
    spoolJournalsClose(nullptr);
    return HOST_OK;
}

int alertCreateTask(void *context, void **taskHolder, const char *section, ConfigFile *config)
{
    int result = noThrow<int>(HOST_OUT_OF_MEMORY,
                              [&] { return createTask(context, taskHolder, section, config); });
    // The task record stays with the caller, complete enough for destroy task.
    if (result == HOST_OUT_OF_MEMORY) logOutOfMemory(true, section, "task not created");
    return result;
}

int alertNextTask(void *, void *taskPointer, const char **nextTask)
{
    AlertTask *task = static_cast<AlertTask *>(taskPointer);
    if (task == nullptr) return HOST_MISSING_ARGUMENT;
    if (nextTask != nullptr) *nextTask = task->nextTask;
    return HOST_OK;
}

/* A missing result record is refused rather than written through. Whatever happened inside,
 * the result is 0 once the arguments are there. */
int alertProcess(void *context, void *taskPointer, IndexCommand *command, ProcessResult *result)
{
    AlertTask *task = static_cast<AlertTask *>(taskPointer);
    int code =
        noThrow<int>(HOST_OUT_OF_MEMORY, [&] { return process(context, task, command, result); });
    if (code != HOST_OUT_OF_MEMORY) return code;
    logOutOfMemory(false, task->name, "index command not completed");
    return HOST_OK;
}

int alertStatistics(void *, void *taskPointer, void *statsContext)
{
    AlertTask *task = static_cast<AlertTask *>(taskPointer);
    if (alertHost == nullptr || alertHost->reportStatistic == nullptr) return HOST_OK;
    if (task == nullptr) return HOST_MISSING_ARGUMENT;
    for (const Figure &figure : kFigures)
        alertHost->reportStatistic(statsContext, task->name, figure.name, task->*figure.counter);
    // only a task with a ledger has repeats to suppress; the others report as ever
    if (task->ledger != nullptr)
        alertHost->reportStatistic(statsContext, task->name, "AlertMailsSuppressed",
                                   task->mailsSuppressed);
    // likewise held alerts and digests: only a task that may hold them reports them
    if (task->holding) {
        alertHost->reportStatistic(statsContext, task->name, "AlertItemsHeld", task->itemsHeld);
        alertHost->reportStatistic(statsContext, task->name, "AlertDigestsSent", task->digestsSent);
    }
    // reported only where unsubscribes or bounces are read, so other transcripts stay as ever
    if (alertSuppressionOn(task))
        alertHost->reportStatistic(statsContext, task->name, "AlertRecipientsSuppressed",
                                   task->recipientsSuppressed);
    return HOST_OK;
}

int alertDestroyTask(void *, void **taskHolder)
{
    if (taskHolder == nullptr) return HOST_OK;
    AlertTask *task = static_cast<AlertTask *>(*taskHolder);
    if (task != nullptr) {
        alertSpoolPass(task, nullptr, 0, 0);
        // another worker's task on this spool makes its journals anew
        if (task->spoolDirectory != nullptr) spoolJournalsClose(task->spoolDirectory);
        alertReleaseTask(task);
        free(task);
    }
    *taskHolder = nullptr;
    return HOST_OK;
}

void alertCount(int32_t *counter, long long delta)
{
    *counter = (int32_t)(uint32_t)((uint32_t)*counter + (uint32_t)(unsigned long long)delta);
}

} // extern "C"

int alertFigureKinds(ModuleCommandResult *result)
{
    const char *texts[2 * (sizeof kFigures / sizeof kFigures[0])];
    int count = 0;
    for (const Figure &figure : kFigures) {
        texts[count++] = figure.name;
        texts[count++] = kFigureKindNames[figure.kind];
    }
    result->number = count / 2;
    return alertCommandTexts(result, texts, count);
}
