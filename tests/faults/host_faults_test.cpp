// The real road: alerthost loading alertmodule.so, searchsim and mailsink with their fault
// injection (and a scripted search server for answers no simulator gives). Each run ends with
// exit code 0, the statistics and log lines of what happened, and every agent's alert either
// stored once by the sink or its recipient logged once, never both and never twice.
#include "peers/process_peer.h"
#include "peers/tcp_peer.h"
#include "tool_process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <map>
#include <set>
#include <nlohmann/json.hpp>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{
const char *const kAddresses[] = {"ann@example.org", "bob@example.org", "cy@example.org"};

class HostFaults : public ::testing::Test
{
  protected:
    TempDir dir;
    ToolProcess search, sink;
    std::string hostOutput;
    std::string smtpServer = "127.0.0.1";

    void SetUp() override
    {
        writeFile(
            dir.file("agents.json"),
            R"([{"username": "ann", "email": "ann@example.org", "name": "A", "training": "oil"},
                      {"username": "bob", "email": "bob@example.org", "name": "B", "training": "oil gas"},
                      {"username": "cy", "email": "cy@example.org", "name": "C", "training": "oil ships"}])");
        writeFile(dir.file("mail.txt"), "Dear USERNAME: ZNETITLE\n");
        writeFile(dir.file("docs.jsonl"),
                  "{\"title\": \"Oil one\", \"reference\": \"http://d/1\", \"content\": \"a\"}\n"
                  "{\"title\": \"Oil two\", \"reference\": \"http://d/2\", \"content\": \"b\"}\n");
    }
    bool startSearch(std::vector<std::string> faults)
    {
        std::vector<std::string> args = {"--agents", dir.file("agents.json")};
        args.insert(args.end(), faults.begin(), faults.end());
        std::string why;
        bool ok = startTool(SEARCHSIM_PATH, args, dir, &search, &why);
        EXPECT_TRUE(ok) << why;
        return ok;
    }
    bool startSink(std::vector<std::string> faults)
    {
        std::vector<std::string> args = {"--dir", dir.file("mail")};
        args.insert(args.end(), faults.begin(), faults.end());
        std::string why;
        bool ok = startTool(MAILSINK_PATH, args, dir, &sink, &why);
        EXPECT_TRUE(ok) << why;
        return ok;
    }
    // Runs the host over the documents; its exit code.
    int runHost(int searchPort, int timeoutMs = 60000, const std::string &extraKeys = "",
                const std::string &pipelineKeys = "")
    {
        writeFile(dir.file("alert.cfg"),
                  "[Pipeline]\nModule=" ALERT_MODULE_PATH "\nTasks=Alert\nLogFile=" +
                      dir.file("log") + "\n" + pipelineKeys +
                      "\n[Alert]\nKOVASERVER=127.0.0.1:" + std::to_string(searchPort) +
                      "\nSMTPSERVER=" + smtpServer + "\nSMTPPORT=" + std::to_string(sink.port) +
                      "\nSMTPSENDFROM=alerts@example.org\nSMTPSUBJECT=Alert USERNAME\n"
                      "Template=" +
                      dir.file("mail.txt") + "\nATTACHMENTTemplate=" + dir.file("mail.txt") +
                      "\nFIELDS=TITLE\nFIELDMAPPINGS=TITLE\nKOVATIMEOUT=1000\nKOVARETRIES=1\n"
                      "ALERTRETRAINEDAGENTSONLY=no\nNextTask=End\n" +
                      extraKeys);
        pid_t pid = startProcess(ALERTHOST_PATH,
                                 {"--config", dir.file("alert.cfg"), "--no-progress",
                                  "--stats-json", dir.file("stats.json"), dir.file("docs.jsonl")},
                                 dir.file("host.out"));
        int code = finishProcess(pid, timeoutMs);
        hostOutput = readFile(dir.file("host.out"));
        return code;
    }
    int32_t statistic(const char *name)
    {
        nlohmann::json stats =
            nlohmann::json::parse(readFile(dir.file("stats.json")), nullptr, false);
        if (stats.is_discarded()) return -1;
        return stats["tasks"]["Alert"][name].get<int32_t>();
    }
    // Log messages of the task, without time and level.
    std::vector<std::string> messages()
    {
        std::vector<std::string> found;
        std::istringstream in(readFile(dir.file("log")));
        for (std::string line; std::getline(in, line);) {
            size_t at = line.find(" Alert: ");
            if (at != std::string::npos) found.push_back(line.substr(at + 8));
        }
        return found;
    }
    int logged(const std::string &prefix)
    {
        int n = 0;
        for (const std::string &m : messages())
            n += m.rfind(prefix, 0) == 0;
        return n;
    }
    // Stored messages addressed to address.
    int stored(const std::string &address)
    {
        int n = 0;
        for (const std::string &name : listFiles(dir.file("mail")))
            n += readFile(dir.file("mail") + "/" + name).find("X-Envelope-To: <" + address + ">") !=
                 std::string::npos;
        return n;
    }
    // The exit code of a run without --strict: 4 when every query failed, or when no mail was
    // accepted and some were refused for good.
    int plainRunCode()
    {
        const bool noAnswer = statistic("AlertQueryFailures") >= statistic("AlertDocumentInputs");
        const bool refused =
            statistic("AlertMailsAccepted") == 0 && statistic("AlertMailsFailed") > 0;
        return noAnswer || refused ? 4 : 0;
    }
    // Every agent alert of every document: stored once or logged once as not delivered, or
    // logged as uncertain (the sink may or may not hold it); never stored twice.
    void expectEachAlertOnce(int documents)
    {
        for (const char *address : kAddresses) {
            int s = stored(address);
            int l = logged(std::string("Error, alert mail to ") + address + " not delivered");
            int u = logged(std::string("delivery to ") + address + " uncertain: ");
            EXPECT_LE(s + l, documents) << address << "\n" << readFile(dir.file("log"));
            EXPECT_GE(s + l + u, documents) << address << "\n" << readFile(dir.file("log"));
        }
    }
};
} // namespace

