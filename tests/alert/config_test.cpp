// Task creation: every key in its order, the configuration messages and their levels, the
// "record and go on" errors against the ones that end the reading, templates, connection.
#include "alert/alert.h"
#include "query/query.h"
#include "support/files.h"
#include "test_host.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>

using testhost::TestHost;

namespace {
// Fixture that starts the test host, makes a scratch folder holding two template files, and builds
// tasks from configuration text. Every task created is kept in tasks so TearDown destroys it, and
// last points at the newest one so a test can read its fields.
class TaskConfigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        table = host.start();
        // A fatal failure here makes gtest skip the test body, so no test runs against a null
        // entry table.
        ASSERT_NE(table, nullptr);
        // mkdtemp replaces the XXXXXX in the array in place, so the finished name is copied into
        // dir before pattern goes out of scope.
        char pattern[] = "/tmp/alert-config-XXXXXX";
        dir = mkdtemp(pattern);
        mailTemplate = dir + "/mail.txt";
        attachTemplate = dir + "/attach.txt";
        // The lengths are the byte counts of the texts: "Dear USERNAME" is 4+1+8 = 13 bytes and
        // "See attached" 3+1+8 = 12. These are the texts the tests later expect in mailTemplate
        // and attachmentTemplate.
        fileWriteAll(mailTemplate.c_str(), "Dear USERNAME", 13);
        fileWriteAll(attachTemplate.c_str(), "See attached", 12);
    }
    void TearDown() override
    {
        // Each task, including one left by a createTask that returned an error, goes back through
        // destroyTask before the scratch folder is removed with rm -rf.
        for (void *&task : tasks) table->destroyTask(host.context(), &task);
        system(("rm -rf '" + dir + "'").c_str());
    }
    // The good task with some keys replaced (an empty value removes the key).
    std::string section(std::map<std::string, std::string> changes = {},
                        const std::string &name = "Task") const
    {
        // std::map orders these keys by name, so the text lists them alphabetically. The level-2
        // notes the tests expect follow the module's own reading order instead: Next task before
        // KOVAServer, and Template before AttachmentTemplate. Without FIELDS this base section
        // still creates with 0 but draws the empty-FIELDS warning.
        std::map<std::string, std::string> keys = {
            {"KOVASERVER", "search.example.org:9000"},
            {"SMTPSERVER", "127.0.0.1"},
            {"SMTPSENDFROM", "alerts@example.org"},
            {"SMTPSUBJECT", "Alert: ZNETITLE"},
            {"Template", mailTemplate},
            {"ATTACHMENTTemplate", attachTemplate},
            {"NextTask", "Archive"},
        };
        for (auto &change : changes) {
            // An empty value erases the key, so a test cannot write a key with nothing after '='.
            // Erasing a key that is not in the base set does nothing, which lets cases pass "" for
            // FIELDS or FIELDMAPPINGS to mean absent.
            if (change.second.empty()) keys.erase(change.first);
            else keys[change.first] = change.second;
        }
        // The name becomes the bracketed header; tests that change it pass the same name to
        // create, as EachTaskKeepsItsOwnTemplates does with "One" and "Two".
        std::string text = "[" + name + "]\n";
        for (auto &key : keys) text += key.first + "=" + key.second + "\n";
        return text;
    }
    // folder: the configuration's own folder, as a loaded file would have it
    int create(const std::string &text, const char *name = "Task", const std::string &folder = "")
    {
        // makeConfig parses the text. When a folder is given, the parsed configuration's directory
        // is replaced so relative file names can be retried there, as
        // ReadFilesAreFoundFromTheConfigurationsFolderOrSaidWhy shows.
        ConfigFile *config = testhost::makeConfig(text);
        if (config != nullptr && !folder.empty()) {
            // The old directory string is freed before the strdup copy takes its place, so the
            // field holds exactly one allocation.
            free(config->directory);
            config->directory = strdup(folder.c_str());
        }
        void *task = nullptr;
        // createTask returns 0 on success and -4 once any configuration error was reported. The
        // task pointer is filled in both cases: the failing cases below still read fields through
        // last and call nextTask on it.
        int result = table->createTask(host.context(), &task, name, config);
        // Pushed before the result is looked at, so TearDown also destroys tasks whose creation
        // failed.
        tasks.push_back(task);
        last = static_cast<AlertTask *>(task);
        // Released straight after creation, before any test reads a field of the task.
        configRelease(&config);
        return result;
    }
    // Collects configuration messages as "level|text". Only lines in slot 5 that carry a task name
    // are kept, so lines logged with no task ("<null>") are left out. For example, a level-2 note
    // becomes "2|Next task set to 'Archive'\n".
    std::vector<std::string> configLines() const
    {
        std::vector<std::string> out;
        for (auto &line : host.recorder().lines)
            if (line.slot == 5 && line.task != "<null>")
                out.push_back(std::to_string(line.level) + "|" + line.text);
        return out;
    }
    TestHost host;
    ModuleEntryTable *table = nullptr;
    std::string dir, mailTemplate, attachTemplate;
    std::vector<void *> tasks;
    AlertTask *last = nullptr;
};

// The working folder, as the messages about files name it.
std::string here()
{
    // getcwd with a null buffer and size 0 allocates a buffer of the needed size, which is freed
    // after copying. A failed call yields an empty string. The expected messages embed this path
    // after "working folder".
    char *folder = getcwd(nullptr, 0);
    std::string text = folder ? folder : "";
    free(folder);
    return text;
}

// Reads one option of a query connection as text. A nonzero return from queryGetString gives
// "<absent>", so a missing option fails the comparison with a readable value instead of copying a
// null pointer.
std::string option(QueryObject *object, const char *name)
{
    char *value = nullptr;
    if (queryGetString(object, name, &value) != 0) return "<absent>";
    std::string out = value;
    free(value);
    return out;
}
} // namespace

