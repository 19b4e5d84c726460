// An SMTP server that refuses, drops or stalls at each step of the dialogue, or answers with
// an over-long line: every alert either arrives once or its recipient is logged once, nothing
// arrives twice, and no descriptor stays open.
#include "module_fixture.h"
#include "mail/mail.h"
#include "mail/smtp_engine.h"

#include <chrono>

namespace
{
using peers::SmtpAction;
using searchtest::successAnswer;

class SmtpFaults : public faults::ModuleFixture
{
};

// Each row names the step where the fault fires. The two flags choose which outcome the test
// expects for both mails.
struct StepCase {
    const char *step;
    bool dataWasSent; // the peer holds a copy of the message when the fault fires
    bool accepted;    // the server took the message before the fault
};
// Only END sends the data without the server having taken it. QUIT has both flags set, because a
// fault there comes after the server took the message.
const StepCase kSteps[] = {
    {"GREETING", false, false}, {"HELO", false, false}, {"MAIL", false, false},
    {"RCPT", false, false},     {"DATA", false, false}, {"END", true, false},
    {"QUIT", true, true},
};
} // namespace

TEST_F(SmtpFaults, RefusalsAndDropsAtEachStepLoseNothingAndDuplicateNothing)
{
    searchtest::SearchServer search;
    search.answer(
        successAnswer({{"ann", "ann@example.org", "A"}, {"bob", "bob@example.org", "B"}}));
    // The count is taken after the search server is up, so only descriptors opened by the cases
    // can change it.
    const int before = peers::openDescriptorCount();
    for (const StepCase &step : kSteps) {
        // Three faults are tried: a temporary refusal (451), a permanent refusal (554), and a
        // dropped connection. With seven steps this makes 21 cases.
        const std::pair<const char *, SmtpAction> faults[] = {
            {"451", SmtpAction::reply("451 try later\r\n")},
            {"554", SmtpAction::reply("554 no\r\n")},
            {"drop", SmtpAction::close()},
        };
        for (const auto &fault : faults) {
            SCOPED_TRACE(std::string(step.step) + " " + fault.first);
            {
                // The inner block destroys the peer before the next case, and before the final
                // descriptor count.
                peers::SmtpPeer smtp;
                smtp.on(-1, step.step, fault.second);
                ASSERT_EQ(create(search.port(), smtp.port()), 0);
                process();
                for (const char *address : {"ann@example.org", "bob@example.org"}) {
                    int arrived = messagesTo(smtp, address);
                    int logged = undeliveredLines(address);
                    // When the message was accepted before QUIT, a fault afterwards must neither
                    // send it again nor report it undelivered.
                    if (step.accepted) {
                        EXPECT_EQ(arrived, 1) << address;
                        EXPECT_EQ(logged, 0) << address;
                    } else if (step.dataWasSent) {
                        // the end of data went out: never a second copy; a reply settles the
                        // outcome, none leaves it uncertain
                        EXPECT_EQ(arrived, 1) << address;
                        // A 451 or 554 reply to the end of data settles the outcome as one
                        // undelivered line. A drop gives no reply, so the mail is logged as
                        // uncertain instead.
                        bool answered = std::string(fault.first) != "drop";
                        EXPECT_EQ(logged, answered ? 1 : 0) << address;
                        EXPECT_EQ(countStartingWith("delivery to " + std::string(address) +
                                                    " uncertain: no reply after the message "
                                                    "was sent ("),
                                  answered ? 0 : 1)
                            << address;
                    } else {
                        // A fault at any step before the end of data leaves nothing delivered, and
                        // one undelivered line per address.
                        EXPECT_EQ(logged, 1) << address;
                        EXPECT_EQ(arrived, 0) << address;
                    }
                }
                const AlertTask *t = alertTask();
                // With two mails built, the four counters must add up to 2, whatever the fault.
                EXPECT_EQ(t->mailsAccepted + t->mailsDeferred + t->mailsFailed + t->mailsUncertain,
                          2)
                    << "each mail built has one outcome";
                // Both mails count as uncertain only when the connection drops at END. For
                // example, END with 554 gives 0 uncertain, and QUIT with a drop gives 0 as well.
                EXPECT_EQ(t->mailsUncertain, step.dataWasSent && !step.accepted &&
                                                     std::string(fault.first) == "drop"
                                                 ? 2
                                                 : 0);
                destroy();
                // The test waits until every connection the peer saw has closed, so the descriptor
                // count is not taken early.
                smtp.waitClosed(smtp.connections());
            }
        }
    }
    EXPECT_EQ(peers::openDescriptorCount(), before);
}