TEST_F(HostFaults, SearchServerFaultsAreCountedAndTheRunCompletes)
{
    struct Case {
        std::vector<std::string> faults;
        int failures;     // AlertQueryFailures
        int errorsLogged; // "responded with an error" lines
        int mailed;       // documents whose alerts went out
    } cases[] = {
        {{"--fault", "drop"}, 2, 0, 0},
        {{"--fault", "truncate"}, 2, 0, 0},
        // a body that is not XML: the execution failed, so it counts
        {{"--fault", "not-xml"}, 2, 0, 0},
        // a well-formed HTML status page is an answer that is not SUCCESS
        {{"--fault", "html"}, 0, 2, 0},
        {{"--fault", "error"}, 0, 2, 0},
        {{"--fault", "drop:1"}, 1, 0, 1},
    };
    ASSERT_TRUE(startSink({}));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.faults[0] + " " + c.faults[1]);
        search = ToolProcess();
        peers::removeTree(dir.file("log"));
        ASSERT_TRUE(startSearch(c.faults));
        EXPECT_EQ(runHost(search.port), c.failures == 2 ? 4 : 0) << hostOutput;
        EXPECT_EQ(statistic("AlertDocumentInputs"), 2);
        EXPECT_EQ(statistic("AlertQueryFailures"), c.failures);
        EXPECT_EQ(logged("Error, KOVAServer not found."), c.failures);
        EXPECT_EQ(logged("Error, KOVAServer responded with an error."), c.errorsLogged);
        EXPECT_EQ(statistic("AlertMatches"), 3 * c.mailed);
        EXPECT_NE(hostOutput.find("task Alert: AlertDocumentInputs=2"), std::string::npos)
            << hostOutput;
        stopTool(&search, SIGTERM);
    }
    for (const char *address : kAddresses)
        EXPECT_EQ(stored(address), 1) << address;
}

TEST_F(HostFaults, AnswerNoSimulatorGivesStillEndsTheRun)
{
    std::string deep =
        "<?xml version=\"1.0\"?><quilresponse><response>SUCCESS</response><responsedata>";
    for (int i = 0; i < 100000; i++)
        deep += "<a>";
    peers::TcpPeer server([&](peers::PeerConnection &c) {
        c.readHttpRequest();
        c.send("HTTP/1.0 200 OK\r\n\r\n" + deep);
        c.close();
    });
    ASSERT_TRUE(startSink({}));
    EXPECT_EQ(runHost(server.port()), 4) << "every query failed\n" << hostOutput;
    EXPECT_EQ(statistic("AlertDocumentInputs"), 2);
    EXPECT_EQ(statistic("AlertMatches"), 0);
    EXPECT_EQ(logged("Error, KOVAServer not found."), 2);
    EXPECT_EQ(logged("Error, KOVAServer 127.0.0.1:" + std::to_string(server.port()) +
                     ": answer not XML (HTTP status 200)."),
              2)
        << "each failure says why";
}

TEST_F(HostFaults, SinkFaultsLoseNoAlertAndDuplicateNone)
{
    const std::vector<std::string> cases[] = {
        {"--fail", "connect=421"},
        {"--fail", "helo=554"},
        {"--drop", "connect"},
        {"--drop", "mail"},
        {"--drop", "quit"},
        {"--stall", "connect=1:1"},
        {"--stall", "rcpt=0.5"},
        {"--fail", "mail=451"},
        {"--fail", "rcpt=550"},
        {"--fail", "data=554"},
        {"--fail", "message=451"},
        {"--fail", "message=554:2"},
        {"--drop", "helo"},
        {"--drop", "rcpt:1"},
        {"--drop", "data"},
        {"--drop", "message:3"},
        {"--refuse", "bob@example.org"},
        {"--stall", "message=1.5:2"},
        {"--fail", "quit=554"},
    };
    for (const std::vector<std::string> &faults : cases) {
        SCOPED_TRACE(faults[0] + " " + faults[1]);
        sink = ToolProcess();
        ASSERT_TRUE(startSearch({}));
        ASSERT_TRUE(startSink(faults));
        const int code = runHost(search.port);
        EXPECT_EQ(code, plainRunCode()) << hostOutput;
        EXPECT_EQ(statistic("AlertMatches"), 6);
        expectEachAlertOnce(2);
        stopTool(&search, SIGTERM);
        stopTool(&sink, SIGTERM);
        peers::removeTree(dir.file("mail"));
        peers::removeTree(dir.file("log"));
    }
}

// A relay that stores the message but answers the end of data after the wait: one copy per
// alert, each logged as uncertain (never as lost), and the figures say so.
TEST_F(HostFaults, AFinalReplyPastTheWaitGivesOneCopyLoggedUncertain)
{
    ASSERT_TRUE(startSearch({}));
    ASSERT_TRUE(startSink({"--stall", "message=2.5"}));
    EXPECT_EQ(runHost(search.port, 60000, "SMTPDATADONETIMEOUT=1\n"), 0) << hostOutput;
    for (const char *address : kAddresses) {
        EXPECT_EQ(stored(address), 2) << address;
        EXPECT_EQ(logged(std::string("delivery to ") + address +
                         " uncertain: no reply after the message was sent (waited 1 s)"),
                  2)
            << readFile(dir.file("log"));
    }
    EXPECT_EQ(logged("Error, alert mail to"), 0);
    EXPECT_EQ(statistic("AlertMailsUncertain"), 6);
    EXPECT_EQ(statistic("AlertMailsAccepted"), 0);
    EXPECT_NE(hostOutput.find("mails: 0 accepted, 0 deferred, 0 failed, 6 uncertain\n"),
              std::string::npos)
        << hostOutput;
}