TEST_F(TaskConfigTest, GoodSectionGivesEveryFieldAndTheConnection)
{
    // FIELDBOOLEAN is written in lower case and read back upper case. The blank after the comma in
    // FIELDS is trimmed from the second name.
    ASSERT_EQ(create(section({{"FIELDBOOLEAN", "and"}, {"FIELDS", "TITLE, BODY"},
                              {"FIELDMAPPINGS", "DRETITLE,DRECONTENT"}})),
              0);
    // Only level-2 notes appear, in the module's reading order. No field warning is logged because
    // FIELDS and FIELDMAPPINGS hold two names each.
    EXPECT_EQ(configLines(), (std::vector<std::string>{
                                 "2|Next task set to 'Archive'\n",
                                 "2|Set to KOVAServer search.example.org:9000\n",
                                 "2|Template file " + dir + "/mail.txt\n",
                                 "2|AttachmentTemplate file " + dir + "/attach.txt\n",
                             }));
    // The "host:port" value of KOVASERVER is split into serverHost and serverPort.
    EXPECT_STREQ(last->serverHost, "search.example.org");
    EXPECT_EQ(last->serverPort, 9000);
    // No key sets these values, so they show the module's defaults: text/plain, port 25, retrained
    // agents only, and the SMTP server value reused as the greeting host.
    EXPECT_STREQ(last->contentType, "text/plain");
    EXPECT_STREQ(last->attachmentUserField, "attachment");
    EXPECT_STREQ(last->smtpFromHost, "127.0.0.1");
    EXPECT_EQ(last->smtpPort, 25);
    EXPECT_EQ(last->retrainedOnly, 1);
    EXPECT_EQ(last->queryAction, 0);
    EXPECT_STREQ(last->fieldBoolean, "AND");
    ASSERT_EQ(last->fieldCount, 2);
    EXPECT_STREQ(last->fields[1], "BODY") << "blanks around list items are dropped";
    EXPECT_STREQ(last->mailTemplate, "Dear USERNAME");
    EXPECT_STREQ(last->attachmentTemplate, "See attached");
    EXPECT_EQ(last->listTemplate, nullptr) << "the list template is optional";
    EXPECT_EQ(last->previewDirectory, nullptr);
    // The connection is a query object whose NQIO options carry the server host and port read
    // above, plus retries and timeout defaults.
    ASSERT_NE(last->connection, nullptr);
    EXPECT_EQ(option(last->connection, "NQIO HOST"), "search.example.org");
    EXPECT_EQ(option(last->connection, "NQIO PORT"), "9000");
    EXPECT_EQ(option(last->connection, "NQIO RETRIES"), "1");
    // ten seconds, not ten thousand
    EXPECT_EQ(option(last->connection, "NQIO TIMEOUT"), "10000");
}

TEST_F(TaskConfigTest, SearchServerValues)
{
    // One KOVASERVER variant: the keys to change, the expected second configuration line and the
    // expected result of createTask.
    struct Case {
        std::map<std::string, std::string> keys;
        std::string line;
        int result;
    } cases[] = {
        {{{"KOVASERVER", ":9000"}}, "4|KOVAServer parameter malformed: ':9000'\n", -4},
        {{{"KOVASERVER", "host"}}, "4|KOVAServer parameter malformed: 'host'\n", -4},
        {{{"KOVASERVER", "host:0"}}, "4|KOVAServer parameter malformed: 'host:0'\n", -4},
        {{{"KOVASERVER", "host:65536"}}, "4|KOVAServer parameter malformed: 'host:65536'\n", -4},
        {{{"KOVASERVER", "host:x"}}, "4|KOVAServer parameter malformed: 'host:x'\n", -4},
        {{{"KOVASERVER", "host: 80abc"}}, "2|Set to KOVAServer host:80\n", 0},
        {{{"KOVASERVER", ""}, {"SUIR", "other:7"}}, "2|Set to KOVAServer other:7\n", 0},
        {{{"KOVASERVER", ""}}, "4|KOVAServer parameter missing\n", -4},
    };
    // Port 0, port 65536, a missing host, a missing port and letters in place of digits are each
    // refused with -4. "host: 80abc" is accepted as port 80, so a blank before the digits and text
    // after them are dropped. With KOVASERVER absent, SUIR supplies the server; with neither, the
    // parameter is reported missing.
    for (const Case &c : cases) {
        host.clearLines();
        EXPECT_EQ(create(section(c.keys)), c.result) << c.line;
        std::vector<std::string> lines = configLines();
        // The Next task note from the base section comes first, so the server line under test is
        // lines[1].
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[1], c.line);
        // A refused server value still leaves a connection object: this error is recorded and
        // reading goes on.
        EXPECT_NE(last->connection, nullptr) << "the connection is built all the same";
    }
}

TEST_F(TaskConfigTest, RecordedErrorsAreAllReportedAndTheConnectionStillBuilt)
{
    // One section with three recorded errors: FIELDS has three names against two mappings,
    // Template is removed and the attachment file does not exist. NextTask is also removed, which
    // is no error.
    EXPECT_EQ(create(section({{"FIELDS", "A,B,C"}, {"FIELDMAPPINGS", "X,Y"}, {"Template", ""},
                              {"ATTACHMENTTemplate", dir + "/missing.txt"}, {"NextTask", ""}})),
              -4);
    // Every recorded error is reported in reading order after the KOVAServer note. The attachment
    // path is absolute, so its message names only the working folder and no second place tried.
    // The Next task note is gone with its key.
    EXPECT_EQ(configLines(),
              (std::vector<std::string>{
                  "2|Set to KOVAServer search.example.org:9000\n",
                  "4|Invalid configuration - Parameters Fields and FieldMappings must contain the "
                  "same number of field names.\n",
                  "4|Invalid configuration - Parameter Template not specified.\n",
                  "4|Invalid configuration - Parameter AttachmentTemplate - file " + dir +
                      "/missing.txt: no such file (working folder " + here() + ").\n",
              }));
    // The unreadable file leaves attachmentTemplate null, and fieldCount is 2 although FIELDS held
    // three names.
    EXPECT_EQ(last->attachmentTemplate, nullptr);
    EXPECT_NE(last->connection, nullptr);
    EXPECT_EQ(last->fieldCount, 2);
}

