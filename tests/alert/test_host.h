// test_host.h - a HostServices for tests: records log lines with their levels and task names,
// statistics, and serves document fields from a table.
#ifndef ALERT_TESTS_ALERT_TEST_HOST_H
#define ALERT_TESTS_ALERT_TEST_HOST_H

#include "config/config.h"
#include "host/host.h"

#include <map>
#include <string>
#include <vector>

namespace testhost
{

struct LogLine {
    int slot; // 4 processing, 5 configuring
    std::string task; // "<null>" for a null task name
    int level;
    std::string text;
};

struct Statistic {
    std::string task, name;
    int32_t value;
};

// The recorder behind the C callbacks; one at a time (reset by each TestHost).
struct Recorder {
    std::vector<LogLine> lines;
    std::vector<Statistic> statistics;
    std::map<std::string, std::vector<std::string>> fields; // upper-case name -> values
    ModuleEntryTable *registered = nullptr;
    bool refuseTable = false;
};

class TestHost {
public:
    TestHost();
    ~TestHost();
    HostServices *services() { return &services_; }
    Recorder &recorder() const;
    // Registers the module linked into the test and initialises it.
    ModuleEntryTable *start();
    void *context() { return context_; }
    // Lines of one slot, as "level|text" for compact comparisons.
    std::vector<std::string> lines(int slot) const;
    bool logged(const std::string &text) const;
    int countLogged(const std::string &text) const;
    void clearLines();

private:
    HostServices services_{};
    ModuleEntryTable table_{};
    void *context_ = nullptr;
};

// A configuration from text (copying parse, like a loaded file).
ConfigFile *makeConfig(const std::string &text);

} // namespace testhost

#endif