TEST_F(SmtpFaults, AFailureAfterAcceptanceNeverSendsTheMessageAgain)
{
    searchtest::SearchServer search;
    search.answer(successAnswer({{"ann", "ann@example.org", "A"}}));
    // A drop after QUIT and a 421 reply after QUIT must both leave one message on one connection,
    // with nothing reported undelivered.
    for (SmtpAction after : {SmtpAction::close(), SmtpAction::reply("421 bye\r\n")}) {
        peers::SmtpPeer smtp;
        smtp.on(-1, "QUIT", after);
        ASSERT_EQ(create(search.port(), smtp.port()), 0);
        process();
        EXPECT_EQ(smtp.messages().size(), 1u);
        EXPECT_EQ(smtp.connections(), 1);
        EXPECT_EQ(undeliveredLines("ann@example.org"), 0);
    }
}

TEST_F(SmtpFaults, TenKilobyteReplyLinesNeitherCrashNorFakeADelivery)
{
    searchtest::SearchServer search;
    search.answer(successAnswer({{"ann", "ann@example.org", "A"}}));
    // Each reply in the cases below is padded with 10 * 1024 = 10240 'x' characters.
    const std::string tail(10 * 1024, 'x');
    const std::pair<const char *, std::string> cases[] = {
        {"GREETING", "220 " + tail + "\r\n"},
        {"HELO", "250 " + tail + "\r\n"},
        {"RCPT", "250 " + tail + "\r\n"},
        {"DATA", "354 " + tail + "\r\n"},
        {"END", "250 " + tail + "\r\n"},
        {"RCPT", "550 " + tail + "\r\n"},
        {"HELO", "250-" + tail + "\r\n250 ok\r\n"},
    };
    const int before = peers::openDescriptorCount();
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.first) + " " + c.second.substr(0, 4));
        {
            peers::SmtpPeer smtp;
            smtp.on(-1, c.first, SmtpAction::reply(c.second));
            ASSERT_EQ(create(search.port(), smtp.port()), 0);
            process();
            int arrived = messagesTo(smtp, "ann@example.org");
            int logged = undeliveredLines("ann@example.org");
            // A 550 reply with a long tail must still count as a refusal: one undelivered line and
            // no message.
            if (c.second.rfind("550", 0) == 0) {
                EXPECT_EQ(logged, 1);
                EXPECT_EQ(arrived, 0);
            } else if (c.second.find("250 ok") != std::string::npos) {
                // a continuation line longer than the reply buffer leaves the reply unended,
                // which fails the step; either way exactly one outcome
                EXPECT_EQ(arrived + logged, 1);
            } else {
                EXPECT_EQ(arrived, 1) << "the long line is one reply, its rest is no other";
                EXPECT_EQ(logged, 0);
            }
            destroy();
            smtp.waitClosed(smtp.connections());
        }
    }
    EXPECT_EQ(peers::openDescriptorCount(), before);
}

