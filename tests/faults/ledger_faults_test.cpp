// ledger_faults_test.cpp - the recipient ledger under a failing relay and a lost Redis: what
// the same document fed again mails depends on how its first mail ended, and a ledger that
// goes away mid-run holds no alert back, saying once that alerts may repeat.
#include "module_fixture.h"

#include <unistd.h>

namespace
{
using peers::SmtpAction;
using searchtest::successAnswer;

class Ledger : public faults::ModuleFixture
{
};

// Only a mail that reached the relay, or waits in a spool that will offer it again, keeps the
// document from the agent; the others release it.
TEST_F(Ledger, HowTheFirstMailEndedDecidesWhetherAFeedAgainMails)
{
    searchtest::SearchServer search;
    search.answer(successAnswer({{"ann", "ann@example.org", "A"}}));
    struct Case {
        const char *name;
        bool relayUp;
        const char *endReply; // the relay's reply to the end of data; null: 250
        bool spool;
        int suppressed; // when the document is fed again
    } cases[] = {
        {"accepted", true, nullptr, false, 1},
        {"relay down, no spool", false, nullptr, false, 0},
        {"relay down, spool", false, nullptr, true, 1},
        {"refused for good", true, "550 no such user\r\n", false, 0},
        {"deferred by the relay, no spool", true, "451 try later\r\n", false, 0},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        peers::SmtpPeer smtp;
        if (c.endReply != nullptr) smtp.on(0, "END", SmtpAction::reply(c.endReply));
        std::map<std::string, std::string> keys = {
            {"LEDGERFILE", dir + "/ledger-" + std::to_string(n++) + ".db"},
            {"SMTPRETRIES", "0"},
            {"SMTPTIMEOUT", "5"},
            {"SMTPDATADONETIMEOUT", "5"},
        };
        if (c.spool) keys["SPOOLDIRECTORY"] = dir + "/spool-" + std::to_string(n);
        int port = c.relayUp ? smtp.port() : peers::unusedPort();
        ASSERT_EQ(create(search.port(), port, keys), 0);
        process();
        EXPECT_EQ(alertTask()->mailsSuppressed, 0);
        ASSERT_EQ(create(search.port(), port, keys), 0);
        process();
        EXPECT_EQ(alertTask()->mailsSuppressed, c.suppressed);
        EXPECT_EQ(countStartingWith("Alert for user ann suppressed: document "
                                    "http://docs.example.org/news/oil.html already mailed."),
                  c.suppressed);
    }
}

// Redis gone after the task was created: every alert still goes out, and one line (not one
// per mail) says they go out unrecorded.
TEST_F(Ledger, RedisLostMidRunHoldsNoAlertBack)
{
    if (!peers::commandAvailable("redis-server")) GTEST_SKIP() << "redis-server not installed";
    int redisPort = peers::unusedPort();
    peers::ProcessPeer redis({"redis-server", "--port", std::to_string(redisPort), "--bind",
                              "127.0.0.1", "--save", "", "--appendonly", "no"},
                             redisPort);
    ASSERT_TRUE(redis.ok());
    searchtest::SearchServer search;
    search.answer(successAnswer({{"ann", "ann@example.org", "A"}}));
    peers::SmtpPeer smtp;
    std::string url = "redis://127.0.0.1:" + std::to_string(redisPort) + "/t";
    ASSERT_EQ(create(search.port(), smtp.port(), {{"LEDGER", url}}), 0);
    process();
    process();
    EXPECT_EQ(smtp.messages().size(), 1u) << "the repeat is suppressed while Redis runs";
    redis.stop();
    for (const char *next : {"http://docs.example.org/a", "http://docs.example.org/b",
                             "http://docs.example.org/news/oil.html"}) {
        snprintf(reference, sizeof reference, "%s", next);
        process();
    }
    EXPECT_EQ(smtp.messages().size(), 4u) << "every alert goes out without the ledger";
    EXPECT_EQ(countStartingWith("Warning, ledger redis://127.0.0.1:" + std::to_string(redisPort) +
                                "/t unavailable ("),
              1);
    EXPECT_EQ(alertTask()->mailsSuppressed, 1);
}

} // namespace
