// One list mail to many agents through the module against mailsink: a recipient the relay
// answers 4xx waits in a copy of its own and a later flush delivers it, one refused for good
// is failed alone with its reply, and a relay that takes only so many recipients per
// transaction still reaches all of them in one session. Mails count once, recipients apart.
#include "module_fixture.h"
#include "tool_process.h"

#include <dirent.h>
#include <unistd.h>
#include <set>

namespace
{
using searchtest::successAnswer;

constexpr int kAgents = 12;

std::string address(int i)
{
    return "agent" + std::to_string(i) + "@example.org";
}

class RecipientOutcomes : public faults::ModuleFixture
{
  protected:
    void SetUp() override
    {
        faults::ModuleFixture::SetUp();
        std::vector<searchtest::Agent> agents;
        for (int i = 0; i < kAgents; i++)
            agents.push_back({"u" + std::to_string(i), address(i), "A"});
        search.answer(successAnswer(agents));
    }
    void startSink(std::vector<std::string> faults)
    {
        std::vector<std::string> args = {"--dir", tools.file("mail"), "--log",
                                         tools.file("sink.log")};
        args.insert(args.end(), faults.begin(), faults.end());
        std::string why;
        ASSERT_TRUE(startTool(MAILSINK_PATH, args, tools, &sink, &why)) << why;
    }
    std::map<std::string, std::string> keys(std::map<std::string, std::string> more = {})
    {
        std::map<std::string, std::string> k = {{"SENDTOLIST", "on"},
                                                {"SPOOLDIRECTORY", dir + "/spool"},
                                                {"SPOOLRETRYMINIMUM", "1"},
                                                {"SMTPRETRIES", "0"}};
        k.insert(more.begin(), more.end());
        return k;
    }
    // Stored mails whose envelope names to.
    int storedFor(const std::string &to)
    {
        int n = 0;
        for (const std::string &name : listFiles(tools.file("mail")))
            n +=
                readFile(tools.file("mail") + "/" + name).find("X-Envelope-To: <" + to + ">\r\n") !=
                std::string::npos;
        return n;
    }
    int files(const std::string &folder, const std::string &suffix)
    {
        int n = 0;
        DIR *d = opendir(folder.c_str());
        for (struct dirent *e; d != nullptr && (e = readdir(d)) != nullptr;) {
            std::string name = e->d_name;
            n += name.size() > suffix.size() &&
                 name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
        }
        if (d != nullptr) closedir(d);
        return n;
    }
    void flush()
    {
        ModuleCommandResult result = {};
        ASSERT_EQ(
            table->command(host.context(), task, MODULE_COMMAND_SPOOL_FLUSH, nullptr, &result), 0);
        hostCommandResultFree(&result);
    }

    searchtest::SearchServer search;
    TempDir tools;
    ToolProcess sink;
};
} // namespace