// The module's dialogue time-out is fixed at 60 s; the engine's limits seam runs the same
// dialogue with a short one, so a silent server at every step is tried in seconds.
TEST_F(SmtpFaults, SilenceAtEachStepEndsAtTheDialogueTimeOut)
{
    // The short limits below end every silence quickly, so the whole test stays near seconds.
    const int before = peers::openDescriptorCount();
    struct Case {
        const char *step;
        SmtpAction action;
        bool upgrade; // credentials, STARTTLS offered and required
    } cases[] = {
        {"GREETING", SmtpAction::silent(), false},
        {"HELO", SmtpAction::silent(), false},
        {"MAIL", SmtpAction::silent(), false},
        {"RCPT", SmtpAction::silent(), false},
        {"DATA", SmtpAction::silent(), false},
        {"END", SmtpAction::silent(), false},
        {"EHLO", SmtpAction::silent(), true},
        {"STARTTLS", SmtpAction::silent(), true},
        // the upgrade is agreed, then the server never answers the handshake
        {"STARTTLS", SmtpAction::deaf("220 go\r\n"), true},
    };
    for (const Case &c : cases) {
        const char *step = c.step;
        SCOPED_TRACE(step);
        peers::SmtpPeer smtp;
        smtp.on(-1, step, c.action);
        // Upgrade cases offer STARTTLS and AUTH PLAIN, while the message requires STARTTLS and
        // carries credentials.
        if (c.upgrade) smtp.setExtensions({"STARTTLS", "AUTH PLAIN"});
        MailBatch *batch = nullptr;
        ASSERT_EQ(mailBatchCreate(&batch, 4), MAIL_OK);
        MailMessage *message = nullptr;
        ASSERT_EQ(mailCreate(&message, 1, "alerts@example.org", "ann@example.org", nullptr,
                             "127.0.0.1", smtp.port(), "127.0.0.1"),
                  MAIL_OK);
        ASSERT_EQ(mailSetBody(message, "body"), MAIL_OK);
        if (c.upgrade) {
            ASSERT_EQ(mailSetCredentials(message, "alertuser", "Pw-upgrade-secret"), MAIL_OK);
            ASSERT_EQ(mailSetSecurity(message, MAIL_SECURITY_STARTTLS, 1, nullptr), MAIL_OK);
        }
        ASSERT_EQ(mailBatchAdd(batch, message), MAIL_OK);
        // Every wait is set to 300 ms, including the wait for the reply to the end of data. Even
        // with retries, each case stays under the 10-second bound.
        SmtpLimits limits = smtpLimits(300, 300);
        limits.finalReplyMs = 300;
        auto start = std::chrono::steady_clock::now();
        // smtpBatchSend returns 0 even when the mail is not delivered. The outcome is read from
        // the batch's delivery status.
        EXPECT_EQ(smtpBatchSend(batch, 32, &limits), 0) << "the result says nothing about delivery";
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_LT(seconds, 10.0);
        int status = -1;
        char *why = nullptr;
        ASSERT_EQ(mailBatchGetDeliveryStatus(batch, 0, &status, &why), MAIL_OK);
        // Silence at any step must leave the mail not accepted, with a reason given.
        EXPECT_NE(status, MAIL_DELIVERY_ACCEPTED);
        EXPECT_NE(why, nullptr);
        free(why);
        mailBatchFree(&batch);
        // Each try carries at most one message, so the peer holds no more than SMTP_MAX_TRIES + 1
        // copies.
        EXPECT_LE(smtp.messages().size(), (size_t)SMTP_MAX_TRIES + 1);
        // In the upgrade cases no connection may carry AUTH, because the upgrade never completed.
        for (int i = 0; c.upgrade && i < smtp.connections(); i++)
            EXPECT_EQ(smtp.transcript(i).find("C: AUTH"), std::string::npos);
        // The wait for closing is bounded at 3000, so one peer that stays open cannot hang the
        // test.
        smtp.waitClosed(smtp.connections(), 3000);
    }
    EXPECT_EQ(peers::openDescriptorCount(), before);
}

// Through the module with the fixed time-out: a server that pauses mid-reply, well inside it.
TEST_F(SmtpFaults, ShortStallsInsideTheTimeOutStillDeliverOnce)
{
    searchtest::SearchServer search;
    search.answer(successAnswer({{"ann", "ann@example.org", "A"}}));
    for (const char *step : {"GREETING", "RCPT", "END"}) {
        SCOPED_TRACE(step);
        peers::SmtpPeer smtp;
        smtp.on(
            -1, step,
            SmtpAction::split(std::string(step) == "GREETING" ? "220 hi\r\n" : "250 ok\r\n", 2));
        ASSERT_EQ(create(search.port(), smtp.port()), 0);
        process();
        EXPECT_EQ(messagesTo(smtp, "ann@example.org"), 1);
        EXPECT_EQ(undeliveredLines("ann@example.org"), 0);
    }
}

