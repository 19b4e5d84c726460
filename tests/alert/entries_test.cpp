// The module's face towards the host: registration, info, the process entry's dispatch on
// command codes, statistics and the task lifecycle.
#include "alert/alert.h"
#include "test_host.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using testhost::TestHost;

namespace {
// The task names a kova server, a mail server, a sender, a subject and NextTask, but no templates.
// createTask therefore returns HOST_INVALID_CONFIG, yet the fixture goes on using the task record
// it gets back. Its NextTask value "Next" is what process and nextTask report.
const char *kMinimalTask = "[T]\nKOVASERVER=127.0.0.1:1\nSMTPSERVER=127.0.0.1\n"
                           "SMTPSENDFROM=alerts@example.org\nSMTPSUBJECT=News\n"
                           "NextTask=Next\n";
} // namespace

TEST(Registration, FillsTheEightEntriesAndRegistersThem)
{
    TestHost host;
    // A null services pointer registers nothing. With refuseTable set, the host declines the table
    // and registered stays null as well, so a table only counts once the host accepts it.
    fnHubRegisterModules(nullptr);
    EXPECT_EQ(host.recorder().registered, nullptr);
    host.recorder().refuseTable = true;
    fnHubRegisterModules(host.services());
    EXPECT_EQ(host.recorder().registered, nullptr);
    host.recorder().refuseTable = false;
    // host.start() registers against the recorder and returns the accepted table. Two of its
    // entries are checked by address against the exported functions.
    ModuleEntryTable *table = host.start();
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->info, alertInfo);
    EXPECT_EQ(table->destroyTask, alertDestroyTask);
    EXPECT_NE(host.context(), nullptr);
    // Registration logs exactly one level-2 line, and it is tagged "<null>" because no task exists
    // yet.
    EXPECT_EQ(host.lines(5), std::vector<std::string>{"2|Initializing Alert module\n"});
    EXPECT_EQ(host.recorder().lines[0].task, "<null>");
}

TEST(Registration, InfoTexts)
{
    char name[HOST_INFO_TEXT_SIZE], description[HOST_INFO_TEXT_SIZE], vendor[HOST_INFO_TEXT_SIZE];
    // Each out-value starts at -1, so the expected 4, 1, 0, 1 proves alertInfo writes all four.
    int32_t a = -1, b = -1, c = -1, d = -1;
    EXPECT_EQ(alertInfo(name, description, vendor, &a, &b, &c, &d), 0);
    EXPECT_STREQ(name, "Alert");
    EXPECT_STREQ(description, "Quillon  Alert Module");
    EXPECT_STREQ(vendor, "Quillon");
    EXPECT_EQ(std::vector<int>({a, b, c, d}), std::vector<int>({4, 1, 0, 1}));
}

TEST(Registration, WithoutAHostNothingIsAllocated)
{
    // With the global host cleared, alertInitialise still returns 0 but leaves the context null.
    alertHost = nullptr;
    void *context = nullptr;
    EXPECT_EQ(alertInitialise(&context), 0);
    EXPECT_EQ(context, nullptr);
    void *task = nullptr;
    EXPECT_EQ(alertCreateTask(context, &task, "T", nullptr), HOST_MISSING_ARGUMENT);
    int marker = 0;
    // Any non-null context passes the argument check, so without a host the task allocation
    // reports HOST_OUT_OF_MEMORY. The partly built record is still handed back, and destroyTask
    // must release it and null the pointer.
    context = &marker;
    EXPECT_EQ(alertCreateTask(context, &task, "T", nullptr), HOST_OUT_OF_MEMORY);
    ASSERT_NE(task, nullptr); // the record stays with the caller
    EXPECT_EQ(alertDestroyTask(context, &task), 0);
    EXPECT_EQ(task, nullptr);
}

class EntriesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        table = host.start();
        ASSERT_NE(table, nullptr);
        config = testhost::makeConfig(kMinimalTask);
        ASSERT_NE(config, nullptr);
        ASSERT_EQ(table->createTask(host.context(), &task, "T", config), HOST_INVALID_CONFIG)
            << "no templates configured";
        // Dropping the lines logged during createTask means each test sees only what its own calls
        // log.
        host.clearLines();
    }
    void TearDown() override
    {
        // The task is released before the config it was built from.
        table->destroyTask(host.context(), &task);
        configRelease(&config);
    }
    TestHost host;
    ModuleEntryTable *table = nullptr;
    ConfigFile *config = nullptr;
    void *task = nullptr;
};

TEST_F(EntriesTest, IgnoredCommandIsSilentYetFillsTheResult)
{
    IndexCommand command = {HOST_COMMAND_IGNORE, nullptr};
    // undone starts at 77 and nextTask is null, so the checks prove an ignored command overwrites
    // both fields while logging nothing.
    ProcessResult result = {nullptr, 77};
    EXPECT_EQ(table->process(host.context(), task, &command, &result), 0);
    EXPECT_STREQ(result.nextTask, "Next");
    EXPECT_EQ(result.undone, 0);
    EXPECT_TRUE(host.recorder().lines.empty());
}

TEST_F(EntriesTest, UnsupportedCommandIsLoggedAtLevelThree)
{
    // The test treats code 2 as unsupported. process still returns 0 and logs one level-3 line
    // tagged with the task name "T".
    IndexCommand command = {2, nullptr};
    ProcessResult result = {};
    EXPECT_EQ(table->process(host.context(), task, &command, &result), 0);
    EXPECT_EQ(host.lines(4), std::vector<std::string>{"3|Ignoring unsupported index command\n"});
    EXPECT_EQ(host.recorder().lines[0].task, "T");
}

TEST_F(EntriesTest, MissingArgumentsGiveMinusThree)
{
    IndexCommand command = {HOST_COMMAND_PROCESS, nullptr};
    ProcessResult result = {};
    // Context, task, command and result are each checked for null on their own, and every one of
    // them gives HOST_MISSING_ARGUMENT.
    EXPECT_EQ(table->process(nullptr, task, &command, &result), HOST_MISSING_ARGUMENT);
    EXPECT_EQ(table->process(host.context(), nullptr, &command, &result), HOST_MISSING_ARGUMENT);
    EXPECT_EQ(table->process(host.context(), task, nullptr, &result), HOST_MISSING_ARGUMENT);
    // a null result record is refused instead of written through
    EXPECT_EQ(table->process(host.context(), task, &command, nullptr), HOST_MISSING_ARGUMENT);
    // a process command without a document does nothing, not even count
    EXPECT_EQ(table->process(host.context(), task, &command, &result), 0);
    const char *next = nullptr;
    EXPECT_EQ(table->nextTask(host.context(), nullptr, &next), HOST_MISSING_ARGUMENT);
    EXPECT_EQ(table->nextTask(host.context(), task, &next), 0);
    EXPECT_STREQ(next, "Next");
}

TEST_F(EntriesTest, StatisticsOfAFreshTaskAreTenZerosInOrder)
{
    // A fresh task reports ten counters to the recorder, in the fixed order of names below, each
    // zero and tagged "T".
    EXPECT_EQ(table->statistics(host.context(), task, nullptr), 0);
    auto &stats = host.recorder().statistics;
    const char *names[] = {"AlertDocumentInputs",  "AlertMatches",        "AlertQueryFailures",
                           "AlertMailsAccepted",   "AlertMailsDeferred",  "AlertMailsFailed",
                           "AlertMailsUncertain",  "AlertMailsPreviewed", "AlertRecipientsDeferred",
                           "AlertRecipientsFailed"};
    ASSERT_EQ(stats.size(), 10u);
    for (size_t i = 0; i < stats.size(); i++)
        EXPECT_EQ(stats[i].name, names[i]);
    for (auto &s : stats) {
        EXPECT_EQ(s.value, 0);
        EXPECT_EQ(s.task, "T");
    }
}

