// One document through the module: the command the search server receives, the counters and
// log lines after each kind of answer, the agent walk, per-agent and list mails as the SMTP
// server receives them, and the reference download.
#include "alert/alert.h"
#include "alert/call.h"
#include "support/encode.h"
#include "peers/smtp_peer.h"
#include "peers/tcp_peer.h"
#include "support/files.h"
#include "support/strops.h"
#include "search_server.h"
#include "test_host.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <dirent.h>
#include <string.h>
#include <map>
#include <mutex>
#include <stdlib.h>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

using testhost::TestHost;

namespace {
using searchtest::Agent;

// A loopback port on which nothing listens (bound, then closed).
int closedPort()
{
    // Binding to port 0 makes the system pick a free loopback port, and getsockname reads it back.
    // Closing the socket leaves that port with no listener, so a connection to it is refused. On
    // any failure the result is 0.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}
using searchtest::SearchServer;
using searchtest::successAnswer;
using searchtest::kErrorAnswer;

// Fixture that runs a search server and an SMTP peer for each test and keeps one task at a time in
// task, created from fixed keys pointing at both. The document record's text fields point into the
// fixture's writable arrays.
class DocumentTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        table = host.start();
        ASSERT_NE(table, nullptr);
        char pattern[] = "/tmp/alert-doc-XXXXXX";
        dir = mkdtemp(pattern);
        // The mail template uses the words the module fills: user, agent name, title, reference,
        // weight, links and training. PerAgentMailsAreFilledFromTheTemplates looks for each filled
        // value.
        write("mail.txt", "Dear USERNAME (AGENTNAME): ZNETITLE at ZNEREFERENCE weight RESULTWEIGHT "
                          "links RESULTLINKS training AGENTTRAINING\n");
        // This template is used only for a mail that carries an attachment.
        write("attach.txt", "Attached for USERNAME: ZNETITLE ZNECONTENT\n");
        // The record points at the fixture's arrays, not at copies. An snprintf into reference or
        // title changes what the next process call sees, and the module's trimming of the title
        // shows up in title itself.
        document.title = title;
        document.reference = reference;
        document.content = content;
        // A TITLE value for the host to hand over, so a query has text unless a test clears the
        // fields.
        host.recorder().fields["TITLE"] = {"oil"};
    }
    void TearDown() override
    {
        // Only a task still held is destroyed; tests that destroy their own task earlier rely on
        // this check.
        if (task != nullptr) table->destroyTask(host.context(), &task);
        system(("rm -rf '" + dir + "'").c_str());
    }
    void write(const std::string &name, const std::string &text)
    {
        fileWriteAll((dir + "/" + name).c_str(), text.data(), (int)text.size());
    }
    // Creates the task from the default keys with changes (an empty value removes a key).
    int create(std::map<std::string, std::string> changes = {}, int searchPort = 0)
    {
        // A searchPort of 0 means the fixture's search server; any other port points the task
        // elsewhere, such as a port with no listener. SMTPPORT is the peer's port, and KOVATIMEOUT
        // is set to 2000 in place of the default.
        std::map<std::string, std::string> keys = {
            {"KOVASERVER", "127.0.0.1:" + std::to_string(searchPort ? searchPort : search.port())},
            {"SMTPSERVER", "127.0.0.1"},
            {"SMTPPORT", std::to_string(smtp.port())},
            {"SMTPSENDFROM", "alerts@example.org"},
            {"SMTPSUBJECT", "Alert USERNAME: ZNETITLE"},
            {"Template", dir + "/mail.txt"},
            {"ATTACHMENTTemplate", dir + "/attach.txt"},
            {"FIELDS", "TITLE,BODY"},
            {"FIELDMAPPINGS", "DRETITLE,DRECONTENT"},
            {"KOVATIMEOUT", "2000"},
        };
        // An empty value removes a key, so a change can drop one of the defaults.
        for (auto &change : changes) {
            if (change.second.empty()) keys.erase(change.first);
            else keys[change.first] = change.second;
        }
        std::string text = "[Task]\n";
        for (auto &key : keys) text += key.first + "=" + key.second + "\n";
        ConfigFile *config = testhost::makeConfig(text);
        // The task is stored in task whatever the result, and the result is returned after the
        // configuration is released.
        int result = table->createTask(host.context(), &task, "Task", config);
        configRelease(&config);
        // Lines are cleared after creation, so documentLines sees only what processing logs.
        host.clearLines();
        return result;
    }
    void process()
    {
        // The command carries the document list. The result structure is zeroed and never read.
        IndexCommand command = {HOST_COMMAND_PROCESS, &document};
        ProcessResult result = {};
        // A fatal assertion in a void helper ends only the helper; the test goes on to its own
        // checks.
        ASSERT_EQ(table->process(host.context(), task, &command, &result), 0);
    }
    AlertTask *alertTask() { return static_cast<AlertTask *>(task); }
    // The recorded lines as "level|text", as the expectations show, with levels 4 and 5 among
    // them.
    std::vector<std::string> documentLines() { return host.lines(4); }

