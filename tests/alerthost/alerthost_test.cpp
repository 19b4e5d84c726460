/* alerthost_test.cpp - the pipeline host with a stand-in module: the task chain and its loop
 * stop, documents and field look-ups, malformed lines, statistics, create-task failures,
 * usage and configuration errors, and the module's orderly unload. */
#include "tool_process.h"

#include <gtest/gtest.h>
#include <csignal>
#include <fcntl.h>
#include <algorithm>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

class AlertHost : public ::testing::Test
{
  protected:
    TempDir dir;

    // A configuration with the given [Pipeline] lines and task sections appended.
    std::string config(const std::string &pipeline, const std::string &sections)
    {
        std::string path = dir.file("alert.cfg");
        writeFile(path, "[Pipeline]\nModule=" FAKE_MODULE_PATH "\nLogFile=" + dir.file("log") +
                            "\n" + pipeline + "\n" + sections);
        return path;
    }

    int run(const std::vector<std::string> &args, std::string *out,
            const std::string &input = "/dev/null")
    {
        return runTool(ALERTHOST_PATH, args, out, input);
    }

    std::vector<std::string> logLines() const
    {
        std::vector<std::string> lines;
        std::istringstream in(readFile(dir.file("log")));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    // The stand-in module's lines for the documents of one task.
    std::vector<std::string> documentLines(const std::string &task) const
    {
        std::vector<std::string> found;
        for (const std::string &message : messages(task))
            if (message.rfind("records=", 0) == 0) found.push_back(message);
        return found;
    }

    // Log messages of one task, without time and level.
    std::vector<std::string> messages(const std::string &task) const
    {
        std::vector<std::string> found;
        for (const std::string &line : logLines()) {
            size_t at = line.find(" " + task + ": ");
            if (at != std::string::npos) found.push_back(line.substr(at + task.size() + 3));
        }
        return found;
    }
};

TEST_F(AlertHost, FollowsTheTaskChainAndStopsOnALoop)
{
    std::string cfg = config("Tasks=First, Second ,Third\nFirstTask=First",
                             "[First]\nNextTask=second\n[Second]\nNextTask=First\n[Third]\n");
    writeFile(dir.file("docs.jsonl"), "{\"title\": \" one \"}\n{\"title\": \"two\"}\n");
    std::string out;
    EXPECT_EQ(run({"--config", cfg, "--workers", "1", "--stats-json", dir.file("stats.json"),
                   dir.file("docs.jsonl")},
                  &out),
              0)
        << out;
    EXPECT_EQ(messages("First").size(), 1u + 2u + 0u + 1u) << "create, two documents, destroy";
    EXPECT_EQ(messages("Second").size(), 1u + 2u + 1u + 1u)
        << "create, two documents, the loop, destroy";
    EXPECT_NE(out.find("task First: AlertDocumentInputs=2 AlertMatches=2 AlertQueryFailures=0"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("task Second: AlertDocumentInputs=2"), std::string::npos);
    EXPECT_NE(out.find("task Third: AlertDocumentInputs=0"), std::string::npos);
    std::string json = readFile(dir.file("stats.json"));
    EXPECT_NE(json.find("\"documents\": 2"), std::string::npos) << json;
    EXPECT_NE(json.find("\"Third\": {\n      \"AlertDocumentInputs\": 0"), std::string::npos)
        << json;
    int loops = 0;
    for (const std::string &message : messages("Second"))
        loops += message.find("loop") != std::string::npos;
    EXPECT_EQ(loops, 1) << "the loop is reported once, not per document";

    // Every line reads "time level task: message".
    std::regex shape(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \d \S+: .*)");
    for (const std::string &line : logLines())
        EXPECT_TRUE(std::regex_match(line, shape)) << line;
}

TEST_F(AlertHost, DocumentsListsAndFieldLookups)
{
    std::string cfg = config("Tasks=A", "[A]\nField=category\n");
    writeFile(dir.file("docs.jsonl"),
              "{\"title\": \"t1\", \"fields\": {\"CATEGORY\": [\"x\", \"y\"]}}\n"
              "\n"
              "[{\"title\": \"t2\", \"fields\": {\"Category\": \"z\"}}, {\"title\": \"t3\"}]\n"
              "{\"title\": \"t4\", \"fields\": {\"category\": 7}}\n"
              "{\"title\": \"t5\"}\n");
    std::string out;
    EXPECT_EQ(run({"--config", cfg, "--workers", "1", "-"}, &out, dir.file("docs.jsonl")), 0)
        << out;
    std::vector<std::string> seen = documentLines("A");
    ASSERT_GE(seen.size(), 4u);
    EXPECT_EQ(seen[0], "records=1 category=x|y title=t1");
    EXPECT_EQ(seen[1], "records=2 category=z title=t2");
    EXPECT_EQ(seen[2], "records=1 category=7 title=t4");
    EXPECT_EQ(seen[3], "records=1 category=(none) title=t5");
}

TEST_F(AlertHost, MalformedLinesAreReportedAndSkipped)
{
    std::string cfg = config("Tasks=A", "[A]\nField=title\n");
    writeFile(dir.file("docs.jsonl"), "{\"title\": \"good\"}\n"
                                      "{\"title\": \n"
                                      "[]\n"
                                      "{\"title\": 5}\n"
                                      "\"just text\"\n"
                                      "{\"title\": \"also good\", \"fields\": 3}\n"
                                      "{\"title\": \"last\"}");
    std::string out;
    EXPECT_EQ(
        run({"--config", cfg, "--workers", "1", "--stats-json", dir.file("s.json"),
             dir.file("docs.jsonl")},
            &out),
        3)
        << out;
    std::string log = readFile(dir.file("log"));
    for (int line : {2, 3, 4, 5, 6})
        EXPECT_NE(log.find("docs.jsonl:" + std::to_string(line) + ": "), std::string::npos)
            << line << "\n"
            << log;
    std::vector<std::string> seen = documentLines("A");
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0], "records=1 title=good title=good");
    EXPECT_EQ(seen[1], "records=1 title=last title=last") << "a last line without line feed";
    EXPECT_NE(readFile(dir.file("s.json")).find("\"skippedLines\": 5"), std::string::npos);
    // The parser's reason with the column; the summary counts the skipped lines.
    EXPECT_NE(log.find("docs.jsonl:2: not valid JSON at column 11: syntax error while parsing "
                       "value - unexpected end of input"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("run summary: 2 documents, 2 matches, 0 query failures, 5 lines skipped"),
              std::string::npos)
        << log;
}

// Copying, printing and releasing a JSON value recurse once per level: a line of 100,000
// nested brackets used to overflow the host's stack.
TEST_F(AlertHost, DeeplyNestedLinesAreReportedAndSkipped)
{
    std::string cfg = config("Tasks=A", "[A]\nField=title\n");
    const std::string open(100000, '['), close(100000, ']');
    std::string deep64 = "{\"title\": \"nested\", \"fields\": {\"x\": " + std::string(62, '[') +
                         "\"[[[\"" + std::string(62, ']') + "}}";
    writeFile(dir.file("docs.jsonl"), "{\"title\": \"first\"}\n"
                                      "{\"title\": " +
                                          open + close + "}\n" + "{\"fields\": {\"x\": " + open +
                                          close + "}}\n" + open + close + "\n" + deep64 +
                                          "\n{\"title\": \"last\"}\n");
    std::string out;
    EXPECT_EQ(
        run({"--config", cfg, "--workers", "1", "--stats-json", dir.file("s.json"),
             dir.file("docs.jsonl")},
            &out),
        3)
        << out;
    std::string log = readFile(dir.file("log"));
    for (int line : {2, 3, 4})
        EXPECT_NE(
            log.find("docs.jsonl:" + std::to_string(line) + ": nesting deeper than 64 levels"),
            std::string::npos)
            << line;
    std::vector<std::string> seen = documentLines("A");
    ASSERT_GE(seen.size(), 3u) << log;
    EXPECT_EQ(seen[0], "records=1 title=first title=first");
    EXPECT_EQ(seen[1], "records=1 title=nested title=nested") << "64 levels are still read";
    EXPECT_EQ(seen[2], "records=1 title=last title=last");
}

TEST_F(AlertHost, TaskThatCannotBeCreatedStopsBeforeAnyDocument)
{
    std::string cfg = config("Tasks=A,B", "[A]\n[B]\nFailCreate=yes\n");
    writeFile(dir.file("docs.jsonl"), "{\"title\": \"t\"}\n");
    std::string out;
    EXPECT_EQ(run({"--config", cfg, dir.file("docs.jsonl")}, &out), 2);
    std::string log = readFile(dir.file("log"));
    EXPECT_NE(log.find("B: the task cannot be created (result -4)"), std::string::npos) << log;
    EXPECT_EQ(log.find("records="), std::string::npos) << "no document was processed";
    // Both tasks are destroyed and the library shut down even so.
    EXPECT_EQ(messages("A").back(), "destroyed");
    EXPECT_EQ(messages("B").back(), "destroyed");
    EXPECT_NE(log.find("shut down"), std::string::npos);
}

// A module that registers no commands cannot be checked or flushed: the host says so and never
// reports success for what it could not ask.
TEST_F(AlertHost, AModuleWithoutCommandsIsNeitherCheckedNorFlushed)
{
    std::string cfg = config("Tasks=A", "[A]\n");
    std::string out;
    EXPECT_EQ(run({"--config", cfg, "--flush-spool", dir.file("spool")}, &out), 1) << out;
    std::string log = readFile(dir.file("log"));
    EXPECT_NE(log.find("the module has no spool-pending command"), std::string::npos) << log;
    EXPECT_EQ(log.find("mails pending"), std::string::npos) << log;
    EXPECT_EQ(run({"--config", cfg, "--check"}, &out), 4);
    EXPECT_NE(out.find("not checked"), std::string::npos) << out;
    EXPECT_EQ(run({"--help-keys", "--module", FAKE_MODULE_PATH}, &out), 2);
}

TEST_F(AlertHost, TaskOptionOverridesFirstTaskAndLevelsFilter)
{
    std::string cfg = config("Tasks=A,B\nFirstTask=A\nLogLevel=5", "[A]\nNextTask=B\n[B]\n");
    writeFile(dir.file("docs.jsonl"), "{\"title\": \"t\"}\n");
    std::string out;
    EXPECT_EQ(
        run({"--config", cfg, "--task", "b", "--log-level", "4", dir.file("docs.jsonl")}, &out), 0)
        << out;
    EXPECT_NE(out.find("task A: AlertDocumentInputs=0"), std::string::npos) << out;
    EXPECT_NE(out.find("task B: AlertDocumentInputs=1"), std::string::npos) << out;
    EXPECT_EQ(readFile(dir.file("log")).find("records="), std::string::npos)
        << "level 5 lines are filtered at level 4";
}

TEST_F(AlertHost, RelativeModulePathIsTakenFromTheConfigurationsFolder)
{
    ASSERT_EQ(symlink(FAKE_MODULE_PATH, dir.file("module.so").c_str()), 0);
    std::string path = dir.file("relative.cfg");
    writeFile(path,
              "[Pipeline]\nModule=module.so\nTasks=A\nLogFile=" + dir.file("log") + "\n[A]\n");
    writeFile(dir.file("docs.jsonl"), "{\"title\": \"t\"}\n");
    std::string out;
    EXPECT_EQ(run({"--config", path, dir.file("docs.jsonl")}, &out), 0) << out;
    EXPECT_NE(readFile(dir.file("log")).find(dir.file("module.so")), std::string::npos);
}

// The closing summary is always in the log, whatever the level; --strict turns queries that
// failed or mails that were not delivered into exit 4.
TEST_F(AlertHost, SummaryAndStrictExit)
{
    struct Case {
        std::string task;
        std::vector<std::string> summary; // messages of "alerthost" from "run summary" on
        int code, strictCode;
    } cases[] = {
        {"", {"run summary: 2 documents, 2 matches, 0 query failures"}, 0, 0},
        {"FailQueries=yes\n",
         {"run summary: 2 documents, 2 matches, 2 query failures",
          "every query of this run failed: no agent was matched and no alert sent; the lines "
          "after \"Error, KOVAServer not found.\" say why"},
         4,
         4},
        {"Mails=3,0,0,0\n",
         {"run summary: 2 documents, 2 matches, 0 query failures; mails 6 accepted, 0 deferred, "
          "0 failed, 0 uncertain"},
         0,
         0},
        {"Mails=2,1,0,1\n",
         {"run summary: 2 documents, 2 matches, 0 query failures; mails 4 accepted, 2 deferred, "
          "0 failed, 2 uncertain"},
         0,
         4},
        {"Mails=0,1,2,0\n",
         {"run summary: 2 documents, 2 matches, 0 query failures; mails 0 accepted, 2 deferred, "
          "4 failed, 0 uncertain",
          "no mail of this run was accepted by the SMTP relay: 6 not delivered"},
         4,
         4},
    };
    writeFile(dir.file("docs.jsonl"), "{\"title\": \"a\"}\n{\"title\": \"b\"}\n");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.task);
        std::string cfg = config("Tasks=A\nLogLevel=1", "[A]\n[A.test]\n" + c.task);
        for (bool strict : {false, true}) {
            unlink(dir.file("log").c_str());
            std::vector<std::string> args = {"--config", cfg, dir.file("docs.jsonl")};
            if (strict) args.push_back("--strict");
            std::string out;
            EXPECT_EQ(run(args, &out), strict ? c.strictCode : c.code) << out;
            std::vector<std::string> summary;
            for (const std::string &m : messages("alerthost"))
                if (m.rfind("run summary", 0) == 0 || !summary.empty()) summary.push_back(m);
            EXPECT_EQ(summary, c.summary);
        }
    }
}

