/* e2e_test.cpp - alerthost with the real alert module against searchsim and mailsink: the
 * example road checked mail by mail, a search server that is down, refused recipients, a
 * malformed document line, answers in other character sets, encrypted answers, and the SMTP
 * password kept out of every output. */
#include "delivery/spool.h"
#include "road.h"

#include "support/encode.h"
#include "peers/process_peer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using nlohmann::json;

namespace
{

const char *const kPlaceholders[] = {"USERNAME", "AGENTNAME",  "AGENTTRAINING", "ZNEREFERENCE",
                                     "ZNETITLE", "ZNECONTENT", "RESULTWEIGHT",  "RESULTLINKS"};

json exampleAgents()
{
    return json::parse(exampleFile("agents.json"));
}

std::vector<json> exampleDocuments()
{
    std::vector<json> documents;
    std::istringstream in(exampleFile("documents.jsonl"));
    for (std::string line; std::getline(in, line);)
        documents.push_back(json::parse(line));
    return documents;
}

// The document of a title in the example documents; null when none has it.
const json *documentTitled(const std::vector<json> &documents, const std::string &title)
{
    for (const json &document : documents)
        if (document["title"] == title) return &document;
    return nullptr;
}

std::string fileNameOf(const std::string &reference)
{
    return reference.substr(reference.rfind('/') + 1);
}

std::string withPort(std::string reference, int port)
{
    return reference.replace(reference.find(":9000/"), 6, ":" + std::to_string(port) + "/");
}

int32_t statistic(const json &stats, const std::string &task, const std::string &name)
{
    return stats["tasks"][task][name].get<int32_t>();
}

std::vector<std::string> linesWith(const std::string &text, const std::string &needle)
{
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find(needle) != std::string::npos) found.push_back(line);
    return found;
}

// The mails waiting in a spool folder, in files and journals.
int spooledMails(const std::string &folder)
{
    return (int)spoolPending(folder.c_str());
}

class EndToEnd : public ::testing::Test
{
  protected:
    Road road;

    void start(const std::vector<std::string> &searchArgs = {},
               const std::vector<std::string> &sinkArgs = {})
    {
        std::string why;
        ASSERT_TRUE(road.startSearch(searchArgs, &why)) << why;
        ASSERT_TRUE(road.startSink(sinkArgs, &why)) << why;
    }
};

