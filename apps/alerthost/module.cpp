/* module.cpp - the alert module as the host sees it: where it lies by default, loading it
 * with dlopen, the callback table handed to it at registration, its entries for initialise,
 * statistics, its commands and the orderly unload. */
#include "alerthost.h"
#include "support/nothrow.h"

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

namespace
{

// Holds the table the module hands over through registerModule while its registration export runs.
// hostModuleLoad clears it first, so a module that never registers leaves it null.
ModuleEntryTable *g_registered = nullptr;

// Always accepts. The table is only remembered here, and hostModuleLoad checks afterwards that its
// required entries are set.
int registerModule(ModuleEntryTable *table)
{
    g_registered = table;
    return 0;
}

// calloc zeroes the table, so every entry the module does not fill reads as null, which the checks
// for info, statistics, command and release rely on. hostModuleUnload frees it with free. Returns
// -3 for a null out pointer, -2 when memory runs out, 0 otherwise.
int allocateTable(ModuleEntryTable **table)
{
    if (!table) return -3;
    *table = static_cast<ModuleEntryTable *>(calloc(1, sizeof(ModuleEntryTable)));
    return *table ? 0 : -2;
}

// A message longer than the buffer is cut to 8191 characters rather than refused.
void logLine(const char *task, int level, const char *format, va_list args)
{
    char buffer[8192];
    vsnprintf(buffer, sizeof buffer, format, args);
    hostLogLine(level, task, buffer);
}

// The first argument is ignored, and a null format logs nothing. Always returns 0.
int logMessage(const char *, const char *task, int level, const char *format, ...)
{
    if (!format) return 0;
    va_list args;
    va_start(args, format);
    logLine(task, level, format, args);
    va_end(args);
    return 0;
}

// While set, logConfiguring drops every message; logMessage is not affected.
std::atomic<bool> g_quietConfiguring{false};

int logConfiguring(const char *, const char *task, int level, const char *format, ...)
{
    if (!format || g_quietConfiguring) return 0;
    va_list args;
    va_start(args, format);
    logLine(task, level, format, args);
    va_end(args);
    return 0;
}

// The context is the HostTask that hostCollectStatistics passes to the module's statistics entry,
// and a name reported twice keeps the last value. Only a failure to store the value returns
// nonzero.
int reportStatistic(void *context, const char *, const char *name, int32_t value)
{
    auto *task = static_cast<HostTask *>(context);
    if (!task || !name) return 0;
    if (noThrowRan([=] { task->statistics[name] = value; })) return 0;
    hostLogOutOfMemory(nullptr, "a statistic of the module was lost");
    return HOST_OUT_OF_MEMORY;
}

// Returns 1 and sets *values only when hostFieldValues found values and values is not null;
// otherwise it returns 0 and leaves *values untouched.
int fieldValues(DocumentRecord *document, const char *field, char ***values)
{
    char **found = hostFieldValues(document, field);
    if (!found || !values) return 0;
    *values = found;
    return 1;
}

// The module keeps a pointer to this table for as long as it is loaded.
HostServices g_services = {registerModule, nullptr, allocateTable,   nullptr,    logMessage,
                           logConfiguring, nullptr, reportStatistic, fieldValues};

// The module's description as a log line shows it: a run of blanks reads as one.
std::string singleBlanks(const char *text)
{
    // "a  b   c" becomes "a b c"; a leading run of blanks is kept as one blank.
    std::string out;
    for (; *text; ++text)
        if (*text != ' ' || out.empty() || out.back() != ' ') out += *text;
    return out;
}

} // namespace