    TestHost host;
    ModuleEntryTable *table = nullptr;
    SearchServer search;
    peers::SmtpPeer smtp;
    std::string dir;
    // Leading blanks and a trailing CR LF that processing trims in place.
    char title[64] = "  Oil prices rise \r\n";
    // Download files left in the working directory.
    static std::vector<std::string> downloadLeftovers()
    {
        // only this process's: test programs running side by side share the folder
        const std::string mine = "alert-download-" + std::to_string(getpid()) + "-";
        std::vector<std::string> found;
        DIR *here = opendir(".");
        // Reads the working folder and keeps the entries whose name starts with this process's
        // prefix.
        for (dirent *entry = here ? readdir(here) : nullptr; entry; entry = readdir(here))
            if (strncmp(entry->d_name, mine.c_str(), mine.size()) == 0)
                found.push_back(entry->d_name);
        if (here) closedir(here);
        return found;
    }
    // Sized for the longer references the tests write with snprintf.
    char reference[128] = "http://docs.example.org/news/oil.html";
    char content[64] = "Crude oil rose sharply.";
    DocumentRecord document = {};
    void *task = nullptr;
};
} // namespace

TEST_F(DocumentTest, CommandCarriesTheParametersInOrder)
{
    host.recorder().fields["TITLE"] = {"one"};
    // The quotes in this value are passed inside the quoted text as they are.
    host.recorder().fields["BODY"] = {"two \"quoted\""};
    // In "Combine=simple&&x&=2&empty=" only Combine=simple survives. The empty piece, the name
    // without '=', the piece with no name and the piece with no value are all dropped.
    ASSERT_EQ(create({{"Queryparameters", "Combine=simple&&x&=2&empty="}}), 0);
    process();
    // Parameters arrive as MaxResults, then the query parameters, then Print, DatabaseMatch and
    // finally Text. Text joins each field as quoted value, colon and mapped name, with " OR "
    // between fields.
    std::vector<std::pair<std::string, std::string>> expected = {
        {"MaxResults", "5000"}, {"Combine", "simple"}, {"Print", "All"},
        {"DatabaseMatch", "Agent"}, {"Text", "\"one\":DRETITLE OR \"two \"quoted\"\":DRECONTENT"},
    };
    EXPECT_EQ(search.parameters(), expected);
    std::string request = search.requests().at(0);
    // The command goes out as a POST to the SuggestOnText action.
    EXPECT_EQ(request.rfind("POST /ACTION=SuggestOnText HTTP/1.1\r\n", 0), 0u) << request;
    // The title was trimmed in place: the leading blanks and the trailing CR LF are gone.
    EXPECT_STREQ(document.title, "Oil prices rise");
}

TEST_F(DocumentTest, QueryParametersOverrideTheModulesOwn)
{
    struct Case {
        const char *parameters;
        std::vector<std::pair<std::string, std::string>> expected;
    } cases[] = {
        {"MaxResults=10&Combine=simple",
         {{"MaxResults", "10"}, {"Combine", "simple"}, {"Print", "All"}, {"DatabaseMatch", "Agent"}}},
        {"Print=Fields", {{"MaxResults", "5000"}, {"Print", "All"}, {"DatabaseMatch", "Agent"}}},
        {"print=Fields",
         {{"MaxResults", "5000"}, {"print", "Fields"}, {"Print", "All"}, {"DatabaseMatch", "Agent"}}},
        {"databasematch=News", {{"MaxResults", "5000"}, {"databasematch", "News"}, {"Print", "All"}}},
        {"a=b=c", {{"MaxResults", "5000"}, {"a", "b=c"}, {"Print", "All"}, {"DatabaseMatch", "Agent"}}},
    };
    host.recorder().fields["TITLE"] = {"t"};
    // A MaxResults query parameter replaces the module's value where it stands. Print=Fields is
    // dropped, so Print stays All, but lower-case print passes as a parameter of its own.
    // Lower-case databasematch takes the place of DatabaseMatch, which is then not sent. A value
    // holding '=' is split at the first one only.
    for (const Case &c : cases) {
        // Each case needs a fresh task because Queryparameters is read when the task is created.
        if (task) table->destroyTask(host.context(), &task);
        ASSERT_EQ(create({{"Queryparameters", c.parameters}}), 0);
        process();
        auto parameters = search.parameters();
        ASSERT_FALSE(parameters.empty());
        // Text comes last, as in every expected list here, so it is removed and only the other
        // parameters are compared.
        parameters.pop_back(); // Text
        EXPECT_EQ(parameters, c.expected) << c.parameters;
    }
}