// Unlike the recorded errors, a missing SMTP key ends reading at once: its message is the last
// line and no connection is built.
TEST_F(TaskConfigTest, MissingSmtpKeysEndTheReadingAtOnce)
{
    struct Case {
        const char *key, *line;
    } cases[] = {
        {"SMTPSERVER", "4|Parameter SmtpServer not found.\n"},
        {"SMTPSENDFROM", "4|Parameter SmtpSendFrom not found.\n"},
        {"SMTPSUBJECT", "4|Parameter SmtpSubject not found.\n"},
    };
    for (const Case &c : cases) {
        host.clearLines();
        // The empty value erases that one SMTP key from the base section.
        EXPECT_EQ(create(section({{c.key, ""}})), -4);
        EXPECT_EQ(configLines().back(), c.line);
        EXPECT_EQ(last->connection, nullptr);
        const char *next = nullptr;
        // NextTask is still answered by the failed task, so it is read before the SMTP keys and
        // survives the early end.
        EXPECT_EQ(table->nextTask(host.context(), last, &next), 0);
        EXPECT_STREQ(next, "Archive");
    }
}

TEST_F(TaskConfigTest, EachTaskKeepsItsOwnTemplates)
{
    std::string second = dir + "/second.txt", list = dir + "/list.txt";
    // The byte counts match the texts: "Second" is 6 bytes and "AGENTCOUNT readers" is 10+1+7 =
    // 18.
    fileWriteAll(second.c_str(), "Second", 6);
    fileWriteAll(list.c_str(), "AGENTCOUNT readers", 18);
    // The section name and the task name are both "One", then both "Two" below.
    ASSERT_EQ(create(section({}, "One"), "One"), 0);
    AlertTask *one = last;
    ASSERT_EQ(create(section({{"Template", second}, {"LISTTemplate", list}}, "Two"), "Two"), 0);
    // Each task holds its own template text; creating the second one changes neither template of
    // the first.
    EXPECT_STREQ(one->mailTemplate, "Dear USERNAME") << "a later task leaves it alone";
    EXPECT_EQ(one->listTemplate, nullptr);
    EXPECT_STREQ(last->mailTemplate, "Second");
    EXPECT_STREQ(last->listTemplate, "AGENTCOUNT readers");
}

// A relative name is tried in the working folder, then in the configuration's folder; a file
// that cannot be used is named whole, with the reason and the folders looked in.
TEST_F(TaskConfigTest, ReadFilesAreFoundFromTheConfigurationsFolderOrSaidWhy)
{
    // The working folder is where a relative name is tried first, and it appears in every file
    // message as "working folder".
    const std::string cwd = here();
    // A folder, an empty file and a three-byte file give the cases unusable and usable targets.
    // The mail.txt written in SetUp also lies in dir.
    ASSERT_EQ(mkdir((dir + "/folder").c_str(), 0700), 0);
    fileWriteAll((dir + "/empty.txt").c_str(), "", 0);
    fileWriteAll((dir + "/ca.pem").c_str(), "pem", 3);
    struct Case {
        std::map<std::string, std::string> keys;
        int result;
        std::string line;
    } cases[] = {
        {{{"Template", "mail.txt"}}, 0, "2|Template file " + dir + "/mail.txt\n"},
        {{{"SMTPCAFILE", "ca.pem"}}, 0, "2|SmtpCaFile file " + dir + "/ca.pem\n"},
        {{{"Template", "absent.txt"}},
         -4,
         "4|Invalid configuration - Parameter Template - file " + cwd +
             "/absent.txt: no such file (working folder " + cwd + ", also tried " + dir +
             "/absent.txt).\n"},
        {{{"Template", dir + "/folder"}},
         -4,
         "4|Invalid configuration - Parameter Template - file " + dir +
             "/folder: a folder (working folder " + cwd + ").\n"},
        {{{"LISTTemplate", "empty.txt"}},
         -4,
         "4|Invalid configuration - Parameter ListTemplate - file " + dir +
             "/empty.txt: empty (working folder " + cwd + ").\n"},
        {{{"SMTPCAFILE", "none.pem"}},
         -4,
         "4|Invalid configuration - Parameter SmtpCaFile - file " + cwd +
             "/none.pem: no such file (working folder " + cwd + ", also tried " + dir +
             "/none.pem).\n"},
    };
    // Each case runs with dir as the configuration's folder. A relative name found only in dir is
    // logged with its full dir path. A name found nowhere is given by its working-folder path,
    // followed by the dir path also tried. A folder or an empty file is reported with -4, not
    // skipped.
    for (const Case &c : cases) {
        host.clearLines();
        EXPECT_EQ(create(section(c.keys), "Task", dir), c.result) << c.line;
        std::vector<std::string> lines = configLines();
        // The expected line may be anywhere among the configuration lines; on failure all of them
        // are printed.
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end())
            << c.line << "\n"
            << ::testing::PrintToString(lines);
    }
    // tasks[1] is the task from the second case, the SMTPCAFILE one, which was created with 0. Its
    // smtpCaFile holds the resolved full path, not the name as written. The ternary avoids casting
    // and reading a null task.
    EXPECT_STREQ(tasks[1] ? static_cast<AlertTask *>(tasks[1])->smtpCaFile : "",
                 (dir + "/ca.pem").c_str());
}