bool hostModuleLoad(const std::string &path, HostModule *module, std::string *error)
{
    // RTLD_NOW resolves every symbol at load, so a module with missing symbols fails here rather
    // than mid-run. RTLD_LOCAL keeps its symbols from resolving references of libraries loaded
    // later. On the failures below the library stays open in module->library, and hostModuleUnload
    // closes it.
    module->library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module->library) {
        const char *why = dlerror();
        *error = "cannot load the module " + path + ": " + (why ? why : "unknown error");
        return false;
    }
    auto registerExport =
        reinterpret_cast<HubRegisterModulesFn>(dlsym(module->library, "fnHubRegisterModules"));
    // quillonShutDown is optional; when it is null the call at unload is just skipped.
    module->shutDown =
        reinterpret_cast<QuillonShutDownFn>(dlsym(module->library, "quillonShutDown"));
    if (!registerExport) {
        *error = path + " is not an alert module (no fnHubRegisterModules)";
        return false;
    }
    g_registered = nullptr;
    registerExport(&g_services);
    module->table = g_registered;
    ModuleEntryTable *table = module->table;
    if (!table || !table->initialise || !table->createTask || !table->process ||
        !table->destroyTask) {
        *error = path + " did not register a complete entry table";
        return false;
    }
    if (table->info) {
        char name[HOST_INFO_TEXT_SIZE] = "", description[HOST_INFO_TEXT_SIZE] = "",
             vendor[HOST_INFO_TEXT_SIZE] = "";
        int32_t numbers[4] = {0, 0, 0, 0};
        table->info(name, description, vendor, &numbers[0], &numbers[1], &numbers[2], &numbers[3]);
        hostLogf(HOST_LEVEL_INFO, "alerthost", "loaded %s: %s (%s)", path.c_str(),
                 singleBlanks(description).c_str(), vendor);
    }
    // initialised is set even when the entry fails, so the unload still calls release for a
    // context the module may have partly built.
    int code = table->initialise(&module->context);
    module->initialised = true;
    if (code != 0) {
        *error = "the module's initialise entry failed with " + std::to_string(code);
        return false;
    }
    return true;
}

// Order matters here. Tasks are destroyed before release, and the library is closed last, since
// every entry of the table points into its code until then. Each step checks what was set, so this
// also works after a partial load.
void hostModuleUnload(HostModule *module, std::vector<HostTask> *tasks)
{
    ModuleEntryTable *table = module->table;
    if (table) {
        for (HostTask &task : *tasks)
            if (task.handle) table->destroyTask(module->context, &task.handle);
        if (module->initialised && table->release) table->release(&module->context);
    }
    if (module->shutDown) module->shutDown();
    // The module's table came from our allocateTable.
    free(module->table);
    module->table = nullptr;
    if (module->library) dlclose(module->library);
    module->library = nullptr;
}

void hostModuleQuietConfiguring(bool quiet)
{
    g_quietConfiguring = quiet;
}

// Does nothing when the module has no statistics entry, and tasks without a handle are skipped.
void hostCollectStatistics(HostModule *module, std::vector<HostTask> *tasks)
{
    if (!module->table || !module->table->statistics) return;
    for (HostTask &task : *tasks)
        if (task.handle) module->table->statistics(module->context, task.handle, &task);
}

// Returns "" when the program's own path cannot be read or when neither candidate file is
// readable.
std::string hostDefaultModule()
{
    char self[PATH_MAX];
    // readlink writes no terminating NUL, so the string is built from the length it returns, with
    // one byte kept spare. folder keeps its trailing slash, e.g. "/opt/x/bin/".
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return "";
    std::string program(self, static_cast<size_t>(length));
    std::string folder = program.substr(0, program.rfind('/') + 1);
    // Installed beside the library folder, or in the build tree where it was made.
    for (const char *relative : {ALERTHOST_INSTALLED_MODULE, ALERTHOST_BUILT_MODULE}) {
        std::string path = folder + relative;
        if (access(path.c_str(), R_OK) == 0) return path;
    }
    return "";
}

// result is cleared first, so a caller sees an empty result even when no command runs. An empty
// argument reaches the module as null, and any nonzero code from the module is logged and passed
// back.
int hostModuleCommand(HostModule *module, void *task, const char *command,
                      const std::string &argument, ModuleCommandResult *result)
{
    *result = ModuleCommandResult{};
    if (!module->table || !module->table->command) {
        hostLogf(HOST_LEVEL_ERROR, "alerthost", "the module has no %s command", command);
        return HOST_UNKNOWN_COMMAND;
    }
    int code = module->table->command(module->context, task, command,
                                      argument.empty() ? nullptr : argument.c_str(), result);
    if (code != 0)
        hostLogf(HOST_LEVEL_ERROR, "alerthost", "the module's %s command failed with %d", command,
                 code);
    return code;
}