TEST_F(DocumentTest, ContentFieldTakesEveryDocumentOfTheList)
{
    char secondContent[] = "Gas fell.";
    DocumentRecord second = {};
    second.content = secondContent;
    // A second record chained through next, so the document list has two entries.
    document.next = &second;
    host.recorder().fields["TITLE"] = {"one"};
    // ZNECONTENT in FIELDS takes the content of every document in the list, joined by a blank. It
    // is added after the title part with neither OR nor a mapping, and its mapping IGNORED never
    // appears.
    ASSERT_EQ(create({{"FIELDS", "TITLE,ZNECONTENT"}, {"FIELDMAPPINGS", "DRETITLE,IGNORED"}}), 0);
    process();
    EXPECT_EQ(search.parameter("Text"), "\"one\":DRETITLECrude oil rose sharply. Gas fell.");

    table->destroyTask(host.context(), &task);
    host.recorder().fields["ZNECONTENT"] = {"from the host"};
    // Spelled "ZneContent", with a host value under ZNECONTENT, the field gives that host value
    // quoted with mapping BODY instead of the document content.
    ASSERT_EQ(create({{"FIELDS", "ZneContent"}, {"FIELDMAPPINGS", "BODY"}}), 0);
    process();
    EXPECT_EQ(search.parameter("Text"), "\"from the host\":BODY");
}

TEST_F(DocumentTest, NoQueryTextIsLoggedAndNothingIsAsked)
{
    // With no host fields, no field yields text: nothing is sent to the search server and exactly
    // one line is logged.
    host.recorder().fields.clear();
    ASSERT_EQ(create(), 0);
    process();
    EXPECT_TRUE(search.requests().empty());
    EXPECT_EQ(documentLines(), std::vector<std::string>{"5|Error, No input for KOVAServer.\n"});
}

TEST_F(DocumentTest, CountersAfterFailuresErrorsAndSuccess)
{
    // Nothing listens on this port, so processing logs two lines and counts one query failure.
    int deadPort = peers::unusedPort();
    ASSERT_EQ(create({}, deadPort), 0);
    host.recorder().fields["TITLE"] = {"x"};
    process();
    EXPECT_EQ(documentLines(),
              (std::vector<std::string>{"5|Error, KOVAServer not found.\n",
                                        "4|Error, KOVAServer 127.0.0.1:" + std::to_string(deadPort) +
                                            ": connection refused.\n"}));
    EXPECT_EQ(alertTask()->queryFailures, 1);
    // Destroyed so the next create starts its counters afresh.
    table->destroyTask(host.context(), &task);

    ASSERT_EQ(create(), 0);
    // An error answer counts as neither a query failure nor a match.
    search.answer(kErrorAnswer);
    process();
    EXPECT_EQ(documentLines(), std::vector<std::string>{"5|Error, KOVAServer responded with an error.\n"});
    EXPECT_EQ(alertTask()->queryFailures, 0);
    EXPECT_EQ(alertTask()->matches, 0);

    host.clearLines();
    // One matching agent with an address gives three lines: the match, the mail and the sending.
    search.answer(successAnswer({{"ann", "ann@example.org", "Energy"}}));
    process();
    EXPECT_EQ(documentLines(),
              (std::vector<std::string>{"5|Document matched 1 agent.\n",
                                        "5|Creating Alert Mail for ann@example.org.\n",
                                        "5|Sending emails.\n"}));
    host.clearLines();
    // An answer with zero agents is logged with the plural "agents".
    search.answer(successAnswer({}, 0));
    process();
    EXPECT_EQ(documentLines(), std::vector<std::string>{"5|Document matched 0 agents.\n"});
    // This task processed three documents: the error answer, the match and the empty answer.
    EXPECT_EQ(alertTask()->documentInputs, 3);
    EXPECT_EQ(alertTask()->matches, 1);
    // With a null third argument, statistics reports ten values to the recorder. The first three
    // equal the input and match counts and the zero failure count checked above.
    table->statistics(host.context(), task, nullptr);
    auto &stats = host.recorder().statistics;
    ASSERT_EQ(stats.size(), 10u);
    EXPECT_EQ(stats[0].value, 3);
    EXPECT_EQ(stats[1].value, 1);
    EXPECT_EQ(stats[2].value, 0);
    // the one mail built has exactly one outcome
    EXPECT_EQ(stats[3].value + stats[4].value + stats[5].value + stats[6].value, 1);
}