// A list mail fills no agent words: a list task whose templates hold them is told once.
TEST_F(TaskConfigTest, ListTaskWithAgentWordsIsWarnedOnce)
{
    std::string list = dir + "/list.txt";
    // The 28 bytes are 10+1+2+1+14. The text holds count words but no USERNAME.
    fileWriteAll(list.c_str(), "AGENTCOUNT of LISTAGENTCOUNT", 28);
    struct Case {
        std::map<std::string, std::string> keys;
        std::string warning; // "" for none
    } cases[] = {
        {{{"SENDTOLIST", "on"}},
         "4|Warning, list mails fill no agent words: Template and ATTACHMENTTemplate (or "
         "SMTPSUBJECT) of this list task hold USERNAME, sent as written.\n"},
        {{{"SENDTOLIST", "on"}, {"LISTTemplate", list}, {"SMTPSUBJECT", "For USERNAME"}},
         "4|Warning, list mails fill no agent words: LISTTemplate (or SMTPSUBJECT) of this list "
         "task hold USERNAME, sent as written.\n"},
        {{{"SENDTOLIST", "on"}, {"LISTTemplate", list}}, ""},
        {{}, ""},
    };
    // A list task with the default templates is warned, naming Template and ATTACHMENTTemplate.
    // With a list template, the warning names LISTTemplate instead, here set off by the subject's
    // USERNAME. A list template and subject without USERNAME draw no warning, although the
    // template holds count words. A task that is not a list task is not warned.
    for (const Case &c : cases) {
        host.clearLines();
        ASSERT_EQ(create(section(c.keys)), 0);
        int warnings = 0;
        for (const std::string &line : configLines())
            warnings += line.find("list mails fill no agent words") != std::string::npos;
        // Exactly one line may mention the warning when one is expected and none otherwise, so a
        // warning repeated for each template fails here.
        EXPECT_EQ(warnings, c.warning.empty() ? 0 : 1);
        if (!c.warning.empty()) {
            // When a warning is given, it is the last configuration line.
            EXPECT_EQ(configLines().back(), c.warning);
        }
    }
}

// The connection cache keeps nothing with one mail a connection: such a task is told once.
TEST_F(TaskConfigTest, ConnectionCacheWithOneMailASessionIsWarned)
{
    const std::string warning =
        "4|Warning, SMTPCONNECTIONCACHE keeps no session while SMTPSESSIONMESSAGES is 1: set it "
        "above 1 (100 for a relay on another machine).\n";
    struct Case {
        std::map<std::string, std::string> keys;
        int warnings;
    } cases[] = {
        {{{"SMTPCONNECTIONCACHE", "on"}}, 1},
        {{{"SMTPCONNECTIONCACHE", "on"}, {"SMTPSESSIONMESSAGES", "100"}}, 0},
        {{{"SMTPSESSIONMESSAGES", "1"}}, 0},
    };
    // Turning the cache on with SMTPSESSIONMESSAGES left out is warned just as if it were 1. A
    // session size of 100 silences the warning, and a size of 1 without the cache draws none.
    for (const Case &c : cases) {
        host.clearLines();
        ASSERT_EQ(create(section(c.keys)), 0);
        std::vector<std::string> lines = configLines();
        // std::count matches whole lines, so the warning must match character for character and
        // appear the given number of times.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), warning), c.warnings)
            << ::testing::PrintToString(lines);
    }
}

