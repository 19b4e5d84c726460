/* fake_module.cpp - a stand-in alert module for the host's tests: it registers like the real
 * one, logs what each process call saw (field values, record count), follows NextTask from
 * its section, counts, and can be told (in its section, or in a section NAME.test) to fail its
 * create-task entry, to count every query as failed, or to report delivery figures per
 * document. */
#include "config/config.h"
#include "host/host.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

HostServices *g_host = nullptr;

struct FakeTask {
    std::string name;
    char *next = nullptr;
    char *field = nullptr;
    int32_t inputs = 0;
    int32_t matches = 0;
    int32_t failures = 0;
    int failQueries = 0;
    int mailsPerDocument[4] = {}; // accepted, deferred, failed, uncertain
    int32_t mails[4] = {};
    int reportsMails = 0;
};

int info(char *name, char *description, char *vendor, int32_t *a, int32_t *b, int32_t *c,
         int32_t *d)
{
    strcpy(name, "Alert");
    strcpy(description, "Fake alert module");
    strcpy(vendor, "Tests");
    *a = 4;
    *b = 1;
    *c = 0;
    *d = 1;
    return 0;
}

int initialise(void **context)
{
    g_host->logConfiguring("Alert", nullptr, 2, "Initializing Alert module\n");
    *context = calloc(1, sizeof(void *));
    return *context ? 0 : -2;
}

int release(void **context)
{
    free(*context);
    *context = nullptr;
    return 0;
}

int createTask(void *context, void **handle, const char *section, ConfigFile *config)
{
    if (!context) return -3;
    auto *task = new FakeTask;
    *handle = task;
    task->name = section;
    configString(config, section, "NextTask", &task->next, nullptr);
    // The test switches, from a section of their own when there is one, so that the task's
    // section holds only keys the host's audit knows.
    const std::string own = std::string(section) + ".test";
    const char *knobs = configFindSection(config, own.c_str()) ? own.c_str() : section;
    configString(config, knobs, "Field", &task->field, "TITLE");
    configBool(config, knobs, "FailQueries", &task->failQueries, 0);
    int count = 0;
    char **figures = nullptr;
    configList(config, knobs, "Mails", &count, &figures);
    for (int i = 0; i < count && i < 4; ++i)
        task->mailsPerDocument[i] = atoi(figures[i]);
    task->reportsMails = count > 0;
    for (int i = 0; i < count; ++i)
        free(figures[i]);
    free(figures);
    int fail = 0;
    configBool(config, knobs, "FailCreate", &fail, 0);
    g_host->logConfiguring("Alert", section, 2, "created\n");
    if (fail) {
        g_host->logConfiguring("Alert", section, 4, "KOVAServer parameter missing\n");
        return -4;
    }
    return 0;
}

int nextTask(void *, void *handle, const char **next)
{
    *next = static_cast<FakeTask *>(handle)->next;
    return 0;
}

int process(void *context, void *handle, IndexCommand *command, ProcessResult *result)
{
    if (!context || !handle || !command) return -3;
    auto *task = static_cast<FakeTask *>(handle);
    result->nextTask = task->next;
    result->undone = 0;
    if (command->code != HOST_COMMAND_PROCESS || !command->document) return 0;
    ++task->inputs;
    task->failures += task->failQueries;
    for (int i = 0; i < 4; ++i)
        task->mails[i] += task->mailsPerDocument[i];
    int records = 0;
    for (DocumentRecord *r = command->document; r; r = r->next)
        ++records;
    task->matches += records;
    char **values = nullptr;
    std::string seen = "(none)";
    if (g_host->fieldValues(command->document, task->field, &values)) {
        seen.clear();
        for (int i = 0; values[i]; ++i)
            seen += (i ? "|" : "") + std::string(values[i]);
    }
    g_host->logProcessing("Alert", task->name.c_str(), 5, "records=%d %s=%s title=%s\n", records,
                          task->field, seen.c_str(),
                          command->document->title ? command->document->title : "(null)");
    return 0;
}

int statistics(void *, void *handle, void *statsContext)
{
    auto *task = static_cast<FakeTask *>(handle);
    g_host->reportStatistic(statsContext, task->name.c_str(), "AlertDocumentInputs", task->inputs);
    g_host->reportStatistic(statsContext, task->name.c_str(), "AlertMatches", task->matches);
    g_host->reportStatistic(statsContext, task->name.c_str(), "AlertQueryFailures", task->failures);
    static const char *const kMails[4] = {"AlertMailsAccepted", "AlertMailsDeferred",
                                          "AlertMailsFailed", "AlertMailsUncertain"};
    for (int i = 0; i < 4 && task->reportsMails; ++i)
        g_host->reportStatistic(statsContext, task->name.c_str(), kMails[i], task->mails[i]);
    return 0;
}

int destroyTask(void *, void **handle)
{
    auto *task = static_cast<FakeTask *>(*handle);
    if (task) {
        g_host->logConfiguring("Alert", task->name.c_str(), 2, "destroyed\n");
        free(task->next);
        free(task->field);
        delete task;
    }
    *handle = nullptr;
    return 0;
}

// The keys the fake reads, and those of the real module the host's audit tests name.
constexpr const char *kFakeKeys[] = {"NextTask",       "Field",           "FailQueries", "Mails",
                                     "FailCreate",     "SMTPSERVER",      "KOVATIMEOUT", "FIELDS",
                                     "SPOOLDIRECTORY", "PREVIEWDIRECTORY"};

// Only the keys command, four texts a key: what the host's configuration audit asks.
int command(void *, void *, const char *name, const char *, ModuleCommandResult *result)
{
    if (strcmp(name, MODULE_COMMAND_KEYS) != 0) return HOST_UNKNOWN_COMMAND;
    const int count = static_cast<int>(sizeof kFakeKeys / sizeof *kFakeKeys);
    result->texts = static_cast<char **>(calloc(4 * count, sizeof(char *)));
    if (result->texts == nullptr) return HOST_OUT_OF_MEMORY;
    for (int i = 0; i < count; ++i) {
        const char *row[4] = {kFakeKeys[i], "text", "", "read by the fake module"};
        for (int j = 0; j < 4; ++j)
            result->texts[result->textCount++] = strdup(row[j]);
    }
    result->number = count;
    return 0;
}

} // namespace

extern "C" __attribute__((visibility("default"))) void fnHubRegisterModules(HostServices *host)
{
    ModuleEntryTable *table = nullptr;
    if (!host || host->allocateTable(&table) != 0) return;
    table->info = info;
    table->initialise = initialise;
    table->release = release;
    table->createTask = createTask;
    table->nextTask = nextTask;
    table->process = process;
    table->statistics = statistics;
    table->destroyTask = destroyTask;
    // FAKE_MODULE_KEYS: a module that names its keys; otherwise one without commands
    if (getenv("FAKE_MODULE_KEYS") != nullptr) table->command = command;
    g_host = host;
    host->registerModule(table);
}

extern "C" __attribute__((visibility("default"))) int quillonInit(void)
{
    return 0;
}

extern "C" __attribute__((visibility("default"))) int quillonShutDown(void)
{
    if (g_host) g_host->logConfiguring("Alert", nullptr, 2, "shut down\n");
    return 0;
}
