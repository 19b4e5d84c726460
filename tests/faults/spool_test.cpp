// The outbound spool: a relay that is down, one that answers the end of data too late, one
// that refuses for good, and two claimants of one file. Every alert arrives once (or, after an
// unanswered end of data, once more at most), and the spool says where each one stands.
#include "delivery/spool.h"
#include "module_fixture.h"

#include <algorithm>
#include <dirent.h>
#include <thread>

namespace
{
using peers::SmtpAction;
using searchtest::successAnswer;

class SpoolRoad : public faults::ModuleFixture
{
  protected:
    std::string spool() { return dir + "/spool"; }
    std::map<std::string, std::string> keys(int extraSeconds = 1)
    {
        return {{"SPOOLDIRECTORY", spool()},
                {"SPOOLRETRYMINIMUM", std::to_string(extraSeconds)},
                {"SMTPRETRIES", "0"},
                {"SMTPDATADONETIMEOUT", "1"}};
    }
    std::vector<std::string> files(const std::string &folder)
    {
        std::vector<std::string> names;
        DIR *d = opendir(folder.c_str());
        for (struct dirent *e; d != nullptr && (e = readdir(d)) != nullptr;)
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        if (d != nullptr) closedir(d);
        std::sort(names.begin(), names.end());
        return names;
    }
    // files and journal records alike
    int pending() { return (int)spoolPending(spool().c_str()); }
    void flush(const char *command)
    {
        ModuleCommandResult result = {};
        ASSERT_EQ(table->command(host.context(), task, command, nullptr, &result), 0);
        hostCommandResultFree(&result);
    }
};
} // namespace

TEST_F(SpoolRoad, ARelayThatIsDownLosesNothingAndTheFlushDeliversEachOnce)
{
    searchtest::SearchServer search;
    search.answer(
        successAnswer({{"ann", "ann@example.org", "A"}, {"bob", "bob@example.org", "B"}}));
    auto down = keys();
    ASSERT_EQ(create(search.port(), peers::unusedPort(), down), 0);
    process();
    EXPECT_EQ(alertTask()->mailsDeferred, 2);
    EXPECT_EQ(pending(), 2) << "both mails wait in the spool";
    EXPECT_EQ(countStartingWith("Warning, alert mail "), 2);

    peers::SmtpPeer smtp;
    ASSERT_EQ(create(search.port(), smtp.port(), down), 0);
    flush(MODULE_COMMAND_SPOOL_FLUSH_DUE);
    EXPECT_EQ(smtp.messages().size(), 0u) << "not due before the backoff";
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    flush(MODULE_COMMAND_SPOOL_FLUSH_DUE);
    EXPECT_EQ(messagesTo(smtp, "ann@example.org"), 1);
    EXPECT_EQ(messagesTo(smtp, "bob@example.org"), 1);
    EXPECT_EQ(pending(), 0);
    flush(MODULE_COMMAND_SPOOL_FLUSH);
    EXPECT_EQ(smtp.messages().size(), 2u) << "an accepted mail leaves the spool for good";
    for (const auto &copies : byMessageId(smtp))
        EXPECT_EQ(copies.second, 1) << copies.first;
}

TEST_F(SpoolRoad, AnUnansweredEndOfDataCostsOneCopyMoreAfterTheBackoff)
{
    searchtest::SearchServer search;
    search.answer(successAnswer({{"ann", "ann@example.org", "A"}}));
    peers::SmtpPeer smtp;
    smtp.on(0, "END", SmtpAction::silent());
    ASSERT_EQ(create(search.port(), smtp.port(), keys()), 0);
    process();
    EXPECT_EQ(smtp.messages().size(), 1u) << "no second copy within the call";
    EXPECT_EQ(countStartingWith("delivery to ann@example.org uncertain: no reply after the "
                                "message was sent (waited 1 s)"),
              1);
    EXPECT_EQ(countStartingWith("Warning, alert mail "), 1);
    EXPECT_EQ(pending(), 1);
    flush(MODULE_COMMAND_SPOOL_FLUSH_DUE);
    EXPECT_EQ(smtp.messages().size(), 1u) << "an uncertain mail waits for the backoff";
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    flush(MODULE_COMMAND_SPOOL_FLUSH_DUE);
    EXPECT_EQ(smtp.messages().size(), 2u);
    EXPECT_EQ(pending(), 0);
    auto copies = byMessageId(smtp);
    ASSERT_EQ(copies.size(), 1u) << "the copy is the same mail";
    EXPECT_EQ(alertTask()->mailsAccepted, 1);
    EXPECT_EQ(alertTask()->mailsUncertain, 0);
}

