/* lookup_test.cpp - finding sections and entries, the cursor over repeated sections, the
 * fallback to the Default section with its log lines, used flags and the release listing. */
#include "config_fixture.h"

namespace
{

const char *const kTasks = "[Default]\n"
                           "Server=default.example:9000\n"
                           "Port=25\n"
                           "[Task]\n"
                           "SERVER=task.example:9100\n"
                           "subject=Hello\n"
                           "[task]\n"
                           "Server=second.example:9200\n"
                           "Extra=only in second\n"
                           "[Other]\n"
                           "x=1\n";

TEST(ConfigLookup, SectionsAndKeysIgnoreCaseAndBlanks)
{
    ParsedConfig parsed(kTasks);
    ConfigSection *task = configFindSection(parsed, "  tASK\t");
    ASSERT_NE(task, nullptr);
    EXPECT_STREQ(task->nameWritten, "Task");
    ConfigEntry *server = configFindEntry(task, " server ");
    ASSERT_NE(server, nullptr);
    EXPECT_STREQ(server->keyWritten, "SERVER");
    EXPECT_EQ(configFindEntry(task, "Server ")->used, 0); // finding is not using
    EXPECT_EQ(readString(parsed, "TASK", "SUBJECT"), "Hello");
    EXPECT_EQ(readString(parsed, "other", "X"), "1");

    EXPECT_EQ(configFindSection(parsed, "Missing"), nullptr);
    EXPECT_EQ(configFindSection(parsed, nullptr), nullptr);
    EXPECT_EQ(configFindSection(nullptr, "Task"), nullptr);
    EXPECT_EQ(configFindEntry(task, "Missing"), nullptr);
    EXPECT_EQ(configFindEntry(nullptr, "Server"), nullptr);
    EXPECT_EQ(configFindEntry(task, nullptr), nullptr);
}

TEST(ConfigLookup, ValueCopiesAndMarksUsed)
{
    ParsedConfig copied("[S]\nk=v\nempty=\n", CONFIG_LOAD_COPY);
    ConfigSection *s = configFindSection(copied, "S");
    char *value = configValue(s, "K");
    EXPECT_STREQ(value, "v");
    free(value);
    EXPECT_EQ(configFindEntry(s, "k")->used, 1);
    // An absent value gives nothing but still counts as used.
    EXPECT_EQ(configValue(s, "empty"), nullptr);
    EXPECT_EQ(configFindEntry(s, "empty")->used, 1);
    EXPECT_EQ(configValue(s, "missing"), nullptr);
    EXPECT_EQ(configValue(nullptr, "k"), nullptr);
}

TEST(ConfigLookup, RepeatedSectionsAnswerByCursor)
{
    ParsedConfig parsed(kTasks);
    // From the start the first [Task] is met first.
    EXPECT_EQ(readString(parsed, "Task", "Server"), "task.example:9100");
    // Still the cached one.
    EXPECT_EQ(readString(parsed, "task", "Server"), "task.example:9100");
    // A key only the second namesake has is sought in Default, never in the namesake.
    EXPECT_EQ(readString(parsed, "Task", "Extra"), "<none>");
    // The search starts at the cursor (now Default) and meets the first namesake again.
    EXPECT_EQ(readString(parsed, "Other", "x"), "1");
    EXPECT_EQ(readString(parsed, "Task", "Server"), "task.example:9100");
}

TEST(ConfigLookup, CursorWrapsFromTheLastFoundSection)
{
    ParsedConfig parsed("[A]\nk=a1\n[B]\nk=b\n[A]\nk=a2\n[C]\nk=c\n");
    EXPECT_EQ(readString(parsed, "A", "k"), "a1"); // cursor and named cache: first A
    EXPECT_EQ(readString(parsed, "B", "k"), "b");  // cursor B
    EXPECT_EQ(readString(parsed, "A", "k"), "a2"); // searched from B onward
    EXPECT_EQ(readString(parsed, "C", "k"), "c");  // cursor C
    EXPECT_EQ(readString(parsed, "A", "k"), "a1"); // wraps to the start
    EXPECT_EQ(readString(parsed, "A", "k"), "a1"); // the named cache answers
    // The Default cache never disturbs the named one.
    EXPECT_EQ(readString(parsed, "A", "missing", "d"), "d");
    EXPECT_EQ(readString(parsed, "A", "k"), "a1");
}

TEST(ConfigLookup, MissingKeysFallBackToDefaultInAnyCase)
{
    for (const char *name : {"Default", "DEFAULT", "default", " deFault "}) {
        ParsedConfig parsed(std::string("[Task]\nk=own\n[") + name + "]\nk=shared\nonly=d\n");
        EXPECT_EQ(readString(parsed, "Task", "only"), "d") << name;
        EXPECT_EQ(readString(parsed, "Task", "k"), "own") << name;
        EXPECT_EQ(readString(parsed, "NoSuchTask", "k"), "shared") << name;
        EXPECT_EQ(readString(parsed, nullptr, "only"), "d") << name;
        EXPECT_EQ(readString(parsed, "Task", "none", "dflt"), "dflt") << name;
    }

    char *value = reinterpret_cast<char *>(1);
    ParsedConfig parsed("[S]\nk=v");
    EXPECT_EQ(configLookup(parsed, "S", "missing", &value), 0);
    EXPECT_EQ(value, reinterpret_cast<char *>(1)); // untouched on a miss
    EXPECT_EQ(configLookup(parsed, "S", "k", nullptr), 1);
    EXPECT_EQ(configLookup(parsed, "S", nullptr, &value), 0);
    EXPECT_EQ(configLookup(nullptr, "S", "k", &value), 0);
}

TEST(ConfigLookup, DefaultUseIsLoggedOnlyWhenAsked)
{
    ParsedConfig parsed("[Default]\nShared=1\n[Task]\nOwn=2\n");
    {
        LogCapture log;
        EXPECT_EQ(readString(parsed, "Task", "shared"), "1");
        EXPECT_EQ(readString(parsed, "Task", "absent"), "<none>");
        EXPECT_TRUE(log.lines.empty());
    }
    parsed.config->logDefaults = 1;
    LogCapture log;
    EXPECT_EQ(readString(parsed, "Task", "shared"), "1");
    EXPECT_EQ(readString(parsed, "Task", "Own"), "2");
    EXPECT_EQ(readString(parsed, "Task", "absent"), "<none>");
    EXPECT_EQ(log.lines, (std::vector<std::string>{"Using shared from default section\n",
                                                   "Failed to find absent in default section\n"}));
}

TEST(ConfigLookup, ReleaseListsUsedAndUnusedEntries)
{
    ConfigFile *config = configCreate(0);
    ASSERT_EQ(configParse(config, "[ConfigHelp]\nListUnused=yes\n[Empty]\n[Task]\nRead=1\n"
                                  "Unread=2\nrEAD=3\n[Default]\nFallback=4\nIdle=5\n"),
              0);
    EXPECT_EQ(readString(config, "Task", "read"), "1");
    EXPECT_EQ(readString(config, "Task", "fallback"), "4");
    LogCapture log;
    configRelease(&config);
    EXPECT_EQ(config, nullptr);
    EXPECT_EQ(log.lines, (std::vector<std::string>{
                             "Config entries used this run:\n", "Section: ConfigHelp\n",
                             "  Y ListUnused\n", "Section: Task\n", "  Y Read\n", "  N Unread\n",
                             "  N rEAD\n", "Section: Default\n", "  Y Fallback\n", "  N Idle\n"}));
}

TEST(ConfigLookup, ReleaseIsQuietWithoutListUnused)
{
    for (const char *text :
         {"[ConfigHelp]\nListUnused=no\n[S]\nk=1\n", "[S]\nk=1\n", "[Default]\nListUnused=off\n"}) {
        ConfigFile *config = configCreate(0);
        ASSERT_EQ(configParse(config, text), 0);
        LogCapture log;
        configRelease(&config);
        EXPECT_TRUE(log.lines.empty()) << text;
    }
    configRelease(nullptr);
    ConfigFile *none = nullptr;
    configRelease(&none);
}

} // namespace