// After each sink fault, every mail built has exactly one outcome in the figures.
TEST_F(HostFaults, DeliveryFiguresAddUpToTheMailsBuilt)
{
    struct Case {
        std::vector<std::string> faults;
        const char *figure; // where all six mails land
        int code;           // 4 only when every mail was refused for good
    } cases[] = {
        {{}, "AlertMailsAccepted", 0},
        {{"--fail", "mail=451"}, "AlertMailsDeferred", 0},
        {{"--fail", "message=554"}, "AlertMailsFailed", 4},
        {{"--drop", "message"}, "AlertMailsUncertain", 0},
    };
    ASSERT_TRUE(startSearch({}));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.figure);
        sink = ToolProcess();
        ASSERT_TRUE(startSink(c.faults));
        EXPECT_EQ(runHost(search.port, 60000, "SMTPRETRIES=1\n"), c.code) << hostOutput;
        int sum = 0;
        for (const char *name : {"AlertMailsAccepted", "AlertMailsDeferred", "AlertMailsFailed",
                                 "AlertMailsUncertain"})
            sum += statistic(name);
        EXPECT_EQ(sum, 6);
        EXPECT_EQ(statistic(c.figure), 6);
        nlohmann::json stats = nlohmann::json::parse(readFile(dir.file("stats.json")));
        int total = 0;
        for (const char *key : {"accepted", "deferred", "failed", "uncertain"})
            total += stats["mails"][key].get<int>();
        EXPECT_EQ(total, 6);
        stopTool(&sink, SIGTERM);
        peers::removeTree(dir.file("mail"));
    }
}

// A first SIGTERM lets the document in hand finish; a second one ends the host at once.
TEST_F(HostFaults, ASecondStopSignalEndsTheHostAtOnce)
{
    ASSERT_TRUE(startSearch({}));
    ASSERT_TRUE(startSink({"--stall", "message=30"}));
    writeFile(dir.file("alert.cfg"),
              "[Pipeline]\nModule=" ALERT_MODULE_PATH "\nTasks=Alert\nLogFile=" +
                  dir.file("log") + "\n[Alert]\nKOVASERVER=127.0.0.1:" +
                  std::to_string(search.port) + "\nSMTPSERVER=127.0.0.1\nSMTPPORT=" +
                  std::to_string(sink.port) +
                  "\nSMTPSENDFROM=alerts@example.org\nSMTPSUBJECT=Alert\nTemplate=" +
                  dir.file("mail.txt") + "\nATTACHMENTTemplate=" + dir.file("mail.txt") +
                  "\nFIELDS=TITLE\nFIELDMAPPINGS=TITLE\nALERTRETRAINEDAGENTSONLY=no\n"
                  "NextTask=End\n");
    pid_t pid = startProcess(ALERTHOST_PATH,
                             {"--config", dir.file("alert.cfg"), "--no-progress", "--workers",
                              "1", dir.file("docs.jsonl")},
                             dir.file("host.out"));
    // the sink holds the first document's mails: that document is in hand
    for (int waited = 0; waited < 10000 && listFiles(dir.file("mail")).size() < 3; waited += 50)
        usleep(50 * 1000);
    ASSERT_EQ(listFiles(dir.file("mail")).size(), 3u);
    kill(pid, SIGTERM);
    usleep(300 * 1000);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the first signal waits for the document";
    kill(pid, SIGTERM);
    EXPECT_EQ(finishProcess(pid, 3000), 1);
    EXPECT_NE(readFile(dir.file("host.out")).find("stopped at once by a second signal"),
              std::string::npos);
}

// kill -9 at random moments of a run with the spool on: after --flush-spool (exit 0, nothing
// pending) every alert of every document whose batch the module had built arrived at least
// once; a second copy only where the end of data was in flight at the kill.
TEST_F(HostFaults, KillNineThenFlushLosesNoAlertTheModuleBuilt)
{
    std::string docs;
    for (int i = 0; i < 40; i++)
        docs += "{\"title\": \"Oil " + std::to_string(i) + "\", \"reference\": \"http://d/" +
                std::to_string(i) + "\", \"content\": \"a\"}\n";
    writeFile(dir.file("docs.jsonl"), docs);
    ASSERT_TRUE(startSearch({}));
    ASSERT_TRUE(startSink({}));
    writeFile(dir.file("alert.cfg"),
              "[Pipeline]\nModule=" ALERT_MODULE_PATH "\nTasks=Alert\nLogFile=" +
                  dir.file("log") + "\n[Alert]\nKOVASERVER=127.0.0.1:" +
                  std::to_string(search.port) + "\nSMTPSERVER=127.0.0.1\nSMTPPORT=" +
                  std::to_string(sink.port) +
                  "\nSMTPSENDFROM=alerts@example.org\nSMTPSUBJECT=Alert USERNAME ZNETITLE\n"
                  "Template=" +
                  dir.file("mail.txt") + "\nATTACHMENTTemplate=" + dir.file("mail.txt") +
                  "\nFIELDS=TITLE\nFIELDMAPPINGS=TITLE\nALERTRETRAINEDAGENTSONLY=no\n"
                  "NextTask=End\nSPOOLDIRECTORY=" +
                  dir.file("spool") + "\n");
    srand(15);
    for (int run = 0; run < 20; run++) {
        SCOPED_TRACE(run);
        for (const std::string &name : listFiles(dir.file("mail")))
            unlink((dir.file("mail") + "/" + name).c_str());
        peers::removeTree(dir.file("log"));
        // one worker, so that the documents whose batch was sent are the first ones
        pid_t pid = startProcess(ALERTHOST_PATH,
                                 {"--config", dir.file("alert.cfg"), "--no-progress", "--workers",
                                  "1", dir.file("docs.jsonl")},
                                 dir.file("host.out"));
        usleep((useconds_t)(20 + rand() % 400) * 1000);
        kill(pid, SIGKILL);
        finishProcess(pid, 5000);
        int built = logged("Sending emails.");
        pid = startProcess(ALERTHOST_PATH,
                           {"--config", dir.file("alert.cfg"), "--no-progress", "--flush-spool",
                            dir.file("spool")},
                           dir.file("flush.out"));
        EXPECT_EQ(finishProcess(pid, 30000), 0)
            << readFile(dir.file("flush.out")) << readFile(dir.file("log"));
        std::map<std::string, int> copies;
        for (const std::string &name : listFiles(dir.file("mail"))) {
            std::string text = readFile(dir.file("mail") + "/" + name);
            size_t at = text.find("Subject: ");
            copies[text.substr(at, text.find('\n', at) - at)]++;
        }
        for (int d = 0; d < built; d++)
            for (const char *user : {"ann", "bob", "cy"}) {
                std::string subject =
                    std::string("Subject: Alert ") + user + " Oil " + std::to_string(d);
                if (copies.count(subject + "\r") != 0) subject += "\r";
                EXPECT_GE(copies[subject], 1) << subject;
                EXPECT_LE(copies[subject], 2) << subject;
            }
    }
}