// The figures below follow from examples/: 80 agent hits over the 50 documents, of which 3
// are Tara's (an agent never retrained, so never mailed), and 200 topic hits for the digests.
TEST_F(EndToEnd, ExampleRoadDeliversFilledMailsWithAttachmentsAndDigests)
{
    start();
    HostRun run = road.runHost(road.writeConfig(), {road.writeDocuments()});
    ASSERT_EQ(run.exitCode, 0) << run.output << run.log;

    json stats = json::parse(run.statsJson);
    EXPECT_EQ(stats["documents"], 50);
    EXPECT_EQ(stats["skippedLines"], 0);
    EXPECT_EQ(statistic(stats, "Alerts", "AlertDocumentInputs"), 50);
    EXPECT_EQ(statistic(stats, "Alerts", "AlertMatches"), 80);
    EXPECT_EQ(statistic(stats, "Alerts", "AlertQueryFailures"), 0);
    EXPECT_EQ(statistic(stats, "Digest", "AlertDocumentInputs"), 50);
    EXPECT_EQ(statistic(stats, "Digest", "AlertMatches"), 200);
    EXPECT_EQ(statistic(stats, "Digest", "AlertQueryFailures"), 0);
    EXPECT_NE(run.output.find("task Alerts: AlertDocumentInputs=50 AlertMatches=80 "
                              "AlertQueryFailures=0"),
              std::string::npos)
        << run.output;

    std::map<std::string, json> agents;
    for (const json &agent : exampleAgents())
        agents[agent["email"]] = agent;
    std::vector<json> documents = exampleDocuments();
    int port = road.search.port;
    int perAgent = 0, digests = 0, attached = 0;
    std::set<std::string> digestTitles;
    for (const StoredMail &mail : road.mails()) {
        SCOPED_TRACE(mail.file);
        EXPECT_EQ(mail.from, "alerts@example.org");
        std::string subject = mail.headers.at("Subject");
        for (const std::string &to : mail.to)
            EXPECT_NE(to, "tara@example.org") << "an agent that was never retrained";
        if (subject.rfind("Alert for ", 0) == 0) {
            ++perAgent;
            ASSERT_EQ(mail.to.size(), 1u);
            const json &agent = agents.at(mail.to[0]);
            std::string user = agent["username"];
            ASSERT_EQ(subject.rfind("Alert for " + user + ": ", 0), 0u) << subject;
            const json *document = documentTitled(documents, subject.substr(12 + user.size()));
            ASSERT_NE(document, nullptr) << subject;
            std::string reference = withPort((*document)["reference"], port);
            for (const char *word : kPlaceholders)
                EXPECT_EQ(mail.body.find(word), std::string::npos) << word << " left in\n"
                                                                   << mail.body;
            EXPECT_NE(
                mail.body.find("Hello " + agent["name"].get<std::string>() + " (" + user + "),"),
                std::string::npos)
                << mail.body;
            EXPECT_NE(mail.body.find("Reference:  " + reference + "\n"), std::string::npos);
            EXPECT_NE(mail.body.find("Your agent: " + agent["training"].get<std::string>()),
                      std::string::npos);
            EXPECT_NE(mail.body.find("Weight:     "), std::string::npos);
            bool wantsAttachment = agent.value("attachment", false);
            EXPECT_EQ(mail.body.find("you will find it attached") != std::string::npos,
                      wantsAttachment);
            if (wantsAttachment) {
                ++attached;
                std::string name = fileNameOf(reference);
                EXPECT_EQ(mail.attachmentName, name);
                EXPECT_EQ(mail.attachment, exampleFile("docs/" + name)) << "the attachment's bytes";
            } else {
                EXPECT_EQ(mail.attachmentName, "");
            }
        } else {
            ASSERT_EQ(subject.rfind("Digest: ", 0), 0u) << subject;
            ++digests;
            size_t open = subject.rfind(" (");
            const json *document = documentTitled(documents, subject.substr(8, open - 8));
            ASSERT_NE(document, nullptr) << subject;
            digestTitles.insert((*document)["title"]);
            std::string reference = withPort((*document)["reference"], port);
            EXPECT_EQ(subject.substr(open), " (" + reference + ")");
            // One list mail to every retrained agent of the document's topic.
            std::set<std::string> expected;
            for (const auto &entry : agents)
                if (entry.second["fields"]["TOPIC"] == (*document)["fields"]["CATEGORY"] &&
                    entry.first != "tara@example.org")
                    expected.insert(entry.first);
            EXPECT_EQ(std::set<std::string>(mail.to.begin(), mail.to.end()), expected);
            EXPECT_EQ(mail.headers.at("To"), "undisclosed-recipients:;");
            // The list template: the document's words and both counts (no agent here wants
            // the digest attached, so this mail is the document's only one).
            EXPECT_NE(mail.body.find("Title:      " + (*document)["title"].get<std::string>()),
                      std::string::npos);
            EXPECT_NE(mail.body.find("Reference:  " + reference), std::string::npos);
            const std::string count = std::to_string(expected.size());
            EXPECT_NE(mail.body.find("went to " + count + " of the " + count + " readers"),
                      std::string::npos)
                << mail.body;
            EXPECT_EQ(mail.attachmentName, "");
        }
    }
    EXPECT_EQ(perAgent, 77);
    EXPECT_EQ(attached, countOf(run.log, "Creating Alert Mail for ann@") +
                            countOf(run.log, "Creating Alert Mail for emma@") +
                            countOf(run.log, "Creating Alert Mail for ines@") +
                            countOf(run.log, "Creating Alert Mail for mario@") +
                            countOf(run.log, "Creating Alert Mail for quinn@"));
    EXPECT_GT(attached, 0);
    EXPECT_EQ(digests, 50);
    EXPECT_EQ(digestTitles.size(), 50u);
    EXPECT_EQ(countOf(run.log, "Creating Alert Mail for "), 77u);
    EXPECT_EQ(countOf(run.log, "not delivered"), 0u) << run.log;
    // The downloaded references went with their calls.
    for (const std::string &name : listFiles(road.dir.path))
        EXPECT_EQ(name.find(".txt"), std::string::npos) << name << " left in the work folder";
}

TEST_F(EndToEnd, SearchServerDownCountsFailuresAndSendsNothing)
{
    start();
    HostRun run = road.runHost(
        road.writeConfig("", {{"KOVASERVER", "127.0.0.1:" + std::to_string(closedPort())}}),
        {road.writeDocuments(10)});
    EXPECT_EQ(run.exitCode, 4) << "a run that achieved nothing fails\n" << run.output << run.log;
    json stats = json::parse(run.statsJson);
    for (const char *task : {"Alerts", "Digest"}) {
        EXPECT_EQ(statistic(stats, task, "AlertDocumentInputs"), 10) << task;
        EXPECT_EQ(statistic(stats, task, "AlertQueryFailures"), 10) << task;
        EXPECT_EQ(statistic(stats, task, "AlertMatches"), 0) << task;
    }
    EXPECT_EQ(countOf(run.log, "Error, KOVAServer not found.\n"), 20u) << run.log;
    EXPECT_EQ(countOf(run.log, ": connection refused.\n"), 20u) << "each failure names its cause";
    EXPECT_EQ(countOf(run.log, " 1 alerthost: run summary: 10 documents, 0 matches, 20 query "
                               "failures; mails 0 accepted, 0 deferred, 0 failed, 0 uncertain\n"),
              1u)
        << run.log;
    EXPECT_EQ(countOf(run.log, "every query of this run failed"), 1u);
    EXPECT_TRUE(road.mails().empty());

    // for scripts: the same run with --strict fails
    run = road.runHost(
        road.writeConfig("", {{"KOVASERVER", "127.0.0.1:" + std::to_string(closedPort())}}),
        {"--strict", road.writeDocuments(2)});
    EXPECT_EQ(run.exitCode, 4) << run.output << run.log;
}