TEST_F(DocumentTest, PerAgentMailsAreFilledFromTheTemplates)
{
    ASSERT_EQ(create(), 0);
    // Four agents are returned of 7 in all (the second argument of successAnswer): one plain, one
    // whose training holds no marker, one without an address and one asking for an attachment.
    search.answer(successAnswer({{"ann", "ann@example.org", "Energy"},
                                 {"bob", "bob@example.org", "Markets", "no marker"},
                                 {"cy", "", "Shipping"},
                                 {"dee", "dee@example.org", "Gas", "x ~[y]", "<attachment>yes</attachment>"}},
                                7));
    process();
    // Fewer agents than matched draws the MaxResults warning. The agent with unmarked training
    // gets neither a line nor a mail, since the task mails retrained agents only by default. The
    // agent without an address is warned about, and the unmet attachment request is noted before
    // that agent's mail.
    EXPECT_EQ(documentLines(),
              (std::vector<std::string>{"5|Document matched 7 agents.\n",
                                        "4|Warning, only 4 of 7 matching agents returned; "
                                        "MaxResults in Queryparameters raises the limit.\n",
                                        "5|Creating Alert Mail for ann@example.org.\n",
                                        "5|Warning, no email address set for user cy.\n",
                                        "5|Warning, no attachment for dee: the task does not "
                                        "attach references.\n",
                                        "5|Creating Alert Mail for dee@example.org.\n",
                                        "5|Sending emails.\n"}));
    EXPECT_EQ(alertTask()->matches, 7);
    // the default greeting host is an address, so it is greeted with as an address literal
    EXPECT_NE(smtp.transcript(0).find("HELO [127.0.0.1]\r\n"), std::string::npos)
        << smtp.transcript(0);
    // Two mails go out, one for each agent with an address. The code accepts either arrival order
    // and picks each message by its first recipient.
    auto recipients = smtp.recipients();
    ASSERT_EQ(recipients.size(), 2u);
    auto messages = smtp.messages();
    std::string ann = recipients[0][0] == "<ann@example.org>" ? messages[0] : messages[1];
    std::string dee = recipients[0][0] == "<ann@example.org>" ? messages[1] : messages[0];
    // The subject is filled with the user name and the trimmed title.
    EXPECT_NE(ann.find("Subject: Alert ann: Oil prices rise"), std::string::npos) << ann;
    // automatic mail says so, after the addresses; a per-agent mail names no list
    EXPECT_NE(ann.find("\r\nTo: ann@example.org\r\nAuto-Submitted: auto-generated\r\n"),
              std::string::npos)
        << ann;
    EXPECT_EQ(ann.find("List-Id:"), std::string::npos) << ann;
    // the body may be wrapped at 75 columns, so look for each filled word
    for (const char *piece : {"Dear ann (Energy): Oil prices rise at", "http://docs.example.org/news/oil.html",
                              "weight 90", "links OIL", "training oil ~[retrained]"})
        EXPECT_NE(ann.find(piece), std::string::npos) << piece << "\n" << ann;
    // dee asked for the document, but this task attaches none: the plain template, not the
    // one that promises an attachment
    EXPECT_NE(dee.find("Dear dee (Gas): Oil prices rise"), std::string::npos) << dee;
    EXPECT_EQ(dee.find("Attached for"), std::string::npos) << dee;
}