// The relay stops accepting for a while in the middle of 500 documents: the mails of that
// time wait in the spool, and after it returns and a flush runs, every alert arrived exactly
// once.
TEST_F(HostFaults, ARelayDownForAWhileLosesNothingOnceTheSpoolIsFlushed)
{
    std::string docs;
    for (int i = 0; i < 500; i++)
        docs += "{\"title\": \"Oil " + std::to_string(i) + "\", \"content\": \"a\"}\n";
    writeFile(dir.file("docs.jsonl"), docs);
    ASSERT_TRUE(startSearch({}));
    ASSERT_TRUE(startSink({}));
    writeFile(dir.file("alert.cfg"),
              "[Pipeline]\nModule=" ALERT_MODULE_PATH "\nTasks=Alert\nLogFile=" +
                  dir.file("log") + "\n[Alert]\nKOVASERVER=127.0.0.1:" +
                  std::to_string(search.port) + "\nSMTPSERVER=127.0.0.1\nSMTPPORT=" +
                  std::to_string(sink.port) +
                  "\nSMTPSENDFROM=alerts@example.org\nSMTPSUBJECT=Alert USERNAME ZNETITLE\n"
                  "Template=" +
                  dir.file("mail.txt") + "\nATTACHMENTTemplate=" + dir.file("mail.txt") +
                  "\nFIELDS=TITLE\nFIELDMAPPINGS=TITLE\nALERTRETRAINEDAGENTSONLY=no\n"
                  "NextTask=End\nSMTPRETRIES=0\nSPOOLRETRYMINIMUM=1\nSPOOLRETRYMAXIMUM=2\n"
                  "SPOOLDIRECTORY=" +
                  dir.file("spool") + "\n");
    pid_t pid = startProcess(ALERTHOST_PATH,
                             {"--config", dir.file("alert.cfg"), "--no-progress",
                              "--stats-json", dir.file("stats.json"), dir.file("docs.jsonl")},
                             dir.file("host.out"));
    for (int waited = 0; waited < 20000 && listFiles(dir.file("mail")).size() < 60; waited += 10)
        usleep(10 * 1000);
    kill(sink.pid, SIGUSR1); // down
    usleep(700 * 1000);
    kill(sink.pid, SIGUSR1); // back
    EXPECT_EQ(finishProcess(pid, 120000), 0) << readFile(dir.file("host.out"));
    EXPECT_GT(logged("Warning, alert mail "), 0) << "the relay was down for some mails";
    pid = startProcess(ALERTHOST_PATH,
                       {"--config", dir.file("alert.cfg"), "--no-progress", "--flush-spool",
                        dir.file("spool")},
                       dir.file("flush.out"));
    EXPECT_EQ(finishProcess(pid, 60000), 0) << readFile(dir.file("flush.out"));
    std::map<std::string, int> copies;
    for (const std::string &name : listFiles(dir.file("mail"))) {
        std::string text = readFile(dir.file("mail") + "/" + name);
        size_t at = text.find("Subject: ");
        copies[text.substr(at, text.find_first_of("\r\n", at) - at)]++;
    }
    EXPECT_EQ(copies.size(), 1500u);
    for (const auto &c : copies)
        EXPECT_EQ(c.second, 1) << c.first;
}

// --flush-spool exits 4 while the relay is still away and mails remain, 0 once it took them;
// the flush uses the relay the configuration names now.
TEST_F(HostFaults, FlushSpoolExitsFourWhileMailsRemain)
{
    ASSERT_TRUE(startSearch({}));
    ASSERT_TRUE(startSink({}));
    const int live = sink.port;
    sink.port = peers::unusedPort();
    const std::string keys = "SMTPRETRIES=0\nSPOOLDIRECTORY=" + dir.file("spool") + "\n";
    EXPECT_EQ(runHost(search.port, 60000, keys), 0) << hostOutput;
    EXPECT_EQ(statistic("AlertMailsDeferred"), 6);
    auto flush = [&]() {
        pid_t pid = startProcess(ALERTHOST_PATH,
                                 {"--config", dir.file("alert.cfg"), "--no-progress",
                                  "--flush-spool", dir.file("spool")},
                                 dir.file("flush.out"));
        return finishProcess(pid, 30000);
    };
    EXPECT_EQ(flush(), 4);
    EXPECT_NE(readFile(dir.file("log")).find("spool " + dir.file("spool") + ": 6 mails pending"),
              std::string::npos);
    sink.port = live;
    writeFile(dir.file("docs.jsonl"), ""); // only rewrites the configuration
    EXPECT_EQ(runHost(search.port, 60000, keys), 0);
    EXPECT_EQ(flush(), 0) << readFile(dir.file("flush.out"));
    for (const char *address : kAddresses)
        EXPECT_EQ(stored(address), 2) << address;
}