TEST_F(AlertHost, PipelineKeysAreCheckedAndLibraryLinesJoinTheLog)
{
    std::string cfg = config("Tasks=A\nLogLevl=5\nColour=blue\n[ConfigHelp]\nListUnused=on",
                             "[Default]\nField=TITLE\n[A]\n");
    writeFile(dir.file("docs.jsonl"), "{\"title\": \"t\"}\n");
    std::string out;
    EXPECT_EQ(run({"--config", cfg, dir.file("docs.jsonl")}, &out), 0) << out;
    std::vector<std::string> host = messages("alerthost");
    EXPECT_NE(std::find(host.begin(), host.end(),
                        "Warning, unknown parameter LogLevl in section Pipeline; did you mean "
                        "LogLevel?"),
              host.end());
    EXPECT_NE(std::find(host.begin(), host.end(),
                        "Warning, unknown parameter Colour in section Pipeline"),
              host.end());
    std::vector<std::string> library = messages("library");
    EXPECT_NE(std::find(library.begin(), library.end(), "Config entries used this run:"),
              library.end())
        << "ListUnused shows without a LibraryLog";
    EXPECT_NE(std::find(library.begin(), library.end(), "  N LogLevl"), library.end());
}

// README's key table and --help-keys come from the same place: every row, in order, with the
// same type, default and meaning.
TEST_F(AlertHost, ReadmeKeyTableIsTheModulesKeyTable)
{
    std::string readme = readFile(std::string(ALERT_SOURCE_DIR) + "/README.md");
    size_t section = readme.find("## Alert task keys");
    ASSERT_NE(section, std::string::npos);
    size_t table = readme.find("| key | type | default | meaning |", section);
    ASSERT_NE(table, std::string::npos);
    std::vector<std::string> expected;
    std::istringstream in(readme.substr(table));
    std::string line;
    std::getline(in, line); // the head
    std::getline(in, line); // the rule
    while (std::getline(in, line) && line.rfind("| ", 0) == 0) {
        std::vector<std::string> cells;
        std::string cell;
        for (size_t i = 1; i < line.size(); ++i) {
            if (line[i] == '|' && line[i - 1] != '\\') {
                cells.push_back(cell);
                cell.clear();
            } else if (line[i] != '`' && line[i] != '\\') {
                cell += line[i];
            }
        }
        ASSERT_EQ(cells.size(), 4u) << line;
        for (std::string &c : cells) c = c.substr(1, c.size() - 2); // the blanks around
        char formatted[1024];
        snprintf(formatted, sizeof formatted, "%-24s %-24s %-10s %s", cells[0].c_str(),
                 cells[1].c_str(), cells[2].c_str(), cells[3].c_str());
        expected.push_back(formatted);
    }
    std::string out;
    ASSERT_EQ(run({"--help-keys"}, &out), 0);
    std::vector<std::string> printed;
    std::istringstream help(out.substr(out.find("\nKEY ") + 1));
    std::getline(help, line);
    while (std::getline(help, line))
        printed.push_back(line);
    EXPECT_GT(printed.size(), 30u);
    EXPECT_EQ(expected, printed);
}