// What a host asks besides documents, by name: a command refuses what it lacks, an unknown
// name is no command, and a task without a spool has nothing to flush or count.
TEST_F(EntriesTest, ModuleCommandsByName)
{
    ASSERT_NE(table->command, nullptr);
    // Each case pairs a command name with whether the fixture task is passed, plus an optional
    // argument. Number and text count must stay zero in every case, including the successful spool
    // ones, since this task has no spool.
    struct Case {
        const char *name;
        bool withTask;
        const char *argument;
        int expected;
    } cases[] = {
        {"no-such-command", true, nullptr, HOST_UNKNOWN_COMMAND},
        {MODULE_COMMAND_CHECK, false, nullptr, HOST_MISSING_ARGUMENT},
        {MODULE_COMMAND_CHECK, true, "everything", HOST_UNKNOWN_COMMAND},
        {MODULE_COMMAND_SPOOL_FLUSH, false, "spool", HOST_MISSING_ARGUMENT},
        {MODULE_COMMAND_SPOOL_FLUSH_DUE, false, nullptr, HOST_MISSING_ARGUMENT},
        {MODULE_COMMAND_SPOOL_PENDING, false, nullptr, HOST_MISSING_ARGUMENT},
        {MODULE_COMMAND_SPOOL_PENDING, false, "no-such-folder", HOST_OK},
        {MODULE_COMMAND_SPOOL_PENDING, true, nullptr, HOST_OK},
        {MODULE_COMMAND_SPOOL_FLUSH, true, "no-such-folder", HOST_OK},
        {MODULE_COMMAND_SPOOL_FLUSH_DUE, true, nullptr, HOST_OK},
    };
    // The result is zeroed before each call and freed after it, so no case can carry texts into
    // the next.
    for (const Case &c : cases) {
        ModuleCommandResult result = {};
        EXPECT_EQ(table->command(host.context(), c.withTask ? task : nullptr, c.name, c.argument,
                                 &result),
                  c.expected)
            << c.name << (c.withTask ? " with a task" : " without a task");
        EXPECT_EQ(result.number, 0) << c.name;
        EXPECT_EQ(result.textCount, 0) << c.name;
        hostCommandResultFree(&result);
    }
    EXPECT_TRUE(host.recorder().lines.empty());
}

// The key help needs neither a context nor a task: four texts a key, in reading order.
TEST(ModuleCommands, KeysComeFromTheKeyTable)
{
    ModuleCommandResult keys = {};
    // Both context and task are null, yet the key listing still succeeds.
    ASSERT_EQ(alertCommand(nullptr, nullptr, MODULE_COMMAND_KEYS, nullptr, &keys), 0);
    ASSERT_GT(keys.number, 30);
    // Texts are laid out four per key. Offset 0 is the key name, offset 1 its kind, and offset 2
    // its default or "required".
    ASSERT_EQ(keys.textCount, 4 * keys.number);
    EXPECT_STREQ(keys.texts[0], "NextTask");
    bool server = false;
    // The bound i + 3 < textCount keeps each four-text read inside the array.
    for (int i = 0; i + 3 < keys.textCount; i += 4)
        if (strcmp(keys.texts[i], "SMTPPORT") == 0) {
            server = true;
            EXPECT_STREQ(keys.texts[i + 1], "number (1 to 65535)");
            EXPECT_STREQ(keys.texts[i + 2], "25");
        } else if (strcmp(keys.texts[i], "KOVASERVER") == 0) {
            EXPECT_STREQ(keys.texts[i + 2], "required");
        }
    EXPECT_TRUE(server);
    hostCommandResultFree(&keys);
}

TEST(Counters, WrapWithoutOverflow)
{
    // alertCount adds modulo 2^32, so INT32_MAX + 1 wraps to INT32_MIN, and adding -1 wraps it
    // back.
    int32_t counter = 2147483647;
    alertCount(&counter, 1);
    EXPECT_EQ(counter, -2147483647 - 1);
    alertCount(&counter, -1);
    EXPECT_EQ(counter, 2147483647);
    // A 64-bit delta only contributes its low 32 bits. The expected value repeats that truncation
    // in unsigned arithmetic, so no signed overflow occurs.
    alertCount(&counter, 99999999999LL);
    EXPECT_EQ(counter, (int32_t)(uint32_t)(2147483647u + (uint32_t)99999999999ULL));
}