// Spool files edited by hand: each damaged one moves to failed/ with its reason beside it and
// one line, nothing is sent from it, and the flush exits 0 once nothing else waits. A file of
// the format before versions still goes out when its fields are sound.
TEST_F(HostFaults, DamagedSpoolFilesAreSetAsideWithTheirReason)
{
    ASSERT_TRUE(startSearch({}));
    ASSERT_TRUE(startSink({}));
    const int live = sink.port;
    sink.port = peers::unusedPort();
    const std::string spool = dir.file("spool");
    const std::string keys = "SMTPRETRIES=0\nSPOOLDIRECTORY=" + spool + "\n";
    EXPECT_EQ(runHost(search.port, 60000, keys), 0) << hostOutput;
    // one mail's spool file text: a file of its own, or the first record of the journal its
    // deferred batch stays in (after the head's two lines, the text's length and the mail's
    // name, then the text)
    std::string file;
    for (const std::string &name : listFiles(spool)) {
        std::string text = readFile(spool + "/" + name);
        if (file.empty() && name.size() > 4 && name.compare(name.size() - 4, 4, ".msg") == 0)
            file = text;
        if (file.empty() && name.size() > 4 && name.compare(name.size() - 4, 4, ".jnl") == 0) {
            size_t record = text.find('\n', text.find('\n') + 1) + 1;
            file = text.substr(text.find('\n', record) + 1, std::stoul(text.substr(record, 10)));
        }
    }
    ASSERT_NE(file.find("to: ann@example.org\n"), std::string::npos) << file;
    auto replaced = [](std::string text, const std::string &from, const std::string &to) {
        size_t at = text.find(from);
        return at == std::string::npos ? "" : text.replace(at, from.size(), to);
    };
    std::string flipped = file;
    flipped[flipped.size() - 8] ^= 0x01;
    const std::string older = file.substr(file.find("task: "));
    struct Case {
        const char *name;
        std::string text;
        const char *why;
    } cases[] = {
        {"cut-header", file.substr(0, file.find("attempts")), "the file is cut short"},
        {"cut-body", file.substr(0, file.size() - 12), "the file is cut short"},
        {"added-to", replaced(file, "\nattempts", "\nto: evil@example.org\nattempts"),
         "the file is longer than it says"},
        {"notify",
         replaced(file, "from: alerts@example.org", "from: alerts@example.org NOTIFY=SUCCESS"),
         "the file is longer than it says"},
        {"flipped", flipped, "the checksum does not match"},
        {"version", replaced(file, "version: 2", "version: 9"), "the format version is not known"},
        {"length", replaced(file, "length: ", "length: 9"), "the file is cut short"},
        {"garbage", std::string(300, '\xff'), "not a spool file"},
        {"older-notify",
         replaced(older, "from: alerts@example.org", "from: alerts@example.org NOTIFY=SUCCESS"),
         "the sender is not a plain mail address"},
        {"older-added-to", replaced(older, "\n\n", "\nto: evil@example.org\n\n"),
         "a field given twice or out of its place"},
    };
    sink.port = live;
    writeFile(dir.file("docs.jsonl"), ""); // only rewrites the configuration
    EXPECT_EQ(runHost(search.port, 60000, keys), 0);
    for (const Case &c : cases)
        writeFile(spool + "/" + c.name + ".msg", c.text);
    writeFile(spool + "/older.msg", older);
    pid_t pid =
        startProcess(ALERTHOST_PATH,
                     {"--config", dir.file("alert.cfg"), "--no-progress", "--flush-spool", spool},
                     dir.file("flush.out"));
    EXPECT_EQ(finishProcess(pid, 30000), 0) << readFile(dir.file("flush.out"));
    for (const Case &c : cases) {
        const std::string failed = spool + "/failed/" + c.name + ".msg";
        EXPECT_EQ(readFile(failed), c.text) << c.name << ": kept as it was";
        EXPECT_EQ(readFile(failed + ".reply"), std::string("damaged spool file: ") + c.why + "\n")
            << c.name;
        EXPECT_EQ(logged("Error, alert mail moved to " + failed + ": damaged spool file: " + c.why),
                  1)
            << c.name << "\n"
            << readFile(dir.file("log"));
    }
    EXPECT_EQ(listFiles(dir.file("mail")).size(), 7u) << "the six mails spooled and the older one";
    EXPECT_EQ(stored("ann@example.org"), 3);
    EXPECT_EQ(stored("evil@example.org"), 0);
}

