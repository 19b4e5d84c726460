// One document through the module: the command the search server receives, the counters and
// log lines after each kind of answer, the agent walk, per-agent and list mails as the SMTP
// server receives them, and the reference download.
#include "alert/alert.h"
#include "mail/encode.h"
#include "peers/smtp_peer.h"
#include "peers/tcp_peer.h"
#include "support/files.h"
#include "support/strings.h"
#include "search_server.h"
#include "test_host.h"

#include <gtest/gtest.h>

#include <algorithm>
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
using searchtest::SearchServer;
using searchtest::successAnswer;
using searchtest::kErrorAnswer;

class DocumentTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        table = host.start();
        ASSERT_NE(table, nullptr);
        char pattern[] = "/tmp/alert-doc-XXXXXX";
        dir = mkdtemp(pattern);
        write("mail.txt", "Dear USERNAME (AGENTNAME): ZNETITLE at ZNEREFERENCE weight RESULTWEIGHT "
                          "links RESULTLINKS training AGENTTRAINING\n");
        write("attach.txt", "Attached for USERNAME: ZNETITLE ZNECONTENT\n");
        document.title = title;
        document.reference = reference;
        document.content = content;
        host.recorder().fields["TITLE"] = {"oil"};
    }
    void TearDown() override
    {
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
        for (auto &change : changes) {
            if (change.second.empty()) keys.erase(change.first);
            else keys[change.first] = change.second;
        }
        std::string text = "[Task]\n";
        for (auto &key : keys) text += key.first + "=" + key.second + "\n";
        ConfigFile *config = testhost::makeConfig(text);
        int result = table->createTask(host.context(), &task, "Task", config);
        configRelease(&config);
        host.clearLines();
        return result;
    }
    void process()
    {
        IndexCommand command = {HOST_COMMAND_PROCESS, &document};
        ProcessResult result = {};
        ASSERT_EQ(table->process(host.context(), task, &command, &result), 0);
    }
    AlertTask *alertTask() { return static_cast<AlertTask *>(task); }
    std::vector<std::string> documentLines() { return host.lines(4); }

    TestHost host;
    ModuleEntryTable *table = nullptr;
    SearchServer search;
    peers::SmtpPeer smtp;
    std::string dir;
    char title[64] = "  Oil prices rise \r\n";
    char reference[128] = "http://docs.example.org/news/oil.html";
    char content[64] = "Crude oil rose sharply.";
    DocumentRecord document = {};
    void *task = nullptr;
};
} // namespace

TEST_F(DocumentTest, CommandCarriesTheParametersInOrder)
{
    host.recorder().fields["TITLE"] = {"one"};
    host.recorder().fields["BODY"] = {"two \"quoted\""};
    ASSERT_EQ(create({{"Queryparameters", "Combine=simple&&x&=2&empty="}}), 0);
    process();
    std::vector<std::pair<std::string, std::string>> expected = {
        {"MaxResults", "5000"}, {"Combine", "simple"}, {"Print", "All"},
        {"DatabaseMatch", "Agent"}, {"Text", "\"one\":DRETITLE OR \"two \"quoted\"\":DRECONTENT"},
    };
    EXPECT_EQ(search.parameters(), expected);
    std::string request = search.requests().at(0);
    EXPECT_EQ(request.rfind("POST /ACTION=SuggestOnText HTTP/1.1\r\n", 0), 0u) << request;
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
    for (const Case &c : cases) {
        if (task) table->destroyTask(host.context(), &task);
        ASSERT_EQ(create({{"Queryparameters", c.parameters}}), 0);
        process();
        auto parameters = search.parameters();
        ASSERT_FALSE(parameters.empty());
        parameters.pop_back(); // Text
        EXPECT_EQ(parameters, c.expected) << c.parameters;
    }
}

TEST_F(DocumentTest, ContentFieldTakesEveryDocumentOfTheList)
{
    char secondContent[] = "Gas fell.";
    DocumentRecord second = {};
    second.content = secondContent;
    document.next = &second;
    host.recorder().fields["TITLE"] = {"one"};
    ASSERT_EQ(create({{"FIELDS", "TITLE,ZNECONTENT"}, {"FIELDMAPPINGS", "DRETITLE,IGNORED"}}), 0);
    process();
    EXPECT_EQ(search.parameter("Text"), "\"one\":DRETITLECrude oil rose sharply. Gas fell.");

    table->destroyTask(host.context(), &task);
    host.recorder().fields["ZNECONTENT"] = {"from the host"};
    ASSERT_EQ(create({{"FIELDS", "ZneContent"}, {"FIELDMAPPINGS", "BODY"}}), 0);
    process();
    EXPECT_EQ(search.parameter("Text"), "\"from the host\":BODY");
}

TEST_F(DocumentTest, NoQueryTextIsLoggedAndStillSent)
{
    host.recorder().fields.clear();
    ASSERT_EQ(create(), 0);
    process();
    EXPECT_EQ(search.parameter("Text"), "<absent>");
    EXPECT_EQ(documentLines().at(0), "5|Error, No input for KOVAServer.\n");
}