// Templates and the subject are read as UTF-8; a text that is not UTF-8 is read as
// windows-1252 with one warning naming it and its first such byte, and the task is created.
// TEMPLATECHARSET names the set instead and silences the warning.
TEST_F(TaskConfigTest, TemplatesAreUtf8ElseWindows1252AndTheContentTypeNamesTheMailsSet)
{
    std::string latin = dir + "/latin.txt", good = dir + "/good.txt";
    // The first byte of latinText that is not ASCII follows three ASCII letters, so its warnings
    // name byte 3, counted from 0. goodText is valid UTF-8.
    const std::string latinText = "Caf\xE9 du jour \x80", goodText = "Caf\xC3\xA9 \xE2\x98\x95";
    fileWriteAll(latin.c_str(), latinText.data(), static_cast<int>(latinText.size()));
    fileWriteAll(good.c_str(), goodText.data(), static_cast<int>(goodText.size()));
    // This is what the latin file must be read as, whether through the windows-1252 fallback or
    // through TEMPLATECHARSET ISO-8859-1.
    const std::string latinAsUtf8 = "Caf\xC3\xA9 du jour \xE2\x82\xAC";
    struct Case {
        std::map<std::string, std::string> keys;
        int result;
        std::vector<std::string> lines;                  // the level-4 lines
        std::string mailTemplate, listTemplate, subject; // as stored, "" when not looked at
    } cases[] = {
        {{{"Template", latin}},
         0,
         {"4|Warning, parameter Template - file " + latin +
          " is not UTF-8 at byte 3: read as windows-1252.\n"},
         latinAsUtf8,
         "",
         ""},
        {{{"LISTTemplate", latin}},
         0,
         {"4|Warning, parameter ListTemplate - file " + latin +
          " is not UTF-8 at byte 3: read as windows-1252.\n"},
         "",
         latinAsUtf8,
         ""},
        {{{"SMTPSUBJECT", "News for Zo\xEB"}},
         0,
         {"4|Warning, parameter SmtpSubject is not UTF-8 at byte 11: read as windows-1252.\n"},
         "",
         "",
         "News for Zo\xC3\xAB"},
        {{{"Template", latin}, {"SMTPSUBJECT", "Zo\xEB"}, {"TEMPLATECHARSET", "ISO-8859-1"}},
         0,
         {},
         latinAsUtf8,
         "",
         "Zo\xC3\xAB"},
        {{{"Template", good}, {"TEMPLATECHARSET", "windows-1252"}},
         0,
         {},
         "Caf\xC3\x83\xC2\xA9 \xC3\xA2\xCB\x9C\xE2\x80\xA2",
         "",
         ""},
        {{{"Template", good}, {"TEMPLATECHARSET", "utf-8"}}, 0, {}, goodText, "", ""},
        {{{"Template", latin}, {"TEMPLATECHARSET", "utf-8"}},
         -4,
         {"4|Invalid configuration - Parameter Template - file " + latin +
          " is not UTF-8 at byte 3.\n"},
         "",
         "",
         ""},
        {{{"TEMPLATECHARSET", "klingon"}},
         -4,
         {"4|Invalid configuration - Parameter TemplateCharset names no character set a "
          "template can be written in: 'klingon'.\n"},
         "",
         "",
         ""},
        {{{"LISTTemplate", dir + "/none.txt"}},
         -4,
         {"4|Invalid configuration - Parameter ListTemplate - file " + dir +
          "/none.txt: no such file (working folder " + here() + ").\n"},
         "",
         "",
         ""},
        {{{"Template", good}, {"PREVIEWDIRECTORY", dir}}, 0, {}, goodText, "", ""},
    };
    // Without TEMPLATECHARSET, a template or subject that is not UTF-8 is warned once and
    // converted. Naming ISO-8859-1 converts both template and subject silently. Naming
    // windows-1252 for a UTF-8 file converts it again, so its multi-byte sequences come out
    // longer. Naming utf-8 keeps good UTF-8 but makes a non-UTF-8 file an error. An unknown set
    // name is an error.
    for (const Case &c : cases) {
        // Failures are tagged with the first expected problem line or, for cases with none, the
        // value of the case's first key.
        SCOPED_TRACE(c.lines.empty() ? c.keys.begin()->second : c.lines[0]);
        std::map<std::string, std::string> keys = c.keys;
        // emplace adds FIELDS only where the case lacks it, which keeps the empty-FIELDS warning
        // out of the level-4 lines compared below.
        keys.emplace("FIELDS", "TITLE");
        host.clearLines();
        EXPECT_EQ(create(section(keys)), c.result);
        std::vector<std::string> problems;
        for (const std::string &line : configLines())
            if (line.rfind("4|", 0) == 0) problems.push_back(line);
        EXPECT_EQ(problems, c.lines);
        // Each pair joins an expected text with the field stored in the task. The reference binds
        // to the case's own string, so nothing is copied.
        const std::pair<const std::string &, const char *> stored[] = {
            {c.mailTemplate, last->mailTemplate},
            {c.listTemplate, last->listTemplate},
            {c.subject, last->subject}};
        for (const auto &text : stored) {
            // An empty expectation means the field is not checked in that case; for example, the
            // subject is checked only in the two subject cases.
            if (text.first.empty()) continue;
            // A null field is compared as "<null>", so a missing text fails the comparison instead
            // of building a std::string from a null pointer.
            EXPECT_EQ(text.second != nullptr ? text.second : "<null>", text.first);
        }
    }
    // Only the last case sets PREVIEWDIRECTORY, so after the loop its preview note is the last
    // configuration line and last is that task. These checks must run before the content-type
    // tasks below replace last.
    EXPECT_EQ(configLines().back(), "2|Preview: mails are written to " + dir + " and not sent\n");
    EXPECT_STREQ(last->previewDirectory, dir.c_str());

    struct TypeCase {
        const char *type;
        int charsetId;
    } types[] = {{"text/plain", -1},
                 {"text/plain; charset=ISO-8859-1", 0},
                 {"text/html; charset=\"windows-1252\"", 27},
                 {"text/plain;charset=utf-8", 1},
                 {"text/plain; charset=no-such-set", -1}};
    // contentCharset comes from the charset parameter of CONTENTTYPE. A type without one and a set
    // name the module does not know both give -1. Quotes around the name and no blank after the
    // semicolon are accepted.
    for (const TypeCase &t : types) {
        ASSERT_EQ(create(section({{"CONTENTTYPE", t.type}})), 0);
        EXPECT_EQ(last->contentCharset, t.charsetId) << t.type;
    }
}

TEST_F(TaskConfigTest, DefaultSectionAndExtensions)
{
    // The Default section supplies port, query timeout, retries and credentials; the Task section
    // only turns TLS verification off.
    std::string text = "[Default]\nSMTPPORT=465\nKOVATIMEOUT=2500\nKOVARETRIES=3\n"
                        "SMTPSENDUSERNAME=\"ann\"\nSMTPSENDPASSWORD=secret\n" +
                        section({{"SMTPTLSVERIFY", "off"}});
    ASSERT_EQ(create(text), 0);
    EXPECT_EQ(last->smtpPort, 465);
    EXPECT_EQ(last->smtpSecurity, 1) << "port 465 speaks TLS";
    EXPECT_EQ(last->smtpTlsVerify, 0);
    // The quotes around the user name are removed when it is read.
    EXPECT_STREQ(last->smtpUserName, "ann");
    // The Default values reach the connection in place of the 10000 and 1 seen with the base
    // section.
    EXPECT_EQ(option(last->connection, "NQIO TIMEOUT"), "2500");
    EXPECT_EQ(option(last->connection, "NQIO RETRIES"), "3");

    host.clearLines();
    // An SMTPSECURITY value other than starttls, tls or none ends creation with -4.
    EXPECT_EQ(create(section({{"SMTPSECURITY", "sometimes"}})), -4);
    EXPECT_TRUE(host.logged("Invalid configuration - Parameter SmtpSecurity must be starttls, "
                            "tls or none: 'sometimes'.\n"));
    // Every recorded line, whatever its slot or level, is searched for the password text, and it
    // must appear in none.
    for (auto &line : host.recorder().lines)
        EXPECT_EQ(line.text.find("secret"), std::string::npos) << line.text;
}