TEST_F(DocumentTest, TestAddressAndHostileAddresses)
{
    // TESTEMAILADDRESS sends every mail to the test address, even for the agent without one.
    // Retrained-only is off, so agents with empty training are mailed too.
    ASSERT_EQ(create({{"TESTEMAILADDRESS", "qa@example.org"}, {"ALERTRETRAINEDAGENTSONLY", "no"}}), 0);
    search.answer(successAnswer({{"ann", "ann@example.org", "A", ""}, {"cy", "", "C", ""}}));
    process();
    auto recipients = smtp.recipients();
    ASSERT_EQ(recipients.size(), 2u);
    // Both mails, including the one for the agent without an address, go only to the test address.
    EXPECT_EQ(recipients[0], std::vector<std::string>{"<qa@example.org>"});
    EXPECT_EQ(recipients[1], std::vector<std::string>{"<qa@example.org>"});
    table->destroyTask(host.context(), &task);

    ASSERT_EQ(create(), 0);
    // An address holding encoded CR LF and a second RCPT command is refused and logged, while the
    // other agent's mail still goes out.
    search.answer(successAnswer({{"eve", "eve@example.org&#13;&#10;RCPT TO:&lt;x@evil.org&gt;", "E"},
                                 {"ann", "ann@example.org", "A"}}));
    process();
    EXPECT_TRUE(host.logged("Warning, email address refused for user eve.\n"));
    recipients = smtp.recipients();
    // The peer keeps the recipients of the earlier task as well, so the new mail is the third
    // entry.
    ASSERT_EQ(recipients.size(), 3u);
    EXPECT_EQ(recipients[2], std::vector<std::string>{"<ann@example.org>"});
    // No conversation on any connection carries the text that followed the encoded line break.
    for (int i = 0; i < smtp.connections(); i++)
        EXPECT_EQ(smtp.transcript(i).find("evil"), std::string::npos);
}

TEST_F(DocumentTest, ListModeGathersExactAddresses)
{
    ASSERT_EQ(create({{"SENDTOLIST", "on"}}), 0);
    // One address contains another as a substring, two agents share one address, and one agent
    // asks for an attachment.
    search.answer(successAnswer({{"jo", "joann@x.org", "J"},
                                 {"ann", "ann@x.org", "A"},
                                 {"ann2", "ann@x.org", "A2"},
                                 {"dee", "dee@x.org", "D", "t ~[", "<attachment>on</attachment>"}}));
    process();
    // The shared address is added once and the substring address is kept apart, so addresses are
    // compared whole. The attachment agent goes to a list of its own.
    EXPECT_EQ(documentLines(), (std::vector<std::string>{
                                   "5|Document matched 4 agents.\n",
                                   "5|Adding joann@x.org to alert mail list.\n",
                                   "5|Adding ann@x.org to alert mail list.\n",
                                   "5|Adding dee@x.org to alert mail attachment list.\n",
                                   "5|Warning, no attachment for dee@x.org: the task does not "
                                   "attach references.\n",
                                   "5|Sending emails.\n"}));
    // Two list mails: the plain list with two recipients in the order they were added, and the
    // attachment list with one. They are sorted because arrival order is not checked.
    auto recipients = smtp.recipients();
    ASSERT_EQ(recipients.size(), 2u);
    std::vector<std::vector<std::string>> sorted = recipients;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted[0], (std::vector<std::string>{"<dee@x.org>"}));
    EXPECT_EQ(sorted[1], (std::vector<std::string>{"<joann@x.org>", "<ann@x.org>"}));
    // List mails leave USERNAME unfilled in the subject.
    for (const std::string &message : smtp.messages()) {
        EXPECT_NE(message.find("Subject: Alert USERNAME: Oil prices rise"), std::string::npos)
            << message;
    }
}

TEST_F(DocumentTest, ReferenceDownloadIsAttachedAndRemoved)
{
    // The body holds control bytes and an inner blank line, which the base64 check below must
    // survive.
    const std::string body = "%PDF-1.4 binary\x01\x02 bytes\r\n\r\nmore";
    // The peer answers one request with the body labelled as a PDF and then closes.
    peers::TcpPeer web([&](peers::PeerConnection &c) {
        c.readHttpRequest();
        c.send("HTTP/1.0 200 OK\r\nContent-Type: application/pdf\r\n\r\n" + body);
        c.close();
    });
    snprintf(reference, sizeof reference, "http://127.0.0.1:%d/files/report.pdf", web.port());
    // ALWAYSSENDATTACHMENT attaches the document even for an agent that did not ask for it.
    ASSERT_EQ(create({{"ATTACHFILEFROMREFERENCE", "on"}, {"ALWAYSSENDATTACHMENT", "on"}}), 0);
    search.answer(successAnswer({{"ann", "ann@example.org", "A"}}));
    process();
    // The request line carries the full URL and HTTP/1.0.
    EXPECT_EQ(web.received(0).rfind("GET http://127.0.0.1:" + std::to_string(web.port()) +
                                        "/files/report.pdf HTTP/1.0\r\n", 0),
              0u)
        << web.received(0);
    // Nothing named after the reference remains in the working folder.
    EXPECT_EQ(fileExists("report.pdf"), -1) << "the download is removed after the call";
    // gtest builds the message only when the check fails, so [0] is read only when the list is not
    // empty.
    EXPECT_TRUE(downloadLeftovers().empty()) << downloadLeftovers()[0];
    ASSERT_EQ(smtp.messages().size(), 1u);
    std::string message = smtp.messages()[0];
    // The first 40 base64 characters of the body must appear in the mail, so the attachment holds
    // the downloaded bytes.
    char *encoded = base64Encode(body.data(), (int)body.size());
    std::string firstLine = std::string(encoded).substr(0, 40);
    free(encoded);
    EXPECT_NE(message.find("report.pdf"), std::string::npos);
    EXPECT_NE(message.find(firstLine), std::string::npos) << message;
}

