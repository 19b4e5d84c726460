/* readers_test.cpp - the mails as receivers read them: every mail of the example road and of a
 * table of international and hostile documents parsed by Python's email package under its
 * strict policy, decoded subject, text and attachment compared with what the document and
 * the answer held; SpamAssassin's local rules on the demo's mails; answers in other sets. */
#include "road.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <regex>
#include <set>
#include <sstream>
#include <unistd.h>

using nlohmann::json;

namespace
{

const std::string kMailReader = ALERT_SOURCE_DIR "/tests/e2e/read_mails.py";
const std::string kBoundaryLine = "--QUILLON_BOUNDARY_MARKER_NUMBER";

std::string python()
{
    return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

// Runs a shell command; its exit status, and what it printed in *output.
int runCommand(const std::string &command, std::string *output)
{
    FILE *pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return -1;
    char buffer[512];
    output->clear();
    while (fgets(buffer, sizeof buffer, pipe) != nullptr)
        *output += buffer;
    return pclose(pipe);
}

// The strict reader over a folder of mails against the expectations.
void expectReadable(const TempDir &dir, const std::string &mails, const json &expected)
{
    std::string file = dir.file("expected.json");
    writeFile(file, expected.dump());
    std::string output;
    int status = runCommand(python() + " " + kMailReader + " " + mails + " " + file, &output);
    EXPECT_EQ(status, 0) << output;
}

struct Document {
    std::string title, content, file; // file: served by searchsim, "" for none
};

// Zoë wants the document attached, Bob does not; both match every document (their training
// holds "alert") and share the topic of the digest.
const char *const kZoeName = "Zo\xc3\xab \xce\xa9mega \xe5\xb1\xb1\xe7\x94\xb0 \xf0\x9f\x99\x82";

json tableAgents()
{
    json agents = json::array();
    agents.push_back({{"username", "bob"},
                      {"email", "bob@example.org"},
                      {"name", "Bob Brandt"},
                      {"training", "alert ~[retrained]"},
                      {"fields", {{"TOPIC", "world"}}}});
    agents.push_back({{"username", "zoe"},
                      {"email", "zoe@example.org"},
                      {"name", kZoeName},
                      {"training", "alert ~[retrained]"},
                      {"attachment", true},
                      {"fields", {{"TOPIC", "world"}}}});
    return agents;
}

std::vector<Document> tableDocuments()
{
    std::string longTitle;
    while (longTitle.size() < 300)
        longTitle += "\xc3\x9c"
                     "berlange \xc3\x9c"
                     "berschrift ";
    longTitle = longTitle.substr(0, 300);
    while ((static_cast<unsigned char>(longTitle.back()) & 0xC0) == 0x80 ||
           longTitle.back() == ' ' || static_cast<unsigned char>(longTitle.back()) >= 0xC0)
        longTitle.pop_back();
    return {
        {"Caf\xc3\xa9 prices \xe2\x80\x93 coffee \xe2\x98\x95",
         "alert Cr\xc3\xa8me br\xc3\xbbl\xc3\xa9"
         "e in Z\xc3\xbcrich",
         "caf\xc3\xa9-men\xc3\xbc.txt"},
        {"\xce\x95\xce\xb9\xce\xb4\xce\xae\xcf\x83\xce\xb5\xce\xb9\xcf\x82 "
         "\xce\xb3\xce\xb9\xce\xb1",
         "alert \xce\x97 \xce\xb1\xce\xb3\xce\xbf\xcf\x81\xce\xac", "plain.txt"},
        {"\xe6\x9d\xb1\xe4\xba\xac\xe3\x81\xae\xe5\xa4\xa9\xe6\xb0\x97",
         "alert \xe6\x98\x8e\xe6\x97\xa5\xe3\x81\xaf\xe6\x99\xb4\xe3\x82\x8c", "plain.txt"},
        {"\xf0\x9f\x9a\x80 Launch day \xf0\x9f\x8e\x89", "alert \xf0\x9f\x8c\x8d", ""},
        {"\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d \xd9\x85\xd8\xb1\xd8\xad\xd8\xa8\xd8\xa7",
         "alert \xd7\xa2\xd7\x91\xd7\xa8\xd7\x99\xd7\xaa", "plain.txt"},
        // a content line equal to the boundary line must not open a part of its own
        {"Boundary in the text",
         "alert\n" + kBoundaryLine + "\nContent-Type: text/html\n\n<b>forged</b>", "plain.txt"},
        {longTitle, "alert long", ""},
    };
}

} // namespace

TEST(ReceiversRead, ExampleRoadPassesTheStrictParserAndSpamAssassin)
{
    Road road;
    std::string why;
    ASSERT_TRUE(road.startSearch({}, &why)) << why;
    ASSERT_TRUE(road.startSink({}, &why)) << why;
    HostRun run = road.runHost(road.writeConfig(), {road.writeDocuments()});
    ASSERT_EQ(run.exitCode, 0) << run.output << run.log;
    std::vector<StoredMail> mails = road.mails();
    ASSERT_FALSE(mails.empty());

    // Content is checked mail by mail in the end-to-end test; here every mail must parse
    // without a defect, with one text part and an attachment only where one was sent.
    json expected = json::array();
    for (const StoredMail &mail : mails) {
        json one = {
            {"rcpt", mail.to}, {"subject", mail.headers.at("Subject")}, {"body", json::array()}};
        one["attachment"] = nullptr;
        if (!mail.attachmentName.empty()) {
            std::string path = road.dir.file("attachment-" + std::to_string(expected.size()));
            writeFile(path, mail.attachment);
            one["attachment"] = {{"name", mail.attachmentName}, {"path", path}};
        }
        expected.push_back(one);
    }
    expectReadable(road.dir, road.mailDirectory, expected);

    // SpamAssassin starts slowly: one run over an mbox of two mails of each kind.
    std::string mbox;
    std::map<std::string, int> kinds;
    for (const StoredMail &mail : mails) {
        std::string kind = mail.to.size() > 1            ? "list"
                           : mail.attachmentName.empty() ? "plain"
                                                         : "attached";
        if (++kinds[kind] > 2) continue;
        mbox += "From alerts@example.org Mon Dec 14 08:00:00 2026\n";
        std::istringstream in(mail.raw);
        for (std::string line; std::getline(in, line);)
            mbox += (line.rfind("From ", 0) == 0 ? ">" : "") + line + "\n";
        mbox += "\n";
    }
    EXPECT_EQ(kinds.size(), 3u) << "the demo sends plain, attached and list mails";
    writeFile(road.dir.file("demo.mbox"), mbox);
    std::string report;
    runCommand("spamassassin -L -t --mbox < " + road.dir.file("demo.mbox"), &report);
    std::regex ruleLine(R"(^ *-?[0-9]+\.[0-9]+ ([A-Z0-9_]+) )");
    // Rule families about headers, MIME structure and encodings; relay and URI rules are about
    // the loopback road, not about the mail.
    std::regex mailFault(
        "MIME|HEADER|HDR|SUBJ|CTYPE|CHARSET|ENCOD|8BIT|QP|BASE64|B64|MISSING|INVALID|MSGID|"
        "DATE_|FROM_|TO_|UNDISC|MPART|BOUNDARY|TVD_|FORGED|MALFORMED|BAD_");
    std::set<std::string> rules;
    std::istringstream in(report);
    for (std::string line; std::getline(in, line);) {
        std::smatch match;
        if (std::regex_search(line, match, ruleLine)) rules.insert(match[1]);
    }
    EXPECT_FALSE(rules.empty()) << "no rule report from spamassassin:\n" << report;
    for (const std::string &rule : rules)
        EXPECT_FALSE(std::regex_search(rule, mailFault)) << rule << "\n" << report;
}

TEST(ReceiversRead, InternationalAndHostileDocumentsDecodeToWhatTheyHeld)
{
    Road road;
    writeFile(road.dir.file("agents.json"), tableAgents().dump());
    std::string docs = road.dir.file("docs");
    ASSERT_EQ(system(("mkdir -p '" + docs + "'").c_str()), 0);
    writeFile(docs + "/plain.txt", "the document\n");
    writeFile(docs + "/caf\xc3\xa9-men\xc3\xbc.txt", "Men\xc3\xbc du jour\n");
    std::string why;
    ASSERT_TRUE(road.startSearch({"--agents", road.dir.file("agents.json"), "--docs", docs}, &why))
        << why;
    ASSERT_TRUE(road.startSink({}, &why)) << why;

    std::string base = "http://127.0.0.1:" + std::to_string(road.search.port) + "/";
    std::string lines;
    json expected = json::array();
    int number = 0;
    for (const Document &d : tableDocuments()) {
        // each document its own file name, so that the downloads of one run never meet
        std::string reference =
            d.file.empty() ? base + "none-" + std::to_string(++number) + ".txt" : base + d.file;
        lines += json({{"reference", reference},
                       {"title", d.title},
                       {"content", d.content},
                       {"fields", {{"CATEGORY", "world"}}}})
                     .dump() +
                 "\n";
        std::vector<std::string> body = {"Title: " + d.title, "Reference: " + reference, d.content};
        json bob = {{"rcpt", {"bob@example.org"}}, {"subject", "Alert for bob: " + d.title}};
        bob["body"] = body;
        bob["body"].push_back("Hello Bob Brandt (bob),");
        bob["attachment"] = nullptr;
        json zoe = {{"rcpt", {"zoe@example.org"}}, {"subject", "Alert for zoe: " + d.title}};
        zoe["body"] = body;
        zoe["body"].push_back(std::string("Hello ") + kZoeName + " (zoe),");
        zoe["attachment"] = nullptr;
        if (!d.file.empty()) zoe["attachment"] = {{"name", d.file}, {"path", docs + "/" + d.file}};
        json digest = {{"rcpt", {"bob@example.org", "zoe@example.org"}},
                       {"subject", "Digest: " + d.title + " (" + reference + ")"},
                       {"body", {"Title: " + d.title}}};
        digest["attachment"] = nullptr;
        expected.push_back(bob);
        expected.push_back(zoe);
        expected.push_back(digest);
    }
    writeFile(road.dir.file("table.jsonl"), lines);
    HostRun run = road.runHost(road.writeConfig(), {road.dir.file("table.jsonl")});
    ASSERT_EQ(run.exitCode, 0) << run.output << run.log;
    expectReadable(road.dir, road.mailDirectory, expected);
    // Zoë asked for every document; where none could be fetched she got the plain template.
    EXPECT_EQ(countOf(run.log, "Warning, no attachment for zoe: the server answered with status 404."),
              2u)
        << run.log;
}

TEST(ReceiversRead, AnswersInOtherSetsReachTheMailInUtf8)
{
    struct Case {
        const char *charset, *name, *title;
    } cases[] = {
        {"windows-1252",
         "Ren\xc3\xa9"
         "e L\xc3\xa9vesque",
         "Caf\xc3\xa9 au lait"},
        {"Shift_JIS", "\xe5\xb1\xb1\xe7\x94\xb0\xe5\xa4\xaa\xe9\x83\x8e",
         "\xe6\x9d\xb1\xe4\xba\xac\xe9\xa7\x85"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.charset);
        Road road;
        json agents = json::array();
        agents.push_back({{"username", "rene"},
                          {"email", "rene@example.org"},
                          {"name", c.name},
                          {"training", std::string("alert ") + c.title + " ~[retrained]"},
                          {"fields", {{"TOPIC", "none"}}}});
        writeFile(road.dir.file("agents.json"), agents.dump());
        std::string why;
        ASSERT_TRUE(road.startSearch(
            {"--agents", road.dir.file("agents.json"), "--charset", c.charset}, &why))
            << why;
        ASSERT_TRUE(road.startSink({}, &why)) << why;
        json document = {{"reference", "http://127.0.0.1:1/none.txt"},
                         {"title", c.title},
                         {"content", std::string("alert ") + c.title},
                         {"fields", {{"CATEGORY", "energy"}}}};
        writeFile(road.dir.file("one.jsonl"), document.dump() + "\n");
        HostRun run = road.runHost(road.writeConfig(), {road.dir.file("one.jsonl")});
        ASSERT_EQ(run.exitCode, 0) << run.output << run.log;
        json expected = json::array();
        expected.push_back({{"rcpt", {"rene@example.org"}},
                            {"subject", std::string("Alert for rene: ") + c.title},
                            {"body",
                             {std::string("Hello ") + c.name + " (rene),",
                              std::string("Your agent: alert ") + c.title + " ~[retrained]",
                              std::string("alert ") + c.title}},
                            {"attachment", nullptr}});
        expectReadable(road.dir, road.mailDirectory, expected);
    }
}

namespace
{

// A stored mail without what differs between two runs: the date, the message id and the
// greeting the sink records.
std::string comparable(const std::string &path)
{
    std::istringstream in(readFile(path));
    std::string text;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Date: ", 0) != 0 && line.rfind("Message-ID: ", 0) != 0 &&
            line.rfind("X-Envelope-Helo: ", 0) != 0)
            text += line + "\n";
    return text;
}

std::multiset<std::string> comparableMails(const std::string &directory)
{
    std::multiset<std::string> mails;
    for (const std::string &name : listFiles(directory))
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".eml") == 0)
            mails.insert(comparable(directory + "/" + name));
    return mails;
}

} // namespace