// The engine alone: a 354 reply padded to 10 KB used to leave 8 KB in the stream that were
// read as the reply to the end of data, so the message the server had taken was sent again
// on every retry.
TEST(SmtpEngine, OverLongReplyLineIsOneReplyAndTheMessageGoesOnce)
{
    for (const char *step : {"DATA", "END", "MAIL"}) {
        SCOPED_TRACE(step);
        peers::SmtpPeer smtp;
        // DATA needs a 354 reply to go on; END and MAIL need 250.
        const char *code = std::string(step) == "DATA" ? "354 " : "250 ";
        smtp.on(-1, step, SmtpAction::reply(code + std::string(10 * 1024, 'x') + "\r\n"));
        MailBatch *batch = nullptr;
        ASSERT_EQ(mailBatchCreate(&batch, 1), MAIL_OK);
        MailMessage *message = nullptr;
        ASSERT_EQ(mailCreate(&message, 1, "alerts@example.org", "ann@example.org", nullptr,
                             "127.0.0.1", smtp.port(), "127.0.0.1"),
                  MAIL_OK);
        ASSERT_EQ(mailSetBody(message, "body"), MAIL_OK);
        ASSERT_EQ(mailBatchAdd(batch, message), MAIL_OK);
        SmtpLimits limits = smtpLimits(5000, 5000);
        EXPECT_EQ(smtpBatchSend(batch, 4, &limits), 0);
        int status = -1;
        ASSERT_EQ(mailBatchGetDeliveryStatus(batch, 0, &status, nullptr), MAIL_OK);
        // Accepted with one message and one connection: the rest of the long line was not read as
        // a second reply, and no retry was made.
        EXPECT_EQ(status, MAIL_DELIVERY_ACCEPTED);
        EXPECT_EQ(smtp.messages().size(), 1u);
        EXPECT_EQ(smtp.connections(), 1);
        mailBatchFree(&batch);
    }
}

// With credentials and STARTTLS required, a server that refuses or breaks the upgrade gets no
// AUTH at all: the password never crosses a plain connection, and the alert is logged.
TEST_F(SmtpFaults, BrokenUpgradeNeverSendsCredentialsInClear)
{
    searchtest::SearchServer search;
    search.answer(successAnswer({{"ann", "ann@example.org", "A"}}));
    struct Case {
        const char *name;
        std::vector<std::string> extensions;
        const char *step;
        SmtpAction action;
    } cases[] = {
        {"no STARTTLS offered",
         {"AUTH PLAIN LOGIN"},
         "EHLO",
         SmtpAction::reply("250-x\r\n250 AUTH PLAIN\r\n")},
        {"STARTTLS refused",
         {"STARTTLS", "AUTH PLAIN LOGIN"},
         "STARTTLS",
         SmtpAction::reply("454 no TLS\r\n")},
        {"plain text after 220",
         {"STARTTLS", "AUTH PLAIN LOGIN"},
         "STARTTLS",
         SmtpAction::reply("220 go\r\n250 this is no handshake\r\n")},
        {"closed at STARTTLS", {"STARTTLS", "AUTH PLAIN LOGIN"}, "STARTTLS", SmtpAction::close()},
    };
    const int before = peers::openDescriptorCount();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        {
            peers::SmtpPeer smtp;
            smtp.setExtensions(c.extensions);
            smtp.on(-1, c.step, c.action);
            ASSERT_EQ(create(search.port(), smtp.port(),
                             {{"SMTPSENDUSERNAME", "alertuser"},
                              {"SMTPSENDPASSWORD", "Pw-upgrade-secret"},
                              {"SMTPSECURITY", "starttls"}}),
                      0);
            process();
            // Each broken upgrade must report the mail undelivered once and send no message.
            EXPECT_EQ(undeliveredLines("ann@example.org"), 1);
            EXPECT_EQ(smtp.messages().size(), 0u);
            for (int i = 0; i < smtp.connections(); i++) {
                EXPECT_EQ(smtp.transcript(i).find("C: AUTH"), std::string::npos)
                    << smtp.transcript(i);
                // Besides the absence of any AUTH command, the password must not appear anywhere
                // in a transcript in clear.
                EXPECT_EQ(smtp.transcript(i).find("Pw-upgrade-secret"), std::string::npos);
            }
            destroy();
            smtp.waitClosed(smtp.connections(), 3000);
        }
    }
    EXPECT_EQ(peers::openDescriptorCount(), before);
}