TEST_F(DocumentTest, CountersAfterFailuresErrorsAndSuccess)
{
    int deadPort = peers::unusedPort();
    ASSERT_EQ(create({}, deadPort), 0);
    host.recorder().fields["TITLE"] = {"x"};
    process();
    EXPECT_EQ(documentLines(), std::vector<std::string>{"5|Error, KOVAServer not found.\n"});
    EXPECT_EQ(alertTask()->queryFailures, 1);
    table->destroyTask(host.context(), &task);

    ASSERT_EQ(create(), 0);
    search.answer(kErrorAnswer);
    process();
    EXPECT_EQ(documentLines(), std::vector<std::string>{"5|Error, KOVAServer responded with an error.\n"});
    EXPECT_EQ(alertTask()->queryFailures, 0);
    EXPECT_EQ(alertTask()->matches, 0);

    host.clearLines();
    search.answer(successAnswer({{"ann", "ann@example.org", "Energy"}}));
    process();
    EXPECT_EQ(documentLines(),
              (std::vector<std::string>{"5|Document matched 1 agent.\n",
                                        "5|Creating Alert Mail for ann@example.org.\n",
                                        "5|Sending emails.\n"}));
    host.clearLines();
    search.answer(successAnswer({}, 0));
    process();
    EXPECT_EQ(documentLines(), std::vector<std::string>{"5|Document matched 0 agents.\n"});
    EXPECT_EQ(alertTask()->documentInputs, 3);
    EXPECT_EQ(alertTask()->matches, 1);
    table->statistics(host.context(), task, nullptr);
    auto &stats = host.recorder().statistics;
    ASSERT_EQ(stats.size(), 7u);
    EXPECT_EQ(stats[0].value, 3);
    EXPECT_EQ(stats[1].value, 1);
    EXPECT_EQ(stats[2].value, 0);
    // the one mail built has exactly one outcome
    EXPECT_EQ(stats[3].value + stats[4].value + stats[5].value + stats[6].value, 1);
}

TEST_F(DocumentTest, PerAgentMailsAreFilledFromTheTemplates)
{
    ASSERT_EQ(create(), 0);
    search.answer(successAnswer({{"ann", "ann@example.org", "Energy"},
                                 {"bob", "bob@example.org", "Markets", "no marker"},
                                 {"cy", "", "Shipping"},
                                 {"dee", "dee@example.org", "Gas", "x ~[y]", "<attachment>yes</attachment>"}},
                                7));
    process();
    EXPECT_EQ(documentLines(),
              (std::vector<std::string>{"5|Document matched 7 agents.\n",
                                        "5|Creating Alert Mail for ann@example.org.\n",
                                        "5|Warning, no email address set for user cy.\n",
                                        "5|Creating Alert Mail for dee@example.org.\n",
                                        "5|Sending emails.\n"}));
    EXPECT_EQ(alertTask()->matches, 7);
    auto recipients = smtp.recipients();
    ASSERT_EQ(recipients.size(), 2u);
    auto messages = smtp.messages();
    std::string ann = recipients[0][0] == "<ann@example.org>" ? messages[0] : messages[1];
    std::string dee = recipients[0][0] == "<ann@example.org>" ? messages[1] : messages[0];
    EXPECT_NE(ann.find("Subject: Alert ann: Oil prices rise"), std::string::npos) << ann;
    // the body may be wrapped at 75 columns, so look for each filled word
    for (const char *piece : {"Dear ann (Energy): Oil prices rise at", "http://docs.example.org/news/oil.html",
                              "weight 90", "links OIL", "training oil ~[retrained]"})
        EXPECT_NE(ann.find(piece), std::string::npos) << piece << "\n" << ann;
    EXPECT_NE(dee.find("Attached for dee: Oil prices rise Crude oil rose sharply."), std::string::npos)
        << dee;
}

TEST_F(DocumentTest, TestAddressAndHostileAddresses)
{
    ASSERT_EQ(create({{"TESTEMAILADDRESS", "qa@example.org"}, {"ALERTRETRAINEDAGENTSONLY", "no"}}), 0);
    search.answer(successAnswer({{"ann", "ann@example.org", "A", ""}, {"cy", "", "C", ""}}));
    process();
    auto recipients = smtp.recipients();
    ASSERT_EQ(recipients.size(), 2u);
    EXPECT_EQ(recipients[0], std::vector<std::string>{"<qa@example.org>"});
    EXPECT_EQ(recipients[1], std::vector<std::string>{"<qa@example.org>"});
    table->destroyTask(host.context(), &task);

    ASSERT_EQ(create(), 0);
    search.answer(successAnswer({{"eve", "eve@example.org&#13;&#10;RCPT TO:&lt;x@evil.org&gt;", "E"},
                                 {"ann", "ann@example.org", "A"}}));
    process();
    EXPECT_TRUE(host.logged("Warning, email address refused for user eve.\n"));
    recipients = smtp.recipients();
    ASSERT_EQ(recipients.size(), 3u);
    EXPECT_EQ(recipients[2], std::vector<std::string>{"<ann@example.org>"});
    for (int i = 0; i < smtp.connections(); i++)
        EXPECT_EQ(smtp.transcript(i).find("evil"), std::string::npos);
}