namespace
{

// A program's own value over the file's: refused (-4, nothing changes) on a configuration
// parsed in place, which is read-only; taken on a copying one and on one detached from its
// file buffer. The file's other keys and sections stay as they were, and the copies go with
// the configuration.
TEST(ConfigOverride, ReadOnlyRefusesAndAnEditableOneTakesTheValueInItsSectionOnly)
{
    const char *text = "[Default]\nPreview=/default\nEmpty=d\n[Task]\nPreview=/file\nSubject=Hi\n"
                       "Empty=\n[Other]\nx=1\n";
    {
        ParsedConfig inPlace(text);
        EXPECT_EQ(configOverride(inPlace, "task", "PREVIEW", "/cli"), CONFIG_READ_ONLY);
        EXPECT_EQ(configOverride(inPlace, "Missing", "k", "v"), CONFIG_READ_ONLY);
        EXPECT_EQ(readString(inPlace, "Task", "Preview"), "/file");
        EXPECT_EQ(configFindSection(inPlace, "Task")->entries->keyWritten, std::string("Preview"));
    }
    for (int form : kBothForms) {
        SCOPED_TRACE(form);
        ParsedConfig parsed(text, form);
        ASSERT_EQ(configDetach(parsed), 0);
        EXPECT_EQ(readString(parsed, "Task", "Empty"), form == 0 ? "" : "d")
            << "a detached configuration answers as it did before";
        EXPECT_EQ(configOverride(parsed, "task", "PREVIEW", "/cli"), 0);
        EXPECT_EQ(configOverride(parsed, "Other", "New", "value"), 0);
        EXPECT_EQ(readString(parsed, "Task", "Preview"), "/cli");
        EXPECT_EQ(readString(parsed, "Task", "Subject"), "Hi");
        EXPECT_EQ(readString(parsed, "Other", "new"), "value");
        EXPECT_EQ(readString(parsed, "Other", "Preview"), "/default");
        EXPECT_EQ(configOverride(parsed, "Missing", "k", "v"), CONFIG_BAD_PARAMETER);
        EXPECT_EQ(configOverride(parsed, "Task", nullptr, "v"), CONFIG_BAD_PARAMETER);
        EXPECT_EQ(configOverride(nullptr, "Task", "k", "v"), CONFIG_BAD_PARAMETER);
        ASSERT_EQ(configDetach(parsed), 0) << "a second detach changes nothing";
        EXPECT_EQ(readString(parsed, "Task", "Preview"), "/cli");
    }
    EXPECT_EQ(configDetach(nullptr), CONFIG_BAD_PARAMETER);
}

} // namespace