// A preview writes what the sink would receive and sends nothing; the search server is asked
// all the same, so the statistics are those of a sending run.
TEST(Preview, WritesTheMailsTheSinkReceivesAndSendsNothing)
{
    Road road;
    std::string why;
    ASSERT_TRUE(road.startSearch({}, &why)) << why;
    ASSERT_TRUE(road.startSink({}, &why)) << why;
    std::string config = road.writeConfig();
    std::string documents = road.writeDocuments(12);
    std::string preview = road.dir.file("preview");
    HostRun previewed = road.runHost(config, {"--preview", preview, documents});
    ASSERT_EQ(previewed.exitCode, 0) << previewed.output << previewed.log;
    EXPECT_TRUE(road.mails().empty()) << "a preview sends nothing";
    EXPECT_EQ(previewed.log.find("Sending emails."), std::string::npos);
    EXPECT_NE(previewed.log.find("Preview written to " + preview + "/000001.eml."),
              std::string::npos)
        << previewed.log;

    HostRun sent = road.runHost(config, {documents});
    ASSERT_EQ(sent.exitCode, 0) << sent.output << sent.log;
    json before = json::parse(previewed.statsJson), after = json::parse(sent.statsJson);
    // the same documents, matches and failures; a preview delivers nothing, so its delivery
    // figures stay at zero
    for (const char *task : {"Alerts", "Digest"})
        for (const char *figure : {"AlertDocumentInputs", "AlertMatches", "AlertQueryFailures"})
            EXPECT_EQ(before["tasks"][task][figure], after["tasks"][task][figure]) << figure;
    std::multiset<std::string> written = comparableMails(preview),
                               received = comparableMails(road.mailDirectory);
    EXPECT_FALSE(written.empty());
    EXPECT_EQ(written.size(), received.size());
    EXPECT_TRUE(written == received) << *written.begin() << "\n----\n" << *received.begin();
    // every file written is counted, and only in a preview
    double previewedMails = 0;
    for (const char *task : {"Alerts", "Digest"}) {
        previewedMails += before["tasks"][task]["AlertMailsPreviewed"].get<double>();
        EXPECT_EQ(after["tasks"][task]["AlertMailsPreviewed"], 0) << task;
    }
    EXPECT_EQ(previewedMails, static_cast<double>(written.size()));

    // A second preview into the same folder numbers on instead of overwriting.
    HostRun again = road.runHost(config, {"--preview", preview, documents});
    ASSERT_EQ(again.exitCode, 0) << again.log;
    EXPECT_EQ(comparableMails(preview).size(), 2 * written.size());
}