// Workers fetching the same reference at once each get a file of their own; a file of the
// reference's name in the working directory is neither used nor in the way.
TEST_F(DocumentTest, SameReferenceAtOnceGivesEachCallItsOwnFile)
{
    const std::string body = "report body";
    peers::TcpPeer web([&](peers::PeerConnection &c) {
        c.readHttpRequest();
        c.send("HTTP/1.0 200 OK\r\n\r\n" + body);
        c.close();
    });
    snprintf(reference, sizeof reference, "http://127.0.0.1:%d/report.txt", web.port());
    // A stale file with the reference's name sits in the working folder before the download.
    fileWriteAll("report.txt", "stale", 5);
    ASSERT_EQ(create({{"ATTACHFILEFROMREFERENCE", "on"}, {"ALWAYSSENDATTACHMENT", "on"}}), 0);
    search.answer(successAnswer({{"ann", "ann@example.org", "A"}}));
    // Two calls on one task and one document, as two workers would hold them; each is passed to
    // alertDownloadReference directly.
    AlertCall first = {}, second = {};
    first.task = second.task = static_cast<AlertTask *>(task);
    first.document = second.document = &document;
    alertDownloadReference(&first);
    alertDownloadReference(&second);
    ASSERT_NE(first.downloadFile, nullptr);
    ASSERT_NE(second.downloadFile, nullptr);
    // Each call gets its own temporary file, while both keep the same download name for the
    // attachment.
    EXPECT_STRNE(first.downloadFile, second.downloadFile);
    EXPECT_STREQ(first.downloadName, "report.txt");
    EXPECT_STREQ(second.downloadName, "report.txt");
    for (AlertCall *call : {&first, &second}) {
        char *content = nullptr;
        EXPECT_EQ(fileReadAll(call->downloadFile, &content), (int)body.size());
        EXPECT_STREQ(content, body.c_str());
        free(content);
        // alertFinishCall removes the call's file; the leftovers check after the loop shows that
        // none remains with this process's prefix.
        alertFinishCall(call);
    }
    EXPECT_TRUE(downloadLeftovers().empty());
    char *kept = nullptr;
    fileReadAll("report.txt", &kept);
    // The stale file still holds its own five bytes.
    EXPECT_STREQ(kept, "stale");
    free(kept);
    fileRemove("report.txt");
}

TEST_F(DocumentTest, DownloadRefusesNamesThatAreNotPlainFiles)
{
    peers::TcpPeer web([&](peers::PeerConnection &c) {
        c.readHttpRequest();
        c.send("HTTP/1.0 200 OK\r\n\r\ndata");
        c.close();
    });
    const std::string base = "http://127.0.0.1:" + std::to_string(web.port());
    // an existing file of the name is never written through nor in the way
    fileWriteAll("existing.txt", "keep", 4);
    // A path ending in '/', text that is not a URL, a path of "..", and a plain name that also
    // exists in the working folder.
    const std::string references[] = {base + "/dir/", "not a url", base + "/..", base + "/existing.txt"};
    ASSERT_EQ(create({{"ATTACHFILEFROMREFERENCE", "on"}, {"ALWAYSSENDATTACHMENT", "on"}}), 0);
    search.answer(successAnswer({{"ann", "ann@example.org", "A"}}));
    for (const std::string &r : references) {
        snprintf(reference, sizeof reference, "%s", r.c_str());
        process();
    }
    char *kept = nullptr;
    EXPECT_EQ(fileReadAll("existing.txt", &kept), 4);
    EXPECT_STREQ(kept, "keep");
    free(kept);
    fileRemove("existing.txt");
    // Only the plain file name reaches the web peer; the other three references are refused before
    // any connection.
    EXPECT_EQ(web.accepted(), 1) << "only the plain file name is fetched";
    // Each reference still produces a mail, four in all, and the first three carry no attachment.
    ASSERT_EQ(smtp.messages().size(), 4u);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(smtp.messages()[i].find("application/octet-stream"), std::string::npos)
            << "mails go without attachment";
    // The fourth mail carries the download under the name from the reference.
    EXPECT_NE(smtp.messages()[3].find("filename=\"existing.txt\""), std::string::npos)
        << smtp.messages()[3];
}