// A read file's relative name is found from the configuration's folder when the working
// folder has nothing of that name; when neither has it, the line names both and the reason.
TEST_F(EndToEnd, AConfigurationRunFromAnotherFolderFindsItsTemplates)
{
    start();
    const std::string conf = road.dir.file("conf");
    ASSERT_EQ(mkdir(conf.c_str(), 0700), 0);
    for (const char *name : {"alert.txt", "alert_attachment.txt", "alert_list.txt"})
        writeFile(conf + "/" + name, exampleFile(name));
    const std::string config = conf + "/alert.cfg";
    writeFile(config, readFile(road.writeConfig("", {{"Template", "alert.txt"},
                                                     {"ATTACHMENTTemplate", "alert_attachment.txt"},
                                                     {"LISTTemplate", "alert_list.txt"}})));
    HostRun run = road.runHost(config, {road.writeDocuments(3)});
    ASSERT_EQ(run.exitCode, 0) << run.output << run.log;
    EXPECT_NE(run.log.find("Alerts: Template file " + conf + "/alert.txt\n"), std::string::npos)
        << run.log;
    EXPECT_NE(run.log.find("Digest: ListTemplate file " + conf + "/alert_list.txt\n"),
              std::string::npos)
        << run.log;
    EXPECT_FALSE(road.mails().empty());

    unlink((conf + "/alert.txt").c_str());
    run = road.runHost(config, {road.writeDocuments(3)});
    EXPECT_EQ(run.exitCode, 2) << run.output << run.log;
    EXPECT_NE(run.log.find("Invalid configuration - Parameter Template - file " + road.dir.path +
                           "/alert.txt: no such file (working folder " + road.dir.path +
                           ", also tried " + conf + "/alert.txt)."),
              std::string::npos)
        << run.log;
}

