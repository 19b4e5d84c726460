// test_host.cpp - the recording host used by the module's tests.
#include "test_host.h"

#include "alert/alert.h"

#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>

namespace testhost
{
namespace
{
Recorder recorderInstance;
ModuleEntryTable *tableInUse = nullptr;

int registerModule(ModuleEntryTable *table)
{
    recorderInstance.registered = table;
    return 0;
}

int allocateTable(ModuleEntryTable **table)
{
    if (recorderInstance.refuseTable) return -1;
    *table = tableInUse;
    return 0;
}

void recordLine(int slot, const char *task, int level, const char *format, va_list args)
{
    char line[8192];
    vsnprintf(line, sizeof line, format, args);
    recorderInstance.lines.push_back({slot, task ? task : "<null>", level, line});
}

int logProcessing(const char *, const char *task, int level, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    recordLine(4, task, level, format, args);
    va_end(args);
    return 0;
}

int logConfiguring(const char *, const char *task, int level, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    recordLine(5, task, level, format, args);
    va_end(args);
    return 0;
}

int reportStatistic(void *, const char *task, const char *name, int32_t value)
{
    recorderInstance.statistics.push_back({task ? task : "<null>", name, value});
    return 0;
}

std::string upper(std::string text)
{
    for (char &c : text) c = (char)toupper((unsigned char)c);
    return text;
}

// Values live in the recorder; the module reads the first and never frees the array.
int fieldValues(DocumentRecord *, const char *field, char ***values)
{
    static std::vector<char *> pointers;
    auto found = recorderInstance.fields.find(upper(field));
    if (found == recorderInstance.fields.end() || found->second.empty()) return 0;
    pointers.clear();
    for (std::string &value : found->second) pointers.push_back(value.data());
    pointers.push_back(nullptr);
    *values = pointers.data();
    return 1;
}
} // namespace

TestHost::TestHost()
{
    recorderInstance = Recorder();
    tableInUse = &table_;
    services_.registerModule = registerModule;
    services_.allocateTable = allocateTable;
    services_.logProcessing = logProcessing;
    services_.logConfiguring = logConfiguring;
    services_.reportStatistic = reportStatistic;
    services_.fieldValues = fieldValues;
}

TestHost::~TestHost()
{
    if (context_ != nullptr) table_.release(&context_);
    alertHost = nullptr;
}

Recorder &TestHost::recorder() const { return recorderInstance; }

ModuleEntryTable *TestHost::start()
{
    fnHubRegisterModules(&services_);
    if (recorderInstance.registered == nullptr) return nullptr;
    recorderInstance.registered->initialise(&context_);
    return recorderInstance.registered;
}

std::vector<std::string> TestHost::lines(int slot) const
{
    std::vector<std::string> out;
    for (const LogLine &line : recorderInstance.lines)
        if (line.slot == slot) out.push_back(std::to_string(line.level) + "|" + line.text);
    return out;
}

bool TestHost::logged(const std::string &text) const { return countLogged(text) > 0; }

int TestHost::countLogged(const std::string &text) const
{
    int n = 0;
    for (const LogLine &line : recorderInstance.lines) n += line.text == text;
    return n;
}

void TestHost::clearLines() { recorderInstance.lines.clear(); }

ConfigFile *makeConfig(const std::string &text)
{
    ConfigFile *config = configCreate(CONFIG_LOAD_COPY);
    if (config != nullptr && configParse(config, text.c_str()) != CONFIG_OK) configRelease(&config);
    return config;
}

} // namespace testhost