// While the host waits for input and every worker is idle, its timer offers the spooled mails
// again: they arrive while the input is still open, with no document and no task destroyed.
TEST_F(HostFaults, TheHostFlushesTheSpoolWhileItWaitsForInput)
{
    ASSERT_TRUE(startSearch({}));
    ASSERT_TRUE(startSink({}));
    const int live = sink.port;
    sink.port = peers::unusedPort();
    const std::string keys =
        "SMTPRETRIES=0\nSPOOLRETRYMINIMUM=1\nSPOOLDIRECTORY=" + dir.file("spool") + "\n";
    EXPECT_EQ(runHost(search.port, 60000, keys), 0) << hostOutput;
    EXPECT_EQ(statistic("AlertMailsDeferred"), 6);
    sink.port = live;
    // the documents are now a pipe that stays open, and empty, until the mails are in
    unlink(dir.file("docs.jsonl").c_str());
    ASSERT_EQ(mkfifo(dir.file("docs.jsonl").c_str(), 0600), 0);
    int writer = open(dir.file("docs.jsonl").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    std::atomic<bool> arrivedWhileWaiting{false};
    std::thread watcher([&] {
        for (int i = 0; i < 300 && !arrivedWhileWaiting; i++) {
            int all = 0;
            for (const char *address : kAddresses)
                all += stored(address) == 2;
            arrivedWhileWaiting = all == 3;
            usleep(100 * 1000);
        }
        close(writer);
    });
    EXPECT_EQ(runHost(search.port, 60000, keys), 0) << hostOutput;
    watcher.join();
    EXPECT_TRUE(arrivedWhileWaiting) << readFile(dir.file("log"));
    EXPECT_EQ(statistic("AlertDocumentInputs"), 0);
    // what the timer settled shows in the figures without a document after it
    EXPECT_EQ(statistic("AlertMailsAccepted"), 6);
    EXPECT_EQ(statistic("AlertMailsDeferred"), 0);
}

TEST_F(HostFaults, SmtpPasswordAppearsInNoOutputOfTheHost)
{
    const std::string password = "Pw-host-9Qx!secret";
    const std::string keys = "SMTPSENDUSERNAME=alertuser\nSMTPSENDPASSWORD=" + password +
                             "\nSMTPSECURITY=none\n[ConfigHelp]\nListUnused=yes\n";
    const std::vector<std::string> cases[] = {
        {"--auth", "alertuser:other-password"},
        {"--auth", "alertuser:" + password, "--fail", "auth=454"},
        {"--auth", "alertuser:" + password, "--drop", "auth"},
        {"--auth", "alertuser:" + password, "--refuse", "bob@example.org"},
    };
    ASSERT_TRUE(startSearch({}));
    for (const std::vector<std::string> &faults : cases) {
        SCOPED_TRACE(faults.back());
        sink = ToolProcess();
        peers::removeTree(dir.file("log"));
        ASSERT_TRUE(startSink(faults));
        writeFile(dir.file("library.log"), "");
        const int code =
            runHost(search.port, 60000, keys, "LibraryLog=" + dir.file("library.log") + "\n");
        EXPECT_EQ(code, plainRunCode()) << hostOutput;
        EXPECT_GE(logged("Error, alert mail to "), 1) << "a failure was reported";
        for (const std::string &text :
             {readFile(dir.file("log")), hostOutput, readFile(dir.file("stats.json")),
              readFile(dir.file("library.log"))})
            EXPECT_EQ(text.find(password), std::string::npos) << text;
        stopTool(&sink, SIGTERM);
    }
    EXPECT_NE(readFile(dir.file("library.log")).find("SMTPSENDPASSWORD"), std::string::npos)
        << "the library log was written, naming the key only";
}

// A line break in an agent's user name would forge a log line of its own (here one that
// reports a lost alert); the host shows it as "\n" inside the one line.
TEST_F(HostFaults, OutsideTextCannotForgeALogLine)
{
    writeFile(
        dir.file("agents.json"),
        R"([{"username": "eve\n2026-01-01 00:00:00.000 5 Alert: Error, alert mail to ann@example.org not delivered: forged",
                   "training": "oil"},
                  {"username": "ann", "email": "ann@example.org", "training": "oil"}])");
    ASSERT_TRUE(startSearch({}));
    ASSERT_TRUE(startSink({}));
    EXPECT_EQ(runHost(search.port), 0) << hostOutput;
    EXPECT_EQ(logged("Error, alert mail to ann@example.org"), 0);
    EXPECT_EQ(stored("ann@example.org"), 2);
    EXPECT_EQ(logged("Warning, no email address set for user eve\\n2026-01-01"), 2)
        << readFile(dir.file("log"));
}

// List mode sends one mail per document to all three; a refusal of one recipient concerns that
// one only, a failure of the mail logs every recipient of it.
TEST_F(HostFaults, ListMailsLoseNoRecipientUnderSinkFaults)
{
    const std::vector<std::string> cases[] = {
        {"--refuse", "bob@example.org"}, {"--fail", "rcpt=451:1"}, {"--drop", "message:1"},
        {"--fail", "message=554"},       {"--stall", "data=0.5"},
    };
    for (const std::vector<std::string> &faults : cases) {
        SCOPED_TRACE(faults[0] + " " + faults[1]);
        sink = ToolProcess();
        ASSERT_TRUE(startSearch({}));
        ASSERT_TRUE(startSink(faults));
        const int code = runHost(search.port, 60000, "SENDTOLIST=on\n");
        EXPECT_EQ(code, plainRunCode()) << hostOutput;
        EXPECT_EQ(logged("Adding "), 6);
        expectEachAlertOnce(2);
        stopTool(&search, SIGTERM);
        stopTool(&sink, SIGTERM);
        peers::removeTree(dir.file("mail"));
        peers::removeTree(dir.file("log"));
    }
}