// Every mistake a first configuration makes gets one line that says what to change; keys that
// are only misplaced or misspelled leave the task working.
TEST_F(TaskConfigTest, BrokenConfigurationsNameTheirMistake)
{
    // One broken configuration. Unknown keys are only warned, with a suggestion when a known key
    // is close to the name. Numbers skip leading blanks and a plus sign and keep their leading
    // digits, with a warning for any text after them. No leading digit, a value out of range
    // (65536 for a port, 0 for the timeout, 99999999999 for retries) or a negative key is an error
    // with -4.
    struct Case {
        std::string extraDefault; // lines added in [Default]
        std::map<std::string, std::string> keys;
        std::vector<std::string> lines; // every line but the two level-2 notes
        int result;
    } cases[] = {
        {"",
         {{"ALERTRETRAINEDAGENTONLY", "off"}},
         {"4|Warning, unknown parameter ALERTRETRAINEDAGENTONLY in section Task; did you mean "
          "ALERTRETRAINEDAGENTSONLY?\n"},
         0},
        {"SMTPPROT=2525\n",
         {},
         {"4|Warning, unknown parameter SMTPPROT in section Default; did you mean SMTPPORT?\n"},
         0},
        {"", {{"COLOUR", "blue"}}, {"4|Warning, unknown parameter COLOUR in section Task\n"}, 0},
        {"",
         {{"SMTPPORT", "abc"}},
         {"4|Invalid configuration - Parameter SMTPPORT must be a number from 1 to 65535: "
          "'abc'.\n"},
         -4},
        {"",
         {{"SMTPPORT", "25x"}},
         {"4|Warning, parameter SMTPPORT reads as 25: 'x' after the number is ignored.\n"},
         0},
        {"",
         {{"SMTPPORT", "2525 # relay"}},
         {"4|Warning, parameter SMTPPORT reads as 2525: '# relay' after the number is ignored.\n"},
         0},
        {"SMTPPORT= +25 abc\n",
         {},
         {"4|Warning, parameter SMTPPORT reads as 25: 'abc' after the number is ignored.\n"},
         0},
        {"",
         {{"SMTPPORT", "# 25"}},
         {"4|Invalid configuration - Parameter SMTPPORT must be a number from 1 to 65535: "
          "'# 25'.\n"},
         -4},
        {"",
         {{"SMTPPORT", "65536 relay"}},
         {"4|Invalid configuration - Parameter SMTPPORT must be a number from 1 to 65535: "
          "'65536 relay'.\n"},
         -4},
        {"",
         {{"KOVAKEY1", "12 3456"}},
         {"4|Warning, parameter KOVAKEY1: the text after the number is ignored.\n"},
         0},
        {"",
         {{"KOVATIMEOUT", "0"}},
         {"4|Invalid configuration - Parameter KOVATIMEOUT must be a number from 1 to 3600000: "
          "'0'.\n"},
         -4},
        {"KOVARETRIES=99999999999\n",
         {},
         {"4|Invalid configuration - Parameter KOVARETRIES must be a number from 1 to 100: "
          "'99999999999'.\n"},
         -4},
        {"",
         {{"KOVAKEY1", "-1ab"}},
         {"4|Invalid configuration - Parameter KOVAKEY1 must be a number from 0 to 4294967295.\n"},
         -4},
        {"",
         {{"KOVAPROXY", "proxy.example.org"}},
         {"4|Invalid configuration - Parameter KOVAPROXY must be host:port or QUILN_AUTOPROXY: "
          "'proxy.example.org'.\n"},
         -4},
        {"",
         {{"KOVAPROXY", "alice:Pr0xy@proxy.example.org:3128"}},
         {"4|Invalid configuration - Parameter KOVAPROXY must be host:port or QUILN_AUTOPROXY.\n"},
         -4},
        {"",
         {{"FIELDS", ""}},
         {"4|Warning, parameter FIELDS is empty: the queries of this task carry no text and match "
          "no agent.\n"},
         0},
        {"", {{"FIELDS", " TITLE , CATEGORY"}, {"FIELDMAPPINGS", "DRETITLE, DRECATEGORY "}}, {}, 0},
        {"", {{"FIELDS", "TITLE,CATEGORY"}}, {}, 0},
        {"", {{"FIELDS", "TITLE,ZNECONTENT"}, {"FIELDMAPPINGS", "DRETITLE"}}, {}, 0},
        {"",
         {{"FIELDS", "TITLE,CATEGORY,AUTHOR"}, {"FIELDMAPPINGS", "A,B"}},
         {"4|Invalid configuration - Parameters Fields and FieldMappings must contain the same "
          "number of field names.\n"},
         -4},
    };
    // KOVAPROXY without a port is refused. A proxy value with a name and password before '@' is
    // refused too, and that message leaves the value out, as the negative-key one does. Trimmed
    // lists and fields with fewer mappings draw no line at all.
    for (const Case &c : cases) {
        // FIELDS starts as TITLE, so the empty-FIELDS warning appears only where a case removes
        // it; the case's own keys overwrite this one.
        std::map<std::string, std::string> keys = {{"FIELDS", "TITLE"}};
        for (auto &key : c.keys) keys[key.first] = key.second;
        SCOPED_TRACE(c.lines.empty() ? keys.begin()->second : c.lines[0]);
        host.clearLines();
        // A Default header is always written, even when extraDefault is empty, so a misspelled key
        // placed there is reported with section Default.
        EXPECT_EQ(create("[Default]\n" + c.extraDefault + section(keys)), c.result);
        std::vector<std::string> problems;
        for (const std::string &line : configLines())
            if (line.rfind("2|", 0) != 0) problems.push_back(line);
        // Every line that is not a level-2 note is compared, in full and in order, so any extra
        // warning also fails a case.
        EXPECT_EQ(problems, c.lines);
    }
}