// 450 to one recipient (twice: the flush's first attempt is still kept back), 550 to another:
// the other ten get the list mail at once; the deferred one waits alone and arrives with the
// flush after next, the refused one lies in failed/ with its reply.
TEST_F(RecipientOutcomes, OneRecipientKeptBackWaitsAloneAndArrivesLater)
{
    startSink({"--defer", address(3) + ":2", "--refuse", address(7)});
    ASSERT_EQ(create(search.port(), sink.port, keys()), 0);
    process();
    AlertTask *t = alertTask();
    for (int i = 0; i < kAgents; i++)
        EXPECT_EQ(storedFor(address(i)), i == 3 || i == 7 ? 0 : 1) << address(i);
    EXPECT_EQ(t->mailsAccepted, 1);
    EXPECT_EQ(t->mailsDeferred + t->mailsFailed + t->mailsUncertain, 0);
    EXPECT_EQ(t->recipientsDeferred, 1);
    EXPECT_EQ(t->recipientsFailed, 1);
    EXPECT_EQ(undeliveredLines(address(3)), 1);
    EXPECT_EQ(undeliveredLines(address(7)), 1);
    EXPECT_EQ(files(dir + "/spool", ".msg"), 1) << "the deferred recipient's copy only";
    EXPECT_EQ(files(dir + "/spool/failed", ".msg.reply"), 1);
    std::string copy;
    for (const std::string &name : listFiles(dir + "/spool"))
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".msg") == 0)
            copy = readFile(dir + "/spool/" + name);
    EXPECT_NE(copy.find("to: " + address(3) + "\n"), std::string::npos) << copy;
    EXPECT_EQ(copy.find("to: " + address(0) + "\n"), std::string::npos) << copy;
    EXPECT_NE(copy.find("copy: recipients\n"), std::string::npos) << copy;

    flush(); // still 450: the copy stays, counted once
    EXPECT_EQ(t->recipientsDeferred, 1);
    EXPECT_EQ(storedFor(address(3)), 0);
    flush();
    EXPECT_EQ(storedFor(address(3)), 1);
    EXPECT_EQ(files(dir + "/spool", ".msg"), 0);
    EXPECT_EQ(t->mailsAccepted, 1) << "the copy is no mail of its own";
    EXPECT_EQ(t->recipientsDeferred, 0);
    EXPECT_EQ(t->recipientsFailed, 1);
    // the copy is the same mail: one Message-ID over every stored file
    std::set<std::string> ids;
    for (const std::string &name : listFiles(tools.file("mail"))) {
        std::string text = readFile(tools.file("mail") + "/" + name);
        size_t at = text.find("Message-ID: ");
        ids.insert(text.substr(at, text.find('\r', at) - at));
    }
    EXPECT_EQ(ids.size(), 1u);
    EXPECT_EQ(stopTool(&sink, SIGTERM), 0);
}

// A copy for a recipient kept back grows old with its mail: a mail past the spool's maximum
// age when its flush leaves one recipient waiting puts that recipient's copy in failed/, not
// back in the spool for another maximum age.
TEST_F(RecipientOutcomes, ACopyKeptBackIsAsOldAsItsMail)
{
    ASSERT_EQ(create(search.port(), peers::unusedPort(), keys({{"SPOOLMAXIMUMAGE", "1"}})), 0);
    process(); // the relay is down: the list mail waits in the spool
    EXPECT_EQ(files(dir + "/spool", ".msg"), 1);
    startSink({"--defer", address(3) + ":1"});
    ASSERT_EQ(create(search.port(), sink.port, keys({{"SPOOLMAXIMUMAGE", "1"}})), 0);
    sleep(2); // past the maximum age, which the flush of the mail itself does not judge
    flush();
    for (int i = 0; i < kAgents; i++)
        EXPECT_EQ(storedFor(address(i)), i == 3 ? 0 : 1) << address(i);
    EXPECT_EQ(files(dir + "/spool", ".msg"), 0) << "nothing waits longer than its mail may";
    EXPECT_EQ(files(dir + "/spool/failed", ".msg"), 1);
    EXPECT_EQ(stopTool(&sink, SIGTERM), 0);
}

// A relay that takes four recipients per transaction: all twelve reached in one session (three
// transactions), with and without session reuse and pipelining; nothing waits in the spool.
TEST_F(RecipientOutcomes, TooManyRecipientsStillReachesAllInOneSession)
{
    startSink({"--max-recipients", "4"});
    for (const char *session : {"1", "100"}) {
        SCOPED_TRACE(session);
        ASSERT_EQ(create(search.port(), sink.port, keys({{"SMTPSESSIONMESSAGES", session}})), 0);
        process();
        AlertTask *t = alertTask();
        EXPECT_EQ(t->mailsAccepted, 1);
        EXPECT_EQ(t->recipientsDeferred + t->recipientsFailed, 0);
        EXPECT_EQ(files(dir + "/spool", ".msg"), 0);
    }
    for (int i = 0; i < kAgents; i++)
        EXPECT_EQ(storedFor(address(i)), 2) << address(i);
    EXPECT_EQ(listFiles(tools.file("mail")).size(), 6u) << "three transactions per run";
    std::string log = readFile(tools.file("sink.log"));
    EXPECT_NE(log.find("452 4.5.3"), std::string::npos);
    EXPECT_EQ(stopTool(&sink, SIGTERM), 0);
}