TEST_F(DocumentTest, ListModeGathersExactAddresses)
{
    ASSERT_EQ(create({{"SENDTOLIST", "on"}}), 0);
    search.answer(successAnswer({{"jo", "joann@x.org", "J"},
                                 {"ann", "ann@x.org", "A"},
                                 {"ann2", "ann@x.org", "A2"},
                                 {"dee", "dee@x.org", "D", "t ~[", "<attachment>on</attachment>"}}));
    process();
    EXPECT_EQ(documentLines(), (std::vector<std::string>{
                                   "5|Document matched 4 agents.\n",
                                   "5|Adding joann@x.org to alert mail list.\n",
                                   "5|Adding ann@x.org to alert mail list.\n",
                                   "5|Adding dee@x.org to alert mail attachment list.\n",
                                   "5|Sending emails.\n"}));
    auto recipients = smtp.recipients();
    ASSERT_EQ(recipients.size(), 2u);
    std::vector<std::vector<std::string>> sorted = recipients;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted[0], (std::vector<std::string>{"<dee@x.org>"}));
    EXPECT_EQ(sorted[1], (std::vector<std::string>{"<joann@x.org>", "<ann@x.org>"}));
    for (const std::string &message : smtp.messages()) {
        EXPECT_NE(message.find("Subject: Alert USERNAME: Oil prices rise"), std::string::npos)
            << message;
    }
}

TEST_F(DocumentTest, ReferenceDownloadIsAttachedAndRemoved)
{
    const std::string body = "%PDF-1.4 binary\x01\x02 bytes\r\n\r\nmore";
    peers::TcpPeer web([&](peers::PeerConnection &c) {
        c.readHttpRequest();
        c.send("HTTP/1.0 200 OK\r\nContent-Type: application/pdf\r\n\r\n" + body);
        c.close();
    });
    snprintf(reference, sizeof reference, "http://127.0.0.1:%d/files/report.pdf", web.port());
    ASSERT_EQ(create({{"ATTACHFILEFROMREFERENCE", "on"}, {"ALWAYSSENDATTACHMENT", "on"}}), 0);
    search.answer(successAnswer({{"ann", "ann@example.org", "A"}}));
    process();
    EXPECT_EQ(web.received(0).rfind("GET http://127.0.0.1:" + std::to_string(web.port()) +
                                        "/files/report.pdf HTTP/1.0\r\n", 0),
              0u)
        << web.received(0);
    EXPECT_EQ(fileExists("report.pdf"), -1) << "the download is removed after the call";
    ASSERT_EQ(smtp.messages().size(), 1u);
    std::string message = smtp.messages()[0];
    char *encoded = base64Encode(body.data(), (int)body.size());
    std::string firstLine = std::string(encoded).substr(0, 40);
    free(encoded);
    EXPECT_NE(message.find("report.pdf"), std::string::npos);
    EXPECT_NE(message.find(firstLine), std::string::npos) << message;
}

TEST_F(DocumentTest, DownloadRefusesNamesThatAreNotPlainFiles)
{
    peers::TcpPeer web([&](peers::PeerConnection &c) {
        c.readHttpRequest();
        c.send("HTTP/1.0 200 OK\r\n\r\ndata");
        c.close();
    });
    const std::string base = "http://127.0.0.1:" + std::to_string(web.port());
    // an existing file of the name is never written through
    fileWriteAll("existing.txt", "keep", 4);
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
    EXPECT_EQ(web.accepted(), 1) << "only the existing-file case may fetch";
    for (const std::string &message : smtp.messages())
        EXPECT_EQ(message.find("application/octet-stream"), std::string::npos);
    EXPECT_EQ(smtp.messages().size(), 4u) << "mails go without attachment";
}

TEST_F(DocumentTest, FailedDownloadIsLogged)
{
    peers::TcpPeer web([&](peers::PeerConnection &c) {
        c.readHttpRequest();
        c.send("HTTP/1.0 404 Not Found\r\n\r\nnope");
        c.close();
    });
    snprintf(reference, sizeof reference, "http://127.0.0.1:%d/gone.pdf", web.port());
    ASSERT_EQ(create({{"ATTACHFILEFROMREFERENCE", "on"}}), 0);
    process();
    EXPECT_TRUE(host.logged(std::string("Error, could not download page ") + reference + "\n"));
    EXPECT_EQ(fileExists("gone.pdf"), -1);
}

TEST_F(DocumentTest, RefusedRecipientIsLoggedByAddress)
{
    smtp.on(-1, "RCPT", peers::SmtpAction::reply("550 no such user\r\n"));
    ASSERT_EQ(create(), 0);
    search.answer(successAnswer({{"ann", "ann@example.org", "A"}}));
    process();
    int found = 0;
    for (const std::string &line : documentLines())
        found += line.rfind("5|Error, alert mail to ann@example.org not delivered", 0) == 0;
    EXPECT_EQ(found, 1);
}