TEST_F(SpoolRoad, ARefusalForGoodMovesTheMailToFailedWithTheReply)
{
    searchtest::SearchServer search;
    search.answer(successAnswer({{"ann", "ann@example.org", "A"}}));
    peers::SmtpPeer smtp;
    smtp.on(-1, "END", SmtpAction::reply("554 5.7.1 spam\r\n"));
    ASSERT_EQ(create(search.port(), smtp.port(), keys()), 0);
    process();
    EXPECT_EQ(pending(), 0);
    std::vector<std::string> failed = files(spool() + "/failed");
    ASSERT_EQ(failed.size(), 2u);
    char *reply = nullptr;
    fileReadAll((spool() + "/failed/" + failed[1]).c_str(), &reply);
    EXPECT_STREQ(reply, "Reply to the message data: 554 5.7.1 spam\n");
    free(reply);
    EXPECT_EQ(countStartingWith("Error, alert mail moved to " + spool() + "/failed/"), 1);
}

// Codes 5 and 6 of the index entry are ignored with their line like every code but 1 and 3: a
// mail lying in the folder a document's reference names stays where it is, unsent, and so
// does the task's own spool.
TEST_F(SpoolRoad, FlushCodesOfTheIndexEntryAreIgnoredWithTheirLine)
{
    searchtest::SearchServer search;
    search.answer(successAnswer({{"ann", "ann@example.org", "A"}}));
    ASSERT_EQ(create(search.port(), peers::unusedPort(), keys()), 0);
    process();
    ASSERT_EQ(pending(), 1);
    std::string named = dir + "/named";
    ASSERT_EQ(rename(spool().c_str(), named.c_str()), 0);
    peers::SmtpPeer smtp;
    ASSERT_EQ(create(search.port(), smtp.port(), keys()), 0);
    std::vector<std::string> waiting = files(named);
    for (int code : {5, 6}) {
        for (bool withDocument : {true, false}) {
            host.clearLines();
            DocumentRecord record = {};
            record.reference = &named[0];
            IndexCommand command = {code, withDocument ? &record : nullptr};
            ProcessResult result = {};
            EXPECT_EQ(table->process(host.context(), task, &command, &result), 0);
            EXPECT_EQ(host.lines(4),
                      std::vector<std::string>{"3|Ignoring unsupported index command\n"})
                << "code " << code << (withDocument ? " with" : " without") << " a document";
        }
    }
    EXPECT_EQ(smtp.messages().size(), 0u);
    EXPECT_EQ(files(named), waiting);
}

// A document of 300 mails the relay defers whole: every mail is spooled, and a flush
// delivers each once.
TEST_F(SpoolRoad, ALargeBatchIsSpooledWhole)
{
    searchtest::SearchServer search;
    std::vector<searchtest::Agent> agents;
    for (int i = 0; i < 300; i++)
        agents.push_back({"u" + std::to_string(i), "u" + std::to_string(i) + "@example.org", "A"});
    search.answer(successAnswer(agents));
    ASSERT_EQ(create(search.port(), peers::unusedPort(), keys()), 0);
    process();
    EXPECT_EQ(pending(), 300);
    // deferred whole, the batch stays one journal: no file made per mail
    std::vector<std::string> names = files(spool());
    EXPECT_EQ(std::count_if(names.begin(), names.end(),
                            [](const std::string &n) { return n.find(".jnl") != n.npos; }),
              1) << testing::PrintToString(names);
    peers::SmtpPeer smtp;
    ASSERT_EQ(create(search.port(), smtp.port(), keys()), 0);
    flush(MODULE_COMMAND_SPOOL_FLUSH);
    EXPECT_EQ(pending(), 0);
    EXPECT_EQ(smtp.messages().size(), 300u);
    EXPECT_EQ(byMessageId(smtp).size(), 300u);
}

// Whatever the wait for other workers' batches, a document's mails are in the spool, whole and
// out of tmp/, before their first attempt, and a flush delivers each once.
TEST_F(SpoolRoad, EveryCommitDelayKeepsTheMailsBeforeTheirFirstAttempt)
{
    searchtest::SearchServer search;
    search.answer(
        successAnswer({{"ann", "ann@example.org", "A"}, {"bob", "bob@example.org", "B"}}));
    for (const char *delay : {"0", "1000"}) {
        auto spooled = keys();
        spooled["SPOOLCOMMITDELAY"] = delay;
        ASSERT_EQ(create(search.port(), peers::unusedPort(), spooled), 0) << delay;
        process();
        EXPECT_EQ(pending(), 2) << delay;
        EXPECT_EQ(files(spool() + "/tmp"), std::vector<std::string>{}) << delay;
        peers::SmtpPeer smtp;
        ASSERT_EQ(create(search.port(), smtp.port(), spooled), 0) << delay;
        flush(MODULE_COMMAND_SPOOL_FLUSH);
        EXPECT_EQ(pending(), 0) << delay;
        EXPECT_EQ(messagesTo(smtp, "ann@example.org"), 1) << delay;
        EXPECT_EQ(messagesTo(smtp, "bob@example.org"), 1) << delay;
    }
}