TEST_F(AlertHost, UsageAndConfigurationErrors)
{
    std::string good = "[A]\n";
    struct Case {
        std::string pipeline;
        std::vector<std::string> extra;
        int code;
        const char *message;
    };
    const Case cases[] = {
        {"Tasks=", {}, 2, "no tasks"},
        {"Tasks=A,Missing", {}, 2, "Missing has no section"},
        {"Tasks=A\nFirstTask=Z", {}, 2, "first task Z"},
        {"Tasks=A\nLogLevel=loud", {}, 2, "LogLevel"},
        {"Tasks=A", {"--module", dir.file("nothing.so")}, 2, "cannot load the module"},
        {"Tasks=A", {dir.file("absent.jsonl")}, 1, "cannot read"},
        {"Tasks=A", {"--workers", "0"}, 2, "bad --workers"},
        {"Tasks=A", {"--state", dir.file("state"), "-"}, 2, "cannot resume standard input"},
        {"Tasks=A",
         {"--state", dir.file("alert.cfg"), dir.file("absent.jsonl")},
         2,
         "is not a state file"},
        // The URL is not repeated: it may hold a password.
        {"Tasks=A", {"--source", "redis://u:topsecret@127.0.0.1/docs"}, 2, "bad --source"},
        {"Tasks=A",
         {"--source", "redis://127.0.0.1:6379/docs", dir.file("docs.jsonl")},
         2,
         "name no document files"},
        {"Tasks=A", {"--metrics", "9100"}, 2, "bad --metrics"},
        {"Tasks=A", {"--metrics-linger", "30"}, 2, "--metrics-linger needs --metrics"},
        {"Tasks=A", {"--sample", dir.file("docs.jsonl")}, 2, "--sample goes with --check"},
    };
    for (const Case &c : cases) {
        std::string cfg = config(c.pipeline, good);
        std::vector<std::string> args = {"--config", cfg};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        std::string out;
        EXPECT_EQ(run(args, &out), c.code) << c.pipeline;
        std::string all = out + readFile(dir.file("log"));
        EXPECT_NE(all.find(c.message), std::string::npos) << c.pipeline << "\n" << all;
        EXPECT_EQ(all.find("topsecret"), std::string::npos) << all;
        unlink(dir.file("log").c_str());
    }
    std::string out;
    EXPECT_EQ(run({}, &out), 2);
    EXPECT_EQ(run({"--config", dir.file("missing.cfg")}, &out), 2);
    EXPECT_EQ(run({"--help"}, &out), 0);
    EXPECT_NE(out.find("[Pipeline]"), std::string::npos);
    for (const char *option : {"--workers N", "--state FILE", "--restart", "--source redis://",
                               "--group NAME", "--consumer NAME", "--claim-idle MS",
                               "--max-deliveries N", "--metrics ADDRESS:PORT",
                               "Standard input cannot be resumed"})
        EXPECT_NE(out.find(option), std::string::npos) << option;
}