TEST_F(DocumentTest, FailedDownloadIsLogged)
{
    peers::TcpPeer web([&](peers::PeerConnection &c) {
        c.readHttpRequest();
        c.send("HTTP/1.0 404 Not Found\r\n\r\nnope");
        c.close();
    });
    snprintf(reference, sizeof reference, "http://127.0.0.1:%d/gone.pdf", web.port());
    // Only ATTACHFILEFROMREFERENCE is on; the 404 answer must log the failure and leave no file
    // behind.
    ASSERT_EQ(create({{"ATTACHFILEFROMREFERENCE", "on"}}), 0);
    process();
    // The log line names the full reference.
    EXPECT_TRUE(host.logged(std::string("Error, could not download page ") + reference + "\n"));
    EXPECT_EQ(fileExists("gone.pdf"), -1);
}

TEST_F(DocumentTest, RefusedRecipientIsLoggedByAddress)
{
    // The SMTP peer is told to reply 550 to RCPT.
    smtp.on(-1, "RCPT", peers::SmtpAction::reply("550 no such user\r\n"));
    ASSERT_EQ(create(), 0);
    search.answer(successAnswer({{"ann", "ann@example.org", "A"}}));
    process();
    // Exactly one line must start with the not-delivered error naming the address.
    int found = 0;
    for (const std::string &line : documentLines())
        found += line.rfind("4|Error, alert mail to ann@example.org not delivered", 0) == 0;
    EXPECT_EQ(found, 1);
}

// The attachment template promises a file, so only a mail that carries one gets it; every
// other mail takes the plain template and the log says whose attachment is missing and why.
TEST_F(DocumentTest, AttachmentTemplateOnlyWhenTheDocumentIsAttached)
{
    // The peer answers 404 for the missing file and sends the report for any other path.
    peers::TcpPeer web([&](peers::PeerConnection &c) {
        c.readHttpRequest();
        if (c.received().find("/missing.pdf") != std::string::npos)
            c.send("HTTP/1.0 404 Not Found\r\n\r\nnope");
        else
            c.send("HTTP/1.0 200 OK\r\n\r\nthe report");
        c.close();
    });
    const std::string base = "http://127.0.0.1:" + std::to_string(web.port());
    struct Case {
        std::string reference;
        const char *reason; // null: attached
    } cases[] = {
        {base + "/report.pdf", nullptr},
        {base + "/missing.pdf", "the server answered with status 404"},
        {base + "/dir/", "the reference names no plain file"},
        {"not a url", "the reference is no HTTP address"},
        {"http://127.0.0.1:" + std::to_string(closedPort()) + "/gone.pdf",
         "the reference could not be fetched"},
    };
    // Only ATTACHFILEFROMREFERENCE is on, so the attachment comes only because the agent asks for
    // one.
    ASSERT_EQ(create({{"ATTACHFILEFROMREFERENCE", "on"}}), 0);
    search.answer(successAnswer({{"ann", "ann@example.org", "A", "oil ~[retrained]",
                                  "<attachment>yes</attachment>"}}));
    // The peer keeps every message, so sent counts mails over all cases and each case must add
    // exactly one.
    size_t sent = 0;
    for (const Case &c : cases) {
        host.clearLines();
        snprintf(reference, sizeof reference, "%s", c.reference.c_str());
        process();
        ASSERT_EQ(smtp.messages().size(), ++sent) << c.reference;
        std::string message = smtp.messages().back();
        // A mail counts as attached when it names the downloaded file; the template check then
        // follows from that.
        bool attached = message.find("filename=\"report.pdf\"") != std::string::npos;
        EXPECT_EQ(attached, c.reason == nullptr) << c.reference;
        EXPECT_EQ(message.find("Attached for ann") != std::string::npos, attached) << message;
        EXPECT_EQ(message.find("Dear ann") != std::string::npos, !attached) << message;
        if (c.reason != nullptr) {
            // Each failed case logs a warning naming the agent and the reason the document could
            // not be attached.
            EXPECT_TRUE(host.logged(std::string("Warning, no attachment for ann: ") + c.reason +
                                    ".\n"))
                << c.reference;
        }
    }
}