// A number with words after it is read as written: its leading digits.
TEST_F(TaskConfigTest, NumbersWithTrailingWordsKeepTheirLeadingDigits)
{
    // Both values draw a trailing-text warning, yet the task is created with 0.
    ASSERT_EQ(create(section({{"SMTPPORT", "2525 # relay"}, {"KOVAKEY1", "12 3456"}})), 0);
    // The stored numbers are just the leading digits: 2525 and 12.
    EXPECT_EQ(last->smtpPort, 2525);
    EXPECT_EQ(last->keyWords[0], 12);
}

TEST_F(TaskConfigTest, ListsAreTrimmedAndMappingsDefaultToTheFieldNames)
{
    struct Case {
        std::string fields, mappings;
        std::vector<std::string> names, mapped;
    } cases[] = {
        {"TITLE, CATEGORY", "", {"TITLE", "CATEGORY"}, {"TITLE", "CATEGORY"}},
        {" TITLE ,, ZNECONTENT", "DRETITLE", {"TITLE", "ZNECONTENT"}, {"DRETITLE", "ZNECONTENT"}},
        {"TITLE,ZNECONTENT", "DRETITLE, BODY", {"TITLE", "ZNECONTENT"}, {"DRETITLE", "BODY"}},
    };
    // section removes an empty FIELDMAPPINGS, so mappings default to the field names. An empty
    // item between two commas is dropped. Where mappings are fewer than fields, the missing ones
    // take the field name, as ZNECONTENT does in the second case.
    for (const Case &c : cases) {
        ASSERT_EQ(create(section({{"FIELDS", c.fields}, {"FIELDMAPPINGS", c.mappings}})), 0);
        std::vector<std::string> names, mapped;
        // fieldsCount counts the names in fields, while fieldCount counts the entries of
        // fieldMappings; in these cases they come to the same number.
        for (int i = 0; i < last->fieldsCount; i++) names.push_back(last->fields[i]);
        for (int i = 0; i < last->fieldCount; i++) mapped.push_back(last->fieldMappings[i]);
        EXPECT_EQ(names, c.names) << c.fields;
        EXPECT_EQ(mapped, c.mapped) << c.fields;
    }
}

TEST_F(TaskConfigTest, AbsentNextTaskIsNoError)
{
    // With NextTask removed there is no Next task note, and no warning or error takes its place.
    ASSERT_EQ(create(section({{"NextTask", ""}, {"FIELDS", "TITLE"}})), 0);
    EXPECT_EQ(configLines(), (std::vector<std::string>{
                                 "2|Set to KOVAServer search.example.org:9000\n",
                                 "2|Template file " + dir + "/mail.txt\n",
                                 "2|AttachmentTemplate file " + dir + "/attach.txt\n",
                             }));
}

// How the task's mails arrive is checked when it is made: a DKIM key that cannot sign fails
// the task naming its file, and so do a List-Id domain or an attachment type that could not
// be written into a header.
TEST_F(TaskConfigTest, ArrivalSettingsAreCheckedWhenTheTaskIsMade)
{
    std::string weak = dir + "/weak.pem", good = dir + "/good.pem", junk = dir + "/junk.pem";
    // Appended to each openssl command so its standard error is discarded.
    std::string quiet = " 2>/dev/null";
    // system returns 0 only when the openssl command ran and succeeded, so a machine without it
    // fails here rather than in the cases. The 1024-bit RSA key is the one expected to be refused.
    ASSERT_EQ(system(("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out '" +
                      weak + "'" + quiet)
                         .c_str()),
              0);
    ASSERT_EQ(system(("openssl genpkey -algorithm ed25519 -out '" + good + "'" + quiet).c_str()),
              0);
    // Ten bytes of text with no PEM key in them.
    fileWriteAll(junk.c_str(), "not a key\n", 10);
    // The three DKIM keys go together, with FIELDS set so that the only level-4 line is the one
    // under test.
    auto dkim = [](const std::string &key) {
        return std::map<std::string, std::string>{{"DKIMDOMAIN", "example.org"},
                                                  {"DKIMSELECTOR", "s1"},
                                                  {"DKIMKEYFILE", key},
                                                  {"FIELDS", "TITLE"}};
    };
    const std::string invalid = "4|Invalid configuration - Parameter ";
    struct Case {
        std::map<std::string, std::string> keys;
        std::string line; // the one level-4 line, "" for none
        int result;
    } cases[] = {
        {dkim(good), "", 0},
        {dkim(weak),
         invalid + "DKIMKEYFILE - file " + weak + " holds an RSA key shorter than 2048 bits.\n",
         -4},
        {dkim(junk), invalid + "DKIMKEYFILE - file " + junk + " holds no unencrypted PEM private key.\n",
         -4},
        {dkim(dir + "/none.pem"),
         invalid + "DKIMKEYFILE - file " + dir + "/none.pem: no such file (working folder " +
             here() + ").\n",
         -4},
        {{{"DKIMDOMAIN", "example.org"}, {"FIELDS", "TITLE"}},
         "4|Invalid configuration - Parameters DKIMDOMAIN, DKIMSELECTOR and DKIMKEYFILE go "
         "together.\n",
         -4},
        {{{"LISTIDDOMAIN", "lists example.org"}, {"FIELDS", "TITLE"}},
         invalid + "LISTIDDOMAIN must be a domain name: 'lists example.org'.\n", -4},
        {{{"LISTIDDOMAIN", "lists.example.org"}, {"FIELDS", "TITLE"}}, "", 0},
        {{{"ATTACHMENTTYPE", "text/plain; x=<y>"}, {"FIELDS", "TITLE"}},
         invalid + "ATTACHMENTTYPE must be detect or a content type: 'text/plain; x=<y>'.\n", -4},
        {{{"ATTACHMENTTYPE", "detect"}, {"FIELDS", "TITLE"}}, "", 0},
        {{{"ATTACHMENTTYPE", "application/pdf"}, {"FIELDS", "TITLE"}}, "", 0},
    };
    // The cases have no names, so each one is traced by its index.
    int number = 0;
    // A short RSA key, a file without a PEM key and a missing file each fail with a message naming
    // the file. DKIMDOMAIN alone fails. A List-Id domain with a blank and an attachment type
    // holding angle brackets are refused, while a dotted domain, detect and a plain content type
    // pass.
    for (const Case &c : cases) {
        SCOPED_TRACE("case " + std::to_string(number++));
        host.clearLines();
        EXPECT_EQ(create(section(c.keys)), c.result);
        std::vector<std::string> problems;
        for (const std::string &line : configLines())
            if (line.rfind("4|", 0) == 0) problems.push_back(line);
        // Each case gives exactly the one expected level-4 line, or none.
        EXPECT_EQ(problems, c.line.empty() ? std::vector<std::string>{}
                                           : std::vector<std::string>{c.line});
        // On success with a key file, the dkim member is already set, so the key is loaded when
        // the task is made.
        if (c.result == 0 && c.keys.count("DKIMKEYFILE")) {
            EXPECT_NE(last->dkim, nullptr);
        }
    }
}

