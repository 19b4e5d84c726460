// A relay that accepts connections and never greets, or refuses them: one document's batch pays
// one bound for it, not one per mail, and the documents after it pay nothing while the relay
// is marked down. Every mail is still accounted for: deferred in the spool, or failed without
// one, each with its line.
#include "delivery/spool.h"
#include "module_fixture.h"

#include <chrono>
#include <dirent.h>

namespace
{
using peers::SmtpAction;
using searchtest::successAnswer;

class DeadRelay : public faults::ModuleFixture
{
  protected:
    void agents(searchtest::SearchServer *search, int count)
    {
        std::vector<searchtest::Agent> list;
        for (int i = 0; i < count; i++)
            list.push_back(
                {"u" + std::to_string(i), "u" + std::to_string(i) + "@example.org", "A"});
        search->answer(successAnswer(list));
    }
    int spooled() { return (int)spoolPending((dir + "/spool").c_str()); }
};
} // namespace

TEST_F(DeadRelay, ARelayThatNeverGreetsCostsOneBoundAndTheNextDocumentNone)
{
    searchtest::SearchServer search;
    agents(&search, 100);
    peers::SmtpPeer smtp;
    smtp.on(-1, "GREETING", SmtpAction::silent());
    ASSERT_EQ(create(search.port(), smtp.port(),
                     {{"SPOOLDIRECTORY", dir + "/spool"},
                      {"SMTPTIMEOUT", "2"},
                      {"SMTPRETRIES", "1"},
                      {"SPOOLRETRYMINIMUM", "600"}}),
              0);
    const std::string relay = "127.0.0.1:" + std::to_string(smtp.port());
    auto started = std::chrono::steady_clock::now();
    process();
    // a hang guard, not a measurement: a try per mail would take 100 bounds
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(40));
    EXPECT_LE(smtp.connections(), 64) << "32 sessions, each with its retry";
    EXPECT_EQ(alertTask()->mailsDeferred, 100);
    EXPECT_EQ(spooled(), 100) << "every mail waits in the spool";
    EXPECT_EQ(countStartingWith("Error, SMTP relay " + relay +
                                " cannot be reached (no answer within 2 s): marked down until "),
              1);
    EXPECT_EQ(countStartingWith("Error, alert mail to u"), 100) << "one line per mail";

    const int connections = smtp.connections();
    host.clearLines();
    process();
    EXPECT_EQ(smtp.connections(), connections) << "the relay is not asked again meanwhile";
    EXPECT_EQ(alertTask()->mailsDeferred, 200);
    EXPECT_EQ(spooled(), 200);
    EXPECT_EQ(countStartingWith("Warning, SMTP relay " + relay + " marked down until "), 1);
    EXPECT_EQ(countStartingWith("Error, alert mail to u7@example.org not delivered: Not tried: "
                                "127.0.0.1 port " +
                                std::to_string(smtp.port()) +
                                " could not be reached (no answer within 2 s; marked down until "),
              1);
}

// Without a spool a mail not tried is never tried again: it fails, with its line; the mails the
// sessions did try stay deferred as before.
TEST_F(DeadRelay, WithoutASpoolTheMailsNotTriedFail)
{
    searchtest::SearchServer search;
    agents(&search, 40);
    int closed = 0;
    {
        peers::SmtpPeer gone;
        closed = gone.port();
    }
    ASSERT_EQ(create(search.port(), closed, {{"SMTPRETRIES", "1"}}), 0);
    process();
    AlertTask *t = alertTask();
    EXPECT_EQ(t->mailsFailed + t->mailsDeferred, 40);
    EXPECT_GE(t->mailsFailed, 8) << "the mails no session began";
    EXPECT_EQ(countStartingWith("Error, alert mail to u"), 40);
    EXPECT_EQ(countStartingWith("Error, SMTP relay 127.0.0.1:" + std::to_string(closed) +
                                " cannot be reached (connection refused): marked down until "),
              1);
}