TEST_F(DocumentTest, ListTemplateCountsTheRecipientsOfEachListMail)
{
    // The list template fills the count, title, reference and content, while USERNAME is left as
    // written.
    write("list.txt", "AGENTCOUNT readers of ZNETITLE (ZNEREFERENCE): ZNECONTENT USERNAME\n");
    ASSERT_EQ(create({{"SENDTOLIST", "on"}, {"LISTTemplate", dir + "/list.txt"}}), 0);
    // Three agents go to the plain list and one, asking for an attachment, to the attachment list.
    search.answer(successAnswer({{"ann", "ann@x.org", "A"},
                                 {"bob", "bob@x.org", "B"},
                                 {"cy", "cy@x.org", "C"},
                                 {"dee", "dee@x.org", "D", "t ~[", "<attachment>on</attachment>"}}));
    process();
    std::vector<std::string> bodies = smtp.messages();
    ASSERT_EQ(bodies.size(), 2u);
    // Sorted for a fixed order, then searched as one joined text.
    std::sort(bodies.begin(), bodies.end());
    std::string joined = bodies[0] + bodies[1];
    // the body is wrapped at 75 columns, so each filled piece is looked for on its own
    for (const char *piece : {"3 readers of Oil prices rise (http://docs.example.org/news/oil.html):",
                              "Crude oil rose sharply. USERNAME"})
        EXPECT_NE(joined.find(piece), std::string::npos) << piece << "\n" << joined;
    // The attachment list mail counts its single reader.
    EXPECT_NE(joined.find("1 readers of Oil prices rise"), std::string::npos) << joined;
}

// An answer in another set reaches the mail in UTF-8, next to the document's own UTF-8 text.
TEST_F(DocumentTest, AnswerValuesInAnotherSetReachTheMailAsUtf8)
{
    // The title arrives in the document already as UTF-8.
    snprintf(title, sizeof title, "Caf\xC3\xA9 prices");
    ASSERT_EQ(create({{"SMTPSUBJECT", "USERNAME: ZNETITLE"}}), 0);
    std::string answer = successAnswer({{"Zo\xEB", "zoe@example.org", "Zo\xEB M\xFCller"}});
    // The answer declares windows-1252 in place of UTF-8, so its values are converted from that
    // set.
    answer.replace(answer.find("UTF-8"), 5, "windows-1252");
    search.answer(answer);
    process();
    ASSERT_EQ(smtp.messages().size(), 1u);
    std::string message = smtp.messages()[0];
    // "Zoë: Café prices" as one UTF-8 encoded word (B is two characters shorter than Q here),
    // the body quoted-printable UTF-8
    EXPECT_NE(message.find("Subject: =?UTF-8?B?Wm/DqzogQ2Fmw6kgcHJpY2Vz?=\r\n"), std::string::npos)
        << message;
    // The body goes out as UTF-8 with quoted-printable encoding.
    EXPECT_NE(message.find("Content-Type: text/plain; charset=utf-8\r\n"
                           "Content-Transfer-Encoding: quoted-printable\r\n"),
              std::string::npos)
        << message;
    // The converted answer values and the document's title appear side by side as quoted-printable
    // UTF-8.
    EXPECT_NE(message.find("Dear Zo=C3=AB (Zo=C3=AB M=C3=BCller): Caf=C3=A9 prices"),
              std::string::npos)
        << message;
}

// A content type that names a set gets the text in that set, "?" where the set has no
// character for it.
TEST_F(DocumentTest, ContentTypeCharsetConvertsTheBody)
{
    // The UTF-8 template holds a character that ISO-8859-1 lacks.
    write("mail.txt", "Caf\xC3\xA9 \xE2\x98\x95 for USERNAME\n");
    ASSERT_EQ(create({{"CONTENTTYPE", "text/plain; charset=ISO-8859-1"}}), 0);
    search.answer(successAnswer({{"ann", "ann@example.org", "A"}}));
    process();
    ASSERT_EQ(smtp.messages().size(), 1u);
    std::string message = smtp.messages()[0];
    // The declared set is kept in the mail's header, and the body is sent quoted-printable.
    EXPECT_NE(message.find("Content-Type: text/plain; charset=ISO-8859-1\r\n"
                           "Content-Transfer-Encoding: quoted-printable\r\n"),
              std::string::npos)
        << message;
    // The convertible character appears as its quoted-printable byte, and the one outside the set
    // as "?".
    EXPECT_NE(message.find("Caf=E9 ? for ann"), std::string::npos) << message;
}