// Unsubscribe links and return paths need a token word, plain addresses, a secret long enough
// and a ledger; each mistake is named and refuses the task, the secret is never shown.
TEST_F(TaskConfigTest, MailThatArrivesNeedsItsSecretLedgerAndPlainAddresses)
{
    // At 7+1+10+1+3+1+4 = 27 characters, this secret passes the 16-character minimum.
    const std::string secret = "sixteen characters and more";
    const std::string ledger = dir + "/ledger.db";
    // This URL holds both the UNSUBSCRIBETOKEN word and USERNAME.
    const std::string url = "https://alerts.example.org/u/UNSUBSCRIBETOKEN?n=USERNAME";
    struct Case {
        std::map<std::string, std::string> keys;
        const char *line; // the one configuration error, null for none
    } cases[] = {
        {{{"UNSUBSCRIBEURL", url},
          {"UNSUBSCRIBESECRET", secret},
          {"LEDGERFILE", ledger},
          {"UNSUBSCRIBEMAILTO", "stop@example.org"},
          {"BOUNCEADDRESS", "bounces@example.org"}},
         nullptr},
        {{{"UNSUBSCRIBEURL", url}, {"LEDGERFILE", ledger}},
         "Invalid configuration - Parameter UNSUBSCRIBEURL needs UNSUBSCRIBESECRET of 16 "
         "characters or more.\n"},
        {{{"BOUNCEADDRESS", "bounces@example.org"},
          {"UNSUBSCRIBESECRET", "short"},
          {"LEDGERFILE", ledger}},
         "Invalid configuration - Parameter BOUNCEADDRESS needs UNSUBSCRIBESECRET of 16 "
         "characters or more.\n"},
        {{{"UNSUBSCRIBEMAILTO", "stop@example.org"}, {"UNSUBSCRIBESECRET", secret}},
         "Invalid configuration - Parameter UNSUBSCRIBEMAILTO needs LEDGERFILE or LEDGER: the "
         "suppression list is kept there.\n"},
        {{{"UNSUBSCRIBEURL", "https://alerts.example.org/u?n=USERNAME"},
          {"UNSUBSCRIBESECRET", secret},
          {"LEDGERFILE", ledger}},
         "Invalid configuration - Parameter UNSUBSCRIBEURL must hold UNSUBSCRIBETOKEN: without it "
         "anybody could unsubscribe anybody.\n"},
        {{{"UNSUBSCRIBEURL", "ftp://x/UNSUBSCRIBETOKEN"},
          {"UNSUBSCRIBESECRET", secret},
          {"LEDGERFILE", ledger}},
         "Invalid configuration - Parameter UNSUBSCRIBEURL must be an http or https URL without "
         "blanks or angle brackets.\n"},
        {{{"BOUNCEADDRESS", "bounces+x@example.org"},
          {"UNSUBSCRIBESECRET", secret},
          {"LEDGERFILE", ledger}},
         "Invalid configuration - Parameter BOUNCEADDRESS must be a plain mail address without "
         "'+'.\n"},
        {{{"UNSUBSCRIBEMAILTO", "stop me@example.org"},
          {"UNSUBSCRIBESECRET", secret},
          {"LEDGERFILE", ledger}},
         "Invalid configuration - Parameter UNSUBSCRIBEMAILTO must be a plain mail address.\n"},
    };
    // The first case combines all five keys and passes. Each of the others fails with one error: a
    // URL without a secret, a bounce address with a five-character secret, a mailto without a
    // ledger, a URL without the token word, a URL that is not http, a bounce address with '+', and
    // an address with a blank.
    for (const Case &c : cases) {
        // The recorder's lines are cleared directly, so each case sees only its own creation.
        host.recorder().lines.clear();
        int result = create(section(c.keys));
        std::vector<std::string> warnings;
        for (const std::string &line : configLines()) {
            // Every configuration line is checked for the secret, in passing and failing cases
            // alike.
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
            // Only lines starting with "4|Invalid" are collected, with the "4|" cut off so they
            // compare with the case's text.
            if (line.rfind("4|Invalid", 0) == 0) warnings.push_back(line.substr(2));
        }
        // A case with an expected error must return -4, any other case 0.
        EXPECT_EQ(result, c.line != nullptr ? -4 : 0) << (c.line ? c.line : "good");
        EXPECT_EQ(warnings, c.line != nullptr ? std::vector<std::string>{c.line}
                                              : std::vector<std::string>{});
    }
}