// Each mistake that lets a run go on but miss, with the line that says what to change: --check
// and --strict refuse it (exit 2, --strict before the first document), a plain run goes on.
TEST_F(AlertHost, ConfigurationMistakesFailCheckAndStrict)
{
    writeFile(dir.file("plain"), "a file, not a folder");
    const std::string docs = dir.file("docs.jsonl");
    writeFile(docs, "{\"title\": \"t\", \"fields\": {\"TOPIC\": \"energy\"}}\n");
    struct Case {
        std::string pipeline, sections;
        std::string message; // "" for none
        int check, strict, plain;
    } cases[] = {
        {"Tasks=A", "[A]\nSMTPSERVR=relay\n",
         "Warning, unknown parameter SMTPSERVR in section A; did you mean SMTPSERVER?", 2, 2, 0},
        {"Tasks=A", "[Default]\nKOVATIMEOT=5\n[A]\n",
         "Warning, unknown parameter KOVATIMEOT in section Default; did you mean KOVATIMEOUT?", 2,
         2, 0},
        {"Tasks=A\nLogLevl=3", "[A]\n",
         "Warning, unknown parameter LogLevl in section Pipeline; did you mean LogLevel?", 2, 2, 0},
        {"Tasks=A,TopicList", "[A]\nNextTask=TopicLst\n[TopicList]\n",
         "task A: NextTask=TopicLst names no task of Tasks; did you mean TopicList?", 2, 2, 0},
        {"Tasks=A", "[A]\nNextTask=Index\n",
         "task A: NextTask=Index names no task of Tasks; add it to Tasks or remove NextTask", 2, 2,
         0},
        {"Tasks=A", "[A]\nSPOOLDIRECTORY=" + dir.file("plain") + "/spool\n",
         "task A: SPOOLDIRECTORY " + dir.file("plain") +
             "/spool cannot be used: " + dir.file("plain") + " is not a folder",
         2, 2, 0},
        {"Tasks=A", "[A]\nPREVIEWDIRECTORY=" + dir.file("plain") + "\n",
         "task A: PREVIEWDIRECTORY " + dir.file("plain") + " cannot be used: not a folder", 2, 2,
         0},
        {"Tasks=A", "[A]\nFIELDS=TOPICS,TITLE,ZNECONTENT\n",
         "task A: FIELDS item TOPICS is in no document of " + docs +
             "; its queries carry no text from it",
         2, 0, 0},
        // A task without servers answers nothing to --check (4), but holds no mistake.
        {"Tasks=A", "[A]\nFIELDS=TOPIC,title\nSPOOLDIRECTORY=" + dir.file("spool") + "\n", "", 4, 0,
         0},
        {"Tasks=A,TopicLists", "[A]\n[TopicList]\n",
         "has no section in " + dir.file("alert.cfg") + "; did you mean TopicList?", 2, 2, 2},
        {"Tasks=A,TopicList\nFirstTask=TopicLst", "[A]\n[TopicList]\n",
         "first task TopicLst is not one of Tasks; did you mean TopicList?", 2, 2, 2},
    };
    // the audit learns the task keys from the module's keys command
    setenv("FAKE_MODULE_KEYS", "1", 1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sections);
        std::string cfg = config(c.pipeline, c.sections);
        const std::vector<std::vector<std::string>> modes = {
            {"--check", "--sample", docs}, {"--strict", docs}, {docs}};
        const int codes[] = {c.check, c.strict, c.plain};
        for (size_t m = 0; m < modes.size(); ++m) {
            unlink(dir.file("log").c_str());
            std::vector<std::string> args = {"--config", cfg, "--workers", "1"};
            args.insert(args.end(), modes[m].begin(), modes[m].end());
            std::string out;
            EXPECT_EQ(run(args, &out), codes[m]) << modes[m][0] << "\n" << out;
            std::string all = out + readFile(dir.file("log"));
            if (!c.message.empty() && codes[m] == 2) {
                EXPECT_NE(all.find(c.message), std::string::npos) << modes[m][0] << "\n" << all;
            }
            // --strict stops before the first document; a plain run processes it.
            EXPECT_EQ(all.find("records=") != std::string::npos, codes[m] != 2 && m > 0)
                << modes[m][0];
        }
    }
    unsetenv("FAKE_MODULE_KEYS");
}