// One recipient of each list mail kept back (450), another refused (550): the mails count as
// accepted, the two recipients in their own figures, in the statistics, the JSON, the closing
// line and the summary.
TEST_F(HostFaults, RecipientsAListMailMissedAreCountedApart)
{
    ASSERT_TRUE(startSearch({}));
    ASSERT_TRUE(startSink({"--defer", "ann@example.org", "--refuse", "bob@example.org"}));
    EXPECT_EQ(runHost(search.port, 60000, "SENDTOLIST=on\nSMTPRETRIES=0\n"), 0) << hostOutput;
    EXPECT_EQ(stored("cy@example.org"), 2);
    EXPECT_EQ(stored("ann@example.org") + stored("bob@example.org"), 0);
    EXPECT_EQ(statistic("AlertMailsAccepted"), 2);
    EXPECT_EQ(statistic("AlertMailsDeferred") + statistic("AlertMailsFailed"), 0);
    EXPECT_EQ(statistic("AlertRecipientsDeferred"), 2);
    EXPECT_EQ(statistic("AlertRecipientsFailed"), 2);
    nlohmann::json stats = nlohmann::json::parse(readFile(dir.file("stats.json")));
    EXPECT_EQ(stats["recipients"]["deferred"], 2);
    EXPECT_EQ(stats["recipients"]["failed"], 2);
    EXPECT_NE(hostOutput.find("mails: 2 accepted, 0 deferred, 0 failed, 0 uncertain; "
                              "recipients: 2 deferred, 2 failed\n"),
              std::string::npos)
        << hostOutput;
    EXPECT_NE(readFile(dir.file("log"))
                  .find("; mails 2 accepted, 0 deferred, 0 failed, 0 "
                        "uncertain; recipients 2 deferred, 2 failed"),
              std::string::npos);
    EXPECT_EQ(logged("Error, alert mail to ann@example.org not delivered: Reply to RCPT TO: 450"),
              2);
    EXPECT_EQ(logged("Error, alert mail to bob@example.org not delivered: 550"), 2);
}

// Over STARTTLS: a certificate the task does not trust ends the dialogue before AUTH, the
// trusted one delivers; the password shows nowhere either way.
TEST_F(HostFaults, UntrustedCertificateStopsBeforeTheCredentials)
{
    ASSERT_TRUE(makeCertificate(dir.file("cert.pem"), dir.file("key.pem")));
    const std::string password = "Pw-tls-4Rt!secret";
    ASSERT_TRUE(startSearch({}));
    ASSERT_TRUE(
        startSink({"--tls-cert", dir.file("cert.pem"), "--tls-key", dir.file("key.pem"), "--auth",
                   "alertuser:" + password, "--require-auth", "--log", dir.file("sink.log")}));
    const std::string keys = "SMTPSENDUSERNAME=alertuser\nSMTPSENDPASSWORD=" + password +
                             "\nSMTPSECURITY=starttls\nSMTPTLSVERIFY=on\n";
    EXPECT_EQ(runHost(search.port, 60000, keys), 4) << "every mail refused\n" << hostOutput;
    for (const char *address : kAddresses) {
        EXPECT_EQ(logged(std::string("Error, alert mail to ") + address + " not delivered"), 2);
        EXPECT_EQ(stored(address), 0);
    }
    EXPECT_EQ(readFile(dir.file("sink.log")).find("AUTH"), std::string::npos)
        << readFile(dir.file("sink.log"));
    const std::string untrusted = readFile(dir.file("log"));

    peers::removeTree(dir.file("log"));
    smtpServer = "localhost"; // the name the certificate is made out to
    EXPECT_EQ(runHost(search.port, 60000, keys + "SMTPCAFILE=" + dir.file("cert.pem") + "\n"), 0)
        << hostOutput;
    expectEachAlertOnce(2);
    for (const char *address : kAddresses)
        EXPECT_EQ(stored(address), 2) << readFile(dir.file("log"));
    for (const std::string &text : {untrusted, readFile(dir.file("log")), hostOutput})
        EXPECT_EQ(text.find(password), std::string::npos) << text;
}

// A spool on a disk that takes no mail (each file larger than the run may write) while the
// relay is away: the first document's mails are failed with their cause, never deferred; the
// host takes no further document, says so once, and on a stop signal records the document as
// not done, so that the next run (disk and relay back) mails every alert once.
TEST_F(HostFaults, AFullSpoolHoldsTheDocumentsBackAndLosesNone)
{
    ASSERT_TRUE(startSearch({}));
    ASSERT_TRUE(startSink({}));
    const int live = sink.port;
    writeFile(dir.file("mail.txt"), "Dear USERNAME: ZNETITLE\n" + std::string(80000, 'x') + "\n");
    const std::string keys =
        "SMTPRETRIES=0\nSPOOLRETRYMINIMUM=1\nSPOOLDIRECTORY=" + dir.file("spool") + "\n";
    sink.port = peers::unusedPort();
    writeFile(dir.file("docs.jsonl"), ""); // only writes the configuration
    runHost(search.port, 60000, keys);
    writeFile(dir.file("docs.jsonl"),
              "{\"title\": \"Oil one\", \"reference\": \"http://d/1\", \"content\": \"a\"}\n"
              "{\"title\": \"Oil two\", \"reference\": \"http://d/2\", \"content\": \"b\"}\n");
    peers::removeTree(dir.file("log"));
    // Files of this process end at 48 KB: a mail of 80 KB is no more written than on a full
    // disk (EFBIG in place of ENOSPC), while the log and the state stay small.
    const char *limited = "import os, resource, signal, sys\n"
                          "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
                          "resource.setrlimit(resource.RLIMIT_FSIZE, (49152, 49152))\n"
                          "os.execv(sys.argv[1], sys.argv[1:])\n";
    pid_t pid = startProcess("/usr/bin/python3",
                             {"-c", limited, ALERTHOST_PATH, "--config", dir.file("alert.cfg"),
                              "--no-progress", "--workers", "1", "--state", dir.file("state.json"),
                              dir.file("docs.jsonl")},
                             dir.file("host.out"));
    bool held = false;
    for (int waited = 0; waited < 30000 && !held; waited += 100) {
        held =
            readFile(dir.file("log")).find("spool cannot take mail (Alert: ") != std::string::npos;
        if (!held) usleep(100 * 1000);
    }
    EXPECT_TRUE(held) << readFile(dir.file("log"));
    kill(pid, SIGTERM);
    EXPECT_GE(finishProcess(pid, 30000), 0) << readFile(dir.file("host.out"));
    for (const char *address : kAddresses)
        EXPECT_EQ(logged(std::string("Error, alert mail to ") + address + " not delivered"), 1)
            << readFile(dir.file("log"));
    EXPECT_EQ(logged("Error, alert mail cannot be spooled in "), 3);
    EXPECT_EQ(logged("Warning, alert mail "), 0) << "nothing claims to wait in the spool";
    nlohmann::json state = nlohmann::json::parse(readFile(dir.file("state.json")), nullptr, false);
    ASSERT_FALSE(state.is_discarded()) << readFile(dir.file("state.json"));
    EXPECT_EQ(state["files"][0]["offset"], 0) << "the first document is not done";

    sink.port = live;
    std::string docs = readFile(dir.file("docs.jsonl"));
    writeFile(dir.file("docs.jsonl"), ""); // only rewrites the configuration
    runHost(search.port, 60000, keys);
    writeFile(dir.file("docs.jsonl"), docs);
    pid = startProcess(ALERTHOST_PATH,
                       {"--config", dir.file("alert.cfg"), "--no-progress", "--state",
                        dir.file("state.json"), dir.file("docs.jsonl")},
                       dir.file("host.out"));
    EXPECT_EQ(finishProcess(pid, 60000), 0) << readFile(dir.file("host.out"));
    for (const char *address : kAddresses)
        EXPECT_EQ(stored(address), 2) << address;
    for (const std::string &name : listFiles(dir.file("spool")))
        EXPECT_EQ(name.find(".msg"), std::string::npos) << name << " left in the spool";
}