// Whatever the servers do, every document is accounted for, failures are counted where the
// query got no answer, and no mail is lost or sent twice. Two queries per document.
TEST_F(EndToEnd, MisbehavingServersLeaveEveryDocumentAccountedFor)
{
    struct Case {
        const char *what;
        std::vector<std::string> searchArgs;
        std::vector<std::string> sinkArgs;
        std::string defaults;
        int documents;
        int alertFailures, digestFailures;
        size_t answeredWithError;
        bool mailsAsUsual;
    };
    const Case cases[] = {
        {"dropped connections", {"--fault", "drop:3"}, {}, "", 4, 2, 1, 0, false},
        {"an HTML page", {"--fault", "html"}, {}, "", 4, 0, 0, 8, false},
        {"answers that are not XML", {"--fault", "not-xml:3"}, {}, "", 4, 2, 1, 0, false},
        {"half answers", {"--fault", "truncate:2"}, {}, "", 4, 1, 1, 0, false},
        {"error answers", {"--fault", "error:2"}, {}, "", 4, 0, 0, 2, false},
        // The time-out counts in whole seconds, one at least.
        {"a server slower than the time-out",
         {"--delay", "1.5"},
         {},
         "KOVATIMEOUT=1000\n",
         1,
         1,
         1,
         0,
         false},
        {"dropped SMTP sessions", {}, {"--drop", "rcpt:2"}, "", 4, 0, 0, 0, true},
        {"a busy SMTP server", {}, {"--fail", "mail=421:2"}, "", 4, 0, 0, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Road local;
        std::string why;
        ASSERT_TRUE(local.startSearch(c.searchArgs, &why)) << why;
        ASSERT_TRUE(local.startSink(c.sinkArgs, &why)) << why;
        HostRun run =
            local.runHost(local.writeConfig(c.defaults), {local.writeDocuments(c.documents)});
        // a run whose every query failed achieved nothing
        const bool noAnswer = c.alertFailures == c.documents && c.digestFailures == c.documents;
        ASSERT_EQ(run.exitCode, noAnswer ? 4 : 0) << run.output << run.log;
        json stats = json::parse(run.statsJson);
        EXPECT_EQ(stats["documents"], c.documents);
        EXPECT_EQ(statistic(stats, "Alerts", "AlertDocumentInputs"), c.documents);
        EXPECT_EQ(statistic(stats, "Digest", "AlertDocumentInputs"), c.documents);
        EXPECT_EQ(statistic(stats, "Alerts", "AlertQueryFailures"), c.alertFailures) << run.log;
        EXPECT_EQ(statistic(stats, "Digest", "AlertQueryFailures"), c.digestFailures);
        EXPECT_EQ(countOf(run.log, "Error, KOVAServer responded with an error."),
                  c.answeredWithError);
        std::vector<StoredMail> mails = local.mails();
        std::set<std::string> seen;
        for (const StoredMail &mail : mails) {
            std::string key = mail.headers.at("Subject");
            for (const std::string &to : mail.to)
                key += " " + to;
            EXPECT_TRUE(seen.insert(key).second) << "sent twice: " << key;
        }
        size_t queued = countOf(run.log, "Creating Alert Mail for ") +
                        countOf(run.log, "Digest: Sending emails.");
        EXPECT_EQ(mails.size(), queued) << run.log;
        EXPECT_EQ(countOf(run.log, "not delivered"), 0u) << run.log;
        // The first four documents bring ten mails when the search server answers.
        if (c.mailsAsUsual) {
            EXPECT_EQ(mails.size(), 10u);
        }
    }
}

// No alert goes without a trace: every address a task mailed either received its mail or
// has its own line naming it.
TEST_F(EndToEnd, RefusedRecipientsAreEachLoggedByAddress)
{
    start({}, {"--refuse", "bob@example.org", "--refuse", "CARLA@example.org"});
    // The ten energy documents, where Bob and Carla are among the agents.
    HostRun run = road.runHost(road.writeConfig(), {road.writeDocuments(10)});
    ASSERT_EQ(run.exitCode, 0) << run.output << run.log;
    std::vector<StoredMail> mails = road.mails();
    auto delivered = [&](const std::string &subjectStart, const std::string &address) {
        size_t count = 0;
        for (const StoredMail &mail : mails)
            if (mail.headers.at("Subject").rfind(subjectStart, 0) == 0)
                for (const std::string &to : mail.to)
                    count += to == address;
        return count;
    };
    for (const char *refused : {"bob@example.org", "carla@example.org"}) {
        SCOPED_TRACE(refused);
        std::string address = refused;
        size_t created = countOf(run.log, "Alerts: Creating Alert Mail for " + address + ".");
        EXPECT_GT(created, 0u);
        std::vector<std::string> lines =
            linesWith(run.log, "Alerts: Error, alert mail to " + address + " not delivered: ");
        EXPECT_EQ(lines.size(), created) << run.log;
        // the cause is a level 4 line, kept by every level that keeps causes
        for (const std::string &line : lines) {
            EXPECT_NE(line.find("550"), std::string::npos) << line;
            EXPECT_NE(line.find(" 4 Alerts: Error"), std::string::npos) << line;
        }
        EXPECT_EQ(delivered("", address), 0u);
    }
    for (const char *accepted : {"ann@example.org", "dev@example.org"}) {
        SCOPED_TRACE(accepted);
        std::string address = accepted;
        EXPECT_EQ(delivered("Alert for ", address),
                  countOf(run.log, "Alerts: Creating Alert Mail for " + address + "."));
        EXPECT_EQ(countOf(run.log, "Alerts: Error, alert mail to " + address), 0u);
    }
    for (const char *listed :
         {"ann@example.org", "bob@example.org", "carla@example.org", "dev@example.org"}) {
        SCOPED_TRACE(listed);
        std::string address = listed;
        size_t added = countOf(run.log, "Digest: Adding " + address + " to alert mail list.");
        EXPECT_EQ(added, 10u);
        EXPECT_EQ(
            delivered("Digest: ", address) +
                countOf(run.log, "Digest: Error, alert mail to " + address + " not delivered"),
            added)
            << run.log;
    }
}

TEST_F(EndToEnd, MalformedDocumentLineIsReportedAndTheRestProcessed)
{
    start();
    std::string documents = road.writeDocuments(3);
    std::string text = readFile(documents);
    size_t second = text.find('\n') + 1;
    text.insert(second, "{\"title\": \"cut off\", \"content\": \"solar\n");
    writeFile(documents, text);
    HostRun run = road.runHost(road.writeConfig(), {documents});
    EXPECT_EQ(run.exitCode, 3) << run.output << run.log;
    // the column and the parser's own reason, so that the line can be mended
    EXPECT_NE(run.log.find(documents + ":2: not valid JSON at column 39: syntax error while "
                                       "parsing value - invalid string: missing closing quote"),
              std::string::npos)
        << run.log;
    EXPECT_NE(run.log.find("run summary: 3 documents, "), std::string::npos);
    EXPECT_NE(run.log.find(", 1 line skipped"), std::string::npos) << run.log;
    json stats = json::parse(run.statsJson);
    EXPECT_EQ(stats["documents"], 3);
    EXPECT_EQ(stats["skippedLines"], 1);
    EXPECT_EQ(statistic(stats, "Alerts", "AlertDocumentInputs"), 3);
    for (const StoredMail &mail : road.mails())
        EXPECT_EQ(mail.headers.at("Subject").find("cut off"), std::string::npos);
    EXPECT_FALSE(road.mails().empty());
}

// Values read from an answer stay in the answer's own character set, so the agent's words
// reach the mail as the search server wrote them (CONTENTTYPE names the set for the reader),
// while the document's words stay as the document gave them.
// The answer's values come back to UTF-8 and the whole body goes into the set the content type
// names, so the agent's words from the answer and the document's own words arrive in one set.
TEST_F(EndToEnd, AnswersInOtherCharacterSetsReachTheMailsInTheTasksSet)
{
    struct Case {
        const char *charset;
        const char *name; // UTF-8, as in the agents file
        const char *word;
        const char *nameBytes; // the same texts in the answer's set
        const char *wordBytes;
    };
    const Case cases[] = {
        {"windows-1252",
         "Ren\xc3\xa9"
         "e L\xc3\xa9"
         "vesque",
         "caf\xc3\xa9",
         "Ren\xe9"
         "e L\xe9"
         "vesque",
         "caf\xe9"},
        {"Shift_JIS", "\xe5\xb1\xb1\xe7\x94\xb0\xe5\xa4\xaa\xe9\x83\x8e",
         "\xe6\x9d\xb1\xe4\xba\xac\xe9\xa7\x85", "\x8e\x52\x93\x63\x91\xbe\x98\x59",
         "\x93\x8c\x8b\x9e\x89\x77"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.charset);
        Road local;
        json agents = json::array();
        agents.push_back({{"username", "rene"},
                          {"email", "rene@example.org"},
                          {"name", c.name},
                          {"training", std::string(c.word) + " ~[retrained]"},
                          {"fields", {{"TOPIC", "energy"}}}});
        writeFile(local.dir.file("agents.json"), agents.dump());
        std::string why;
        ASSERT_TRUE(local.startSearch(
            {"--agents", local.dir.file("agents.json"), "--charset", c.charset}, &why))
            << why;
        ASSERT_TRUE(local.startSink({}, &why)) << why;
        json document = {{"reference", "http://127.0.0.1:1/none.txt"},
                         {"title", "A title"},
                         {"content", std::string("news about ") + c.word},
                         {"fields", {{"CATEGORY", "energy"}}}};
        writeFile(local.dir.file("one.jsonl"), document.dump() + "\n");
        std::string contentType = std::string("text/plain; charset=") + c.charset;
        HostRun run = local.runHost(local.writeConfig("CONTENTTYPE=" + contentType + "\n"),
                                    {local.dir.file("one.jsonl")});
        ASSERT_EQ(run.exitCode, 0) << run.output << run.log;
        std::vector<StoredMail> mails = local.mails();
        ASSERT_EQ(mails.size(), 2u) << run.log;
        const StoredMail &alert =
            mails[0].headers.at("Subject").rfind("Alert", 0) == 0 ? mails[0] : mails[1];
        EXPECT_EQ(alert.headers.at("Content-Type"), contentType);
        EXPECT_NE(alert.body.find(std::string("Hello ") + c.nameBytes + " (rene),"),
                  std::string::npos)
            << alert.body;
        EXPECT_NE(alert.body.find(std::string("Your agent: ") + c.wordBytes + " ~[retrained]"),
                  std::string::npos)
            << alert.body;
        EXPECT_NE(alert.body.find(std::string("Matched on: ") + c.wordBytes + "\n"),
                  std::string::npos)
            << alert.body;
        EXPECT_NE(alert.body.find(std::string("news about ") + c.wordBytes), std::string::npos)
            << alert.body;
    }
}

// The task's connection carries no key words, so the module reads encrypted answers with
// the all-zero key: searchsim --encrypt-keys 0, and ENCRYPTRESPONSE through Queryparameters.
TEST_F(EndToEnd, EncryptedAnswersGiveTheSameMails)
{
    start({"--encrypt-keys", "0"});
    HostRun run = road.runHost(road.writeConfig("KOVAENCRYPTRESPONSE=on\n"),
                               {road.writeDocuments(10)});
    ASSERT_EQ(run.exitCode, 0) << run.output << run.log;
    json stats = json::parse(run.statsJson);
    EXPECT_EQ(statistic(stats, "Alerts", "AlertQueryFailures"), 0);
    EXPECT_EQ(statistic(stats, "Digest", "AlertMatches"), 40);
    std::string requests = readFile(road.dir.file("searchsim.log"));
    EXPECT_EQ(countOf(requests, "encrypted"), 20u) << requests;
    size_t perAgent = countOf(run.log, "Creating Alert Mail for ");
    EXPECT_GT(perAgent, 0u);
    EXPECT_EQ(road.mails().size(), perAgent + 10);

    // Answers under a key the task does not have cannot be read: failures, no mails.
    Road other;
    std::string why;
    ASSERT_TRUE(other.startSearch({"--encrypt-keys", "5,7"}, &why)) << why;
    ASSERT_TRUE(other.startSink({}, &why)) << why;
    run = other.runHost(other.writeConfig("KOVAENCRYPTRESPONSE=on\n"),
                        {other.writeDocuments(3)});
    ASSERT_EQ(run.exitCode, 0) << run.output << run.log;
    stats = json::parse(run.statsJson);
    EXPECT_EQ(statistic(stats, "Alerts", "AlertMatches"), 0) << run.log;
    EXPECT_TRUE(other.mails().empty());
}

// The client's encrypted exchange, answer cache and proxy, each switched on by task keys.
TEST_F(EndToEnd, EncryptedQueriesWithTheTasksKeyWords)
{
    const std::string words[] = {"48611", "77213", "99371", "31337"};
    start({"--encrypt-keys", words[0] + "," + words[1] + "," + words[2] + "," + words[3]});
    auto keyLines = [&](const std::string &fourth) {
        std::string keys = "KOVAENCRYPT=on\n";
        for (int i = 0; i < 3; ++i)
            keys += "KOVAKEY" + std::to_string(i + 1) + "=" + words[i] + "\n";
        return keys + "KOVAKEY4=" + fourth + "\n";
    };
    const std::string keys = keyLines(words[3]);
    HostRun run = road.runHost(road.writeConfig(keys), {road.writeDocuments(10)});
    ASSERT_EQ(run.exitCode, 0) << run.output << run.log;
    json stats = json::parse(run.statsJson);
    EXPECT_EQ(statistic(stats, "Alerts", "AlertQueryFailures"), 0) << run.log;
    EXPECT_EQ(statistic(stats, "Digest", "AlertMatches"), 40);
    std::string requests = readFile(road.dir.file("searchsim.log"));
    EXPECT_EQ(countOf(requests, "encrypted"), 20u) << requests;
    EXPECT_FALSE(road.mails().empty());
    for (const std::string &word : words)
        for (const std::string &output : {run.output, run.log, run.statsJson})
            EXPECT_EQ(output.find(word), std::string::npos) << "a key word shows in\n" << output;

    // a wrong word: the server cannot read the queries, nothing is matched
    run = road.runHost(road.writeConfig(keyLines("1")), {road.writeDocuments(2)});
    ASSERT_EQ(run.exitCode, 0) << run.output << run.log;
    EXPECT_EQ(countOf(run.log, "Error, KOVAServer responded with an error."), 4u) << run.log;
}

TEST_F(EndToEnd, RepeatedDocumentIsAnsweredFromTheCache)
{
    start();
    std::string once = road.writeDocuments(1);
    std::string line = readFile(once);
    writeFile(once, line + line + line);
    HostRun run = road.runHost(road.writeConfig("KOVACACHESIZE=4\n"), {once});
    ASSERT_EQ(run.exitCode, 0) << run.output << run.log;
    std::string requests = readFile(road.dir.file("searchsim.log"));
    EXPECT_EQ(countOf(requests, " hits"), 2u) << "one query per task, the rest from the cache\n"
                                              << requests;
    json stats = json::parse(run.statsJson);
    EXPECT_EQ(statistic(stats, "Alerts", "AlertDocumentInputs"), 3);
    size_t first = countOf(run.log, "Document matched ");
    EXPECT_EQ(first % 3, 0u);
    EXPECT_GT(first, 0u);
}

TEST_F(EndToEnd, QueriesThroughTinyproxyWithBasicAuthentication)
{
    if (!peers::commandAvailable("tinyproxy"))
        GTEST_SKIP() << "tinyproxy is not installed (./alert.sh test installs it)";
    peers::TinyProxy proxy("alice", "Pr0xy-pass");
    ASSERT_TRUE(proxy.ok()) << proxy.log();
    start();
    const std::string at = "KOVAPROXY=127.0.0.1:" + std::to_string(proxy.port()) + "\n";
    HostRun run = road.runHost(
        road.writeConfig(at + "KOVAPROXYUSER=alice\nKOVAPROXYPASSWORD=Pr0xy-pass\n"),
        {road.writeDocuments(3)});
    ASSERT_EQ(run.exitCode, 0) << run.output << run.log;
    json stats = json::parse(run.statsJson);
    EXPECT_EQ(statistic(stats, "Alerts", "AlertQueryFailures"), 0) << run.log << proxy.log();
    EXPECT_GT(statistic(stats, "Alerts", "AlertMatches"), 0);
    EXPECT_FALSE(road.mails().empty());

    // refused credentials: every query fails, naming the proxy and its answer
    run = road.runHost(
        road.writeConfig(at + "KOVAPROXYUSER=alice\nKOVAPROXYPASSWORD=wrong-pass\n"),
        {road.writeDocuments(1)});
    // a status page read whole is an answer with an error, a cut connection a failed query:
    // the run exits 4 only when both tasks' queries failed
    json refused = json::parse(run.statsJson);
    const bool noAnswer = statistic(refused, "Alerts", "AlertQueryFailures") == 1 &&
                          statistic(refused, "Digest", "AlertQueryFailures") == 1;
    ASSERT_EQ(run.exitCode, noAnswer ? 4 : 0) << run.output << run.log;
    // tinyproxy answers 401 and closes on the unread body: the client reads the status page,
    // or sees the close or the reset first; every query names the proxy and what it saw
    const std::string through = " through proxy 127.0.0.1:" + std::to_string(proxy.port()) + ": ";
    EXPECT_EQ(countOf(run.log, through), 2u) << run.log;
    EXPECT_EQ(countOf(run.log, through + "answer with HTTP status 401.\n") +
                  countOf(run.log, through + "connection reset.\n") +
                  countOf(run.log, through + "connection closed without an answer.\n"),
              2u)
        << run.log;
    for (const std::string &output : {run.output, run.log, run.statsJson})
        EXPECT_EQ(output.find("Pr0xy-pass"), std::string::npos) << output;
}

TEST_F(EndToEnd, ListDefaultsShowsInTheLog)
{
    start();
    std::string config = road.writeConfig();
    writeFile(config, readFile(config) + "[ConfigHelp]\nListDefaults=on\n");
    // without a LibraryLog the lines join the log
    std::string text = readFile(config);
    text.replace(text.find("LibraryLog="), 0, "// ");
    writeFile(config, text);
    HostRun run = road.runHost(config, {road.writeDocuments(1)});
    ASSERT_EQ(run.exitCode, 0) << run.output << run.log;
    EXPECT_EQ(countOf(run.log, " 4 library: Using SMTPSERVER from default section\n"), 2u)
        << run.log;
}

// --check asks each distinct search server for one harmless action and greets each distinct
// relay without a message: 0 when all answer, 4 when one does not, 2 for a configuration error.
TEST_F(EndToEnd, CheckGreetsEveryServerAndSendsNothing)
{
    start();
    HostRun run = road.runHost(road.writeConfig(), {"--check"});
    EXPECT_EQ(run.exitCode, 0) << run.output << run.log;
    EXPECT_EQ(linesWith(run.output, "reachable, no TLS, no authentication").size(), 2u)
        << run.output;
    for (const std::string &line :
         linesWith(run.output, "127.0.0.1:" + std::to_string(road.search.port) + " "))
        EXPECT_NE(line.find(" ms "), std::string::npos) << "the search server's answer time";
    EXPECT_TRUE(road.mails().empty()) << "a greeting sends no message";
    EXPECT_EQ(countOf(readFile(road.dir.file("searchsim.log")), "unknown action"), 1u)
        << "the two tasks share their search server: asked once\n"
        << readFile(road.dir.file("searchsim.log"));

    struct Case {
        const char *what;
        std::map<std::string, std::string> keys;
        std::string extra;
        int code;
        std::string shown; // in the table (or the log for a configuration error)
    } cases[] = {
        {"search server down", {{"KOVASERVER", "127.0.0.1:" + std::to_string(closedPort())}}, "",
         4, "connection refused"},
        {"relay down", {{"SMTPPORT", std::to_string(closedPort())}}, "", 4, "connection refused"},
        {"configuration error", {}, "KOVATIMEOUT=soon\n", 2,
         "Parameter KOVATIMEOUT must be a number"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string config = road.writeConfig(c.extra, c.keys);
        if (!c.extra.empty()) {
            // the example's own KOVATIMEOUT comes first: put the bad one in its place
            std::string text = readFile(config);
            size_t at = text.find("KOVATIMEOUT=5000\n");
            text.erase(at, std::string("KOVATIMEOUT=5000\n").size());
            writeFile(config, text);
        }
        run = road.runHost(config, {"--check"});
        EXPECT_EQ(run.exitCode, c.code) << run.output << run.log;
        EXPECT_NE((run.output + run.log).find(c.shown), std::string::npos)
            << run.output << run.log;
    }
    EXPECT_TRUE(road.mails().empty());
}

TEST_F(EndToEnd, CheckAuthenticatesOverTlsWithoutSending)
{
    struct Case {
        const char *what;
        std::string sinkPassword;
        int code;
        std::string shown;
    } cases[] = {{"good credentials", "Chk-pass", 0, "reachable, TLS, authenticated"},
                 {"wrong password", "other", 4, "Authentication failed"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Road local;
        std::string cert = local.dir.file("cert.pem"), key = local.dir.file("key.pem");
        ASSERT_TRUE(makeCertificate(cert, key));
        std::string why;
        ASSERT_TRUE(local.startSearch({}, &why)) << why;
        ASSERT_TRUE(local.startSink({"--tls-cert", cert, "--tls-key", key, "--auth",
                                     "alert:" + c.sinkPassword, "--require-auth"},
                                    &why))
            << why;
        std::string config = local.writeConfig(
            "SMTPSENDUSERNAME=alert\nSMTPSENDPASSWORD=Chk-pass\nSMTPCAFILE=" + cert + "\n",
            {{"SMTPSERVER", "localhost"}});
        HostRun run = local.runHost(config, {"--check"});
        EXPECT_EQ(run.exitCode, c.code) << run.output << run.log;
        EXPECT_EQ(linesWith(run.output, c.shown).size(), 2u) << run.output;
        EXPECT_EQ((run.output + run.log).find("Chk-pass"), std::string::npos);
        EXPECT_TRUE(local.mails().empty());
    }
}

// A relay that accepts connections and never greets: --check gives it one try within
// SMTPTIMEOUT, once for the two tasks that share it, and says why in the search server's words;
// a run pays one bound per task for it and leaves every mail deferred in the spool.
TEST_F(EndToEnd, ARelayThatNeverGreetsCostsOneBound)
{
    start({}, {"--stall", "connect=600", "--log", road.dir.file("mailsink.log")});
    std::string config = road.writeConfig("SMTPTIMEOUT=2\nSMTPRETRIES=1\n");
    // hang guards, not measurements: a try per mail or per task would take far longer
    auto started = std::chrono::steady_clock::now();
    HostRun run = road.runHost(config, {"--check"});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_EQ(run.exitCode, 4) << run.output << run.log;
    EXPECT_EQ(linesWith(run.output, " no answer within 2 s").size(), 2u) << run.output;
    EXPECT_EQ(countOf(readFile(road.dir.file("mailsink.log")), "connected"), 1u)
        << "two tasks, one relay, one check";

    started = std::chrono::steady_clock::now();
    run = road.runHost(config, {road.writeDocuments(2)});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(40));
    ASSERT_EQ(run.exitCode, 0) << "deferred mails may still arrive" << run.output << run.log;
    json stats = json::parse(run.statsJson);
    const int deferred = stats["mails"]["deferred"].get<int>();
    EXPECT_GT(deferred, 2);
    EXPECT_EQ(stats["mails"]["accepted"].get<int>() + stats["mails"]["failed"].get<int>(), 0);
    EXPECT_EQ(spooledMails(road.dir.file("spool")), deferred);
    EXPECT_EQ(countOf(run.log, "cannot be reached (no answer within 2 s): marked down until "), 2u)
        << "once per task" << run.log;
    EXPECT_TRUE(road.mails().empty());
}

TEST_F(EndToEnd, SmtpPasswordAppearsInNoOutput)
{
    const std::string password = "Pw-7x!k2#secret";
    struct Case {
        const char *what;
        std::string sinkPassword;
        bool delivered;
    };
    const Case cases[] = {{"accepted", password, true}, {"refused", "another-one", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Road local;
        std::string cert = local.dir.file("cert.pem"), key = local.dir.file("key.pem");
        ASSERT_TRUE(makeCertificate(cert, key));
        std::string why;
        ASSERT_TRUE(local.startSearch({}, &why)) << why;
        ASSERT_TRUE(local.startSink({"--tls-cert", cert, "--tls-key", key, "--auth",
                                     "alert:" + c.sinkPassword, "--require-auth"},
                                    &why))
            << why;
        std::string config = local.writeConfig(
            "SMTPSENDUSERNAME=alert\nSMTPSENDPASSWORD=" + password + "\nSMTPCAFILE=" + cert + "\n",
            {{"SMTPSERVER", "localhost"}});
        // The library log lists the configuration's keys and the defaults taken.
        writeFile(config, readFile(config) + "[ConfigHelp]\nListDefaults=on\nListUnused=on\n");
        HostRun run = local.runHost(config, {local.writeDocuments(3)});
        ASSERT_EQ(run.exitCode, c.delivered ? 0 : 4) << run.output << run.log;
        std::vector<StoredMail> mails = local.mails();
        if (c.delivered) {
            ASSERT_FALSE(mails.empty()) << run.log;
            for (const StoredMail &mail : mails) {
                EXPECT_NE(mail.raw.find("X-Envelope-Auth: alert\n"), std::string::npos);
                EXPECT_NE(mail.raw.find("X-Envelope-Tls: yes\n"), std::string::npos);
            }
        } else {
            EXPECT_TRUE(mails.empty());
            EXPECT_FALSE(linesWith(run.log, "not delivered").empty()) << run.log;
        }
        EXPECT_FALSE(run.libraryLog.empty());
        // Also as AUTH PLAIN and AUTH LOGIN carry it.
        std::string plain = std::string("\0alert\0", 7) + password;
        char *plainBase64 = base64Encode(plain.data(), static_cast<int>(plain.size()));
        char *loginBase64 = base64Encode(password.data(), static_cast<int>(password.size()));
        const std::string secrets[] = {password, "Pw-7x", plainBase64, loginBase64};
        free(plainBase64);
        free(loginBase64);
        const std::string outputs[] = {run.output, run.log, run.libraryLog, run.statsJson};
        for (const std::string &output : outputs)
            for (const std::string &secret : secrets)
                EXPECT_EQ(output.find(secret), std::string::npos) << secret << " in\n" << output;
    }
}

} // namespace