// Many workers read the same sections: each task's configuration lines are logged once. Every
// figure is in the statistics from the start, also when no document comes.
TEST_F(AlertHost, ConfigurationLinesOncePerTaskAndEveryFigureFromTheStart)
{
    std::string cfg = config("Tasks=A,B", "[A]\n[A.test]\nMails=1,0,0,0\n[B]\n");
    std::string out;
    EXPECT_EQ(run({"--config", cfg, "--workers", "3", "--stats-json", dir.file("s.json")}, &out), 0)
        << out;
    for (const char *task : {"A", "B"}) {
        std::vector<std::string> lines = messages(task);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "created"), 1) << task;
    }
    std::string json = readFile(dir.file("s.json"));
    for (const char *figure :
         {"\"AlertDocumentInputs\": 0", "\"AlertMailsAccepted\": 0", "\"AlertMailsUncertain\": 0"})
        EXPECT_NE(json.find(figure), std::string::npos) << figure << "\n" << json;
    std::vector<std::string> host = messages("alerthost");
    EXPECT_NE(std::find(host.begin(), host.end(),
                        "run summary: 0 documents, 0 matches, 0 query failures; mails 0 accepted, "
                        "0 deferred, 0 failed, 0 uncertain"),
              host.end());
}

} // namespace

namespace
{

// Waits until the file holds text (five seconds at most).
bool waitForText(const std::string &path, const std::string &text)
{
    for (int waited = 0; waited < 5000; waited += 20) {
        if (readFile(path).find(text) != std::string::npos) return true;
        usleep(20000);
    }
    return false;
}

TEST_F(AlertHost, ReportsStatisticsOnSignalAndStopsCleanlyOnTerm)
{
    std::string cfg = config("Tasks=A", "[A]\n");
    std::string fifo = dir.file("input");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string output = dir.file("output");
    pid_t host = startProcess(ALERTHOST_PATH, {"--config", cfg, fifo}, output);
    ASSERT_GT(host, 0);
    int writer = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    std::string line = "{\"title\": \"first\"}\n";
    ASSERT_EQ(write(writer, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ASSERT_TRUE(waitForText(dir.file("log"), "title=first"));
    kill(host, SIGUSR1);
    ASSERT_TRUE(waitForText(output, "task A: AlertDocumentInputs=1"))
        << "statistics while the input is still open";
    kill(host, SIGTERM);
    EXPECT_EQ(finishProcess(host, 10000), 1) << "stopped before the end of its input";
    close(writer);
    EXPECT_NE(readFile(dir.file("log")).find("A: destroyed"), std::string::npos);
    EXPECT_NE(readFile(dir.file("log")).find("shut down"), std::string::npos);
}

} // namespace