// A few kill -9 at random moments of a run with the spool, the ledger and --state, each
// followed by a run that goes on where the state says; then the rest of the spool. No alert
// is lost, every alert carries one Message-ID in all its copies, and a second copy exists only
// for a mail the log marked as possibly sent twice.
TEST_F(HostFaults, KillNineSeriesWithStateLosesNoneAndRepeatsOnlyMarkedMails)
{
    const int documents = 30;
    std::string docs;
    for (int i = 0; i < documents; i++)
        docs += "{\"title\": \"Oil " + std::to_string(i) + "\", \"reference\": \"http://d/" +
                std::to_string(i) + "\", \"content\": \"a\"}\n";
    ASSERT_TRUE(startSearch({}));
    ASSERT_TRUE(startSink({}));
    writeFile(dir.file("docs.jsonl"), ""); // only writes the configuration
    runHost(search.port, 60000,
            "SMTPRETRIES=0\nSPOOLRETRYMINIMUM=1\nSPOOLDIRECTORY=" + dir.file("spool") +
                "\nLEDGERFILE=" + dir.file("ledger.db") + "\n");
    std::string config = readFile(dir.file("alert.cfg"));
    config.replace(config.find("SMTPSUBJECT=Alert USERNAME"), 26,
                   "SMTPSUBJECT=Alert USERNAME ZNETITLE");
    writeFile(dir.file("alert.cfg"), config);
    writeFile(dir.file("docs.jsonl"), docs);
    peers::removeTree(dir.file("log"));
    auto run = [&](const std::vector<std::string> &extra) {
        std::vector<std::string> args = {"--config", dir.file("alert.cfg"), "--no-progress",
                                         "--workers", "2"};
        args.insert(args.end(), extra.begin(), extra.end());
        return startProcess(ALERTHOST_PATH, args, dir.file("host.out"));
    };
    const std::vector<std::string> resumable = {"--state", dir.file("state.json"),
                                                dir.file("docs.jsonl")};
    srand(27);
    for (int kill9 = 0; kill9 < 4; kill9++) {
        pid_t pid = run(resumable);
        usleep((useconds_t)(50 + rand() % 300) * 1000);
        kill(pid, SIGKILL);
        finishProcess(pid, 5000);
    }
    EXPECT_EQ(finishProcess(run(resumable), 60000), 0) << readFile(dir.file("host.out"));
    EXPECT_EQ(finishProcess(run({"--flush-spool", dir.file("spool")}), 60000), 0)
        << readFile(dir.file("host.out"));

    std::map<std::string, std::set<std::string>> idsOf; // subject -> Message-IDs
    std::map<std::string, int> copies;                  // Message-ID -> copies
    auto header = [](const std::string &text, const std::string &name) {
        size_t at = text.find("\n" + name + ": ");
        return at == std::string::npos
                   ? std::string()
                   : text.substr(at + 1, text.find_first_of("\r\n", at + 1) - at - 1);
    };
    for (const std::string &name : listFiles(dir.file("mail"))) {
        std::string text = "\n" + readFile(dir.file("mail") + "/" + name);
        std::string id = header(text, "Message-ID");
        idsOf[header(text, "Subject")].insert(id);
        copies[id]++;
    }
    EXPECT_EQ(idsOf.size(), 3u * documents) << "no alert lost";
    for (const auto &subject : idsOf)
        EXPECT_EQ(subject.second.size(), 1u) << subject.first << ": one Message-ID in all copies";
    int repeated = 0;
    for (const auto &c : copies) {
        EXPECT_LE(c.second, 2) << c.first;
        repeated += c.second - 1;
    }
    int marked = logged("Warning, alert mail ") - logged("Warning, alert mail moved") +
                 logged("delivery to ");
    // (every "stays in the spool" line of an uncertain mail also counts: marked is generous)
    EXPECT_LE(repeated, marked) << readFile(dir.file("log"));
}
