// smtp_test.cpp - the SMTP engine against the loopback test peer: whole transcripts of the
// plain and the authenticated dialogue, retries and what they send again, faults of the peer,
// the end of the data, slot scheduling, and the dialogue time-out through its internal seam.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "mail/mail.h"
#include "mail/mail_internal.h"
#include "mail/smtp.h"
#include "mail/smtp_engine.h"
#include "net/net.h"
#include "support/clock.h"
#include "peers/smtp_peer.h"

namespace
{

using peers::SmtpAction;
using peers::SmtpPeer;

// Pins the stamp every message takes, so the Date and Message-ID headers in kHeaders come out the
// same on every run and whole transcripts can be compared byte for byte.
void fixedStamp(const MailMessage *, MailStamp *stamp, void *)
{
    stamp->when = 1796618297;
    snprintf(stamp->id, sizeof stamp->id, "fixed@client.test");
}

// Filled by logConnect in the order the engine calls its onConnect hook; only the batch-order test
// reads it.
struct ConnectLog {
    std::vector<std::pair<int, int>> attempts; // (cycle, message index)
};

// The hook's third argument is ignored; only the cycle and the message index are kept.
void logConnect(void *context, int cycle, int, int messageIndex)
{
    static_cast<ConnectLog *>(context)->attempts.push_back({cycle, messageIndex});
}

// Each test gets its own loopback peer, a fresh batch and an empty connection log; messages built
// with add all go to that peer.
class SmtpEngine : public ::testing::Test
{
  protected:
    // The stamp source is set for the whole test and cleared in TearDown so that it does not leak
    // into suites that run later.
    void SetUp() override
    {
        ASSERT_EQ(0, netStartup());
        mailSetStampSource(fixedStamp, nullptr);
        ASSERT_EQ(0, mailBatchCreate(&batch, 4));
    }
    void TearDown() override
    {
        mailBatchFree(&batch);
        mailSetStampSource(nullptr, nullptr);
    }

    // Returns the message so a test can change fields on it before sending (greetOnly,
    // credentials). Every message has the subject "Hello", which is why kHeaders begins with it.
    MailMessage *add(const char *to, const char *body = "Body", const char *from = "alerts@x.org")
    {
        MailMessage *m = nullptr;
        EXPECT_EQ(0, mailCreate(&m, 1, from, to, nullptr, "127.0.0.1", peer.port(), "client.test"));
        char subject[] = "Hello";
        EXPECT_EQ(0, mailSetSubject(m, subject));
        EXPECT_EQ(0, mailSetBody(m, body));
        EXPECT_EQ(0, mailBatchAdd(batch, m));
        return m;
    }

    // The second smtpLimits argument is the write wait (the write-wait test sees its value in the
    // delivery text). Waiting until the peer has seen every connection it accepted close makes the
    // transcripts complete before a test reads them.
    int send(int sessions = 32, int dialogueMs = 5000)
    {
        SmtpLimits limits = smtpLimits(dialogueMs, 5000);
        limits.onConnect = logConnect;
        limits.hookContext = &connects;
        int rc = smtpBatchSend(batch, sessions, &limits);
        peer.waitClosed(peer.connections(), 5000);
        return rc;
    }

    // Pairs the delivery status with its text; the text comes back allocated, is freed here, and a
    // null text becomes "", so an accepted message compares as {ACCEPTED, ""}.
    std::pair<int, std::string> status(int index)
    {
        int value = -1;
        char *text = nullptr;
        EXPECT_EQ(0, mailBatchGetDeliveryStatus(batch, index, &value, &text));
        std::string s = text != nullptr ? text : "";
        free(text);
        return {value, s};
    }

    SmtpPeer peer;
    MailBatch *batch = nullptr;
    ConnectLog connects;
};

// Every reply below is the peer's default; tests that change a reply spell it out where they
// expect it.
const std::string kGreeting = "S: 220 peer.test ESMTP ready\r\n";
// Without credentials the engine greets this peer with HELO; the authenticated tests expect EHLO
// instead (kEhlo).
const std::string kHelo = "C: HELO client.test\r\nS: 250 peer.test\r\n";
// The header lines in the order the engine writes them; the To line is left out because it repeats
// each message's own list.
const std::string kHeaders = "C: Subject: Hello\r\n"
                             "C: From: alerts@x.org\r\n"
                             "C: Sender: alerts@x.org\r\n"
                             "C: Reply-to: alerts@x.org\r\n"
                             "C: Date: Mon, 07 Dec 2026 04:38:17 +0000\r\n"
                             "C: Message-ID: <fixed@client.test>\r\n"
                             "C: MIME-Version: 1.0\r\n";
const std::string kQuit = "C: QUIT\r\nS: 221 bye\r\n";

// Both the MAIL FROM and every RCPT TO get "250 OK", one RCPT TO for each address, in the order
// given.
std::string envelope(const std::vector<std::string> &to)
{
    std::string s = "C: MAIL FROM:<alerts@x.org>\r\nS: 250 OK\r\n";
    for (const std::string &r : to)
        s += "C: RCPT TO:<" + r + ">\r\nS: 250 OK\r\n";
    return s;
}

std::string plainMail(const std::string &to)
{
    return "C: DATA\r\nS: 354 go ahead\r\n" + kHeaders + "C: To: " + to +
           "\r\nC: Content-Type: text/plain\r\nC: \r\nC: Body\r\nC: .\r\nS: 250 OK queued\r\n";
}

// The plainest case: one connection, HELO, one envelope, the data, QUIT, and an accepted status
// with no text.
TEST_F(SmtpEngine, OneRecipientTranscript)
{
    add("ann@x.org");
    EXPECT_EQ(0, send());
    ASSERT_EQ(1, peer.connections());
    EXPECT_EQ(kGreeting + kHelo + envelope({"ann@x.org"}) + plainMail("ann@x.org") + kQuit,
              peer.transcript(0));
    EXPECT_EQ((std::pair<int, std::string>{MAIL_DELIVERY_ACCEPTED, ""}), status(0));
}

// With greetOnly set, the dialogue stops after the greeting and goes straight to QUIT, yet the
// message counts as accepted. After HELO the peer offers neither TLS nor AUTH, so neither greeted
// flag is set.
TEST_F(SmtpEngine, AGreetingEndsWithQuitBeforeTheEnvelope)
{
    MailMessage *m = add("ann@x.org");
    m->greetOnly = 1;
    EXPECT_EQ(0, send());
    ASSERT_EQ(1, peer.connections());
    EXPECT_EQ(kGreeting + kHelo + kQuit, peer.transcript(0));
    EXPECT_TRUE(peer.recipients().empty() || peer.recipients()[0].empty());
    EXPECT_EQ((std::pair<int, std::string>{MAIL_DELIVERY_ACCEPTED, ""}), status(0));
    EXPECT_EQ(m->greetedTls, 0);
    EXPECT_EQ(m->greetedAuth, 0);
}

// Addresses are split at commas with or without a following space, and are named in list order
// within a single transaction.
TEST_F(SmtpEngine, ThreeRecipientsAreNamedInListOrderBeforeData)
{
    add("ann@x.org, bob@x.org,cat@x.org");
    EXPECT_EQ(0, send());
    EXPECT_EQ(kGreeting + kHelo + envelope({"ann@x.org", "bob@x.org", "cat@x.org"}) +
                  plainMail("ann@x.org, bob@x.org,cat@x.org") + kQuit,
              peer.transcript(0));
    ASSERT_EQ(1u, peer.recipients().size());
    EXPECT_EQ((std::vector<std::string>{"<ann@x.org>", "<bob@x.org>", "<cat@x.org>"}),
              peer.recipients()[0]);
}

// A 550 for bob drops only bob: ann and cat receive the one stored copy. The refused list keeps
// bob's reply without its line end, and asking for index 1 of a one-entry list gives MAIL_EPARAM.
TEST_F(SmtpEngine, ARecipientRefusedForGoodDoesNotCostTheOthersTheirMail)
{
    peer.on(-1, "RCPT <bob@x.org>", SmtpAction::reply("550 5.1.1 no such user\r\n"));
    add("ann@x.org,bob@x.org,cat@x.org");
    EXPECT_EQ(0, send());
    ASSERT_EQ(1, peer.connections());
    EXPECT_EQ((std::vector<std::string>{"<ann@x.org>", "<cat@x.org>"}), peer.recipients().at(0));
    EXPECT_EQ(1u, peer.messages().size());
    EXPECT_EQ(MAIL_DELIVERY_ACCEPTED, status(0).first);
    const MailMessage *message = batch->messages[0];
    ASSERT_EQ(1, mailRefusedCount(message));
    const char *address = nullptr, *reply = nullptr;
    ASSERT_EQ(MAIL_OK, mailGetRefusedRecipient(message, 0, &address, &reply));
    EXPECT_STREQ("bob@x.org", address);
    EXPECT_STREQ("550 5.1.1 no such user", reply);
    EXPECT_EQ(MAIL_EPARAM, mailGetRefusedRecipient(message, 1, &address, &reply));
}

// The rule "RCPT" matches every RCPT TO, so nobody is left: DATA never goes out, QUIT still does,
// and no second connection is opened.
TEST_F(SmtpEngine, EveryRecipientRefusedEndsWithoutDataOrRetry)
{
    peer.on(-1, "RCPT", SmtpAction::reply("550 5.1.1 no such user\r\n"));
    add("ann@x.org,bob@x.org");
    EXPECT_EQ(0, send());
    ASSERT_EQ(1, peer.connections());
    EXPECT_EQ(std::string::npos, peer.transcript(0).find("DATA"));
    EXPECT_NE(std::string::npos, peer.transcript(0).find("QUIT"));
    EXPECT_EQ((std::pair<int, std::string>{MAIL_DELIVERY_FAILED,
                                           "Every recipient was refused: 550 5.1.1 no such user"}),
              status(0));
    EXPECT_EQ(2, mailRefusedCount(batch->messages[0]));
}

// A reply to one RCPT TO concerns that recipient only: the others get the mail on the same
// connection and the one kept back is named with its reply; only a message that reached nobody
// is tried again. A refused recipient does not make an unanswered end of data a failure.
TEST_F(SmtpEngine, AReplyToOneRecipientConcernsThatRecipientOnly)
{
    // In the second case the single recipient gets 451 on the first connection only, so the
    // message reached nobody and is tried again, succeeding on connection two; in the third case a
    // silent end of data leaves it uncertain on its one connection.
    struct Case {
        const char *to;
        const char *rule; // peer step answered with reply on the first connection
        const char *reply;
        bool silentEnd; // the end of data gets no reply
        int connections;
        std::vector<std::string> reached; // recipients of the first message stored
        int status;
        std::vector<std::string> deferred; // address and reason, in pairs
        int refused;
    } cases[] = {
        {"ann@x.org,bob@x.org,cy@x.org",
         "RCPT <bob@x.org>",
         "451 4.3.0 try later\r\n",
         false,
         1,
         {"<ann@x.org>", "<cy@x.org>"},
         MAIL_DELIVERY_ACCEPTED,
         {"bob@x.org", "Reply to RCPT TO: 451 4.3.0 try later"},
         0},
        {"ann@x.org",
         "RCPT",
         "451 4.3.0 try later\r\n",
         false,
         2,
         {"<ann@x.org>"},
         MAIL_DELIVERY_ACCEPTED,
         {},
         0},
        {"ann@x.org,bob@x.org",
         "RCPT <bob@x.org>",
         "550 5.1.1 no such user\r\n",
         true,
         1,
         {"<ann@x.org>"},
         MAIL_DELIVERY_UNCERTAIN,
         {},
         1},
    };
    // Each case has its own peer and batch so that connection counts and stored recipients start
    // from zero.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reply);
        SmtpPeer local;
        // A first argument of 0 applies the rule to the first connection only; -1 applies it to
        // every connection.
        local.on(0, c.rule, SmtpAction::reply(c.reply));
        if (c.silentEnd) local.on(-1, "END", SmtpAction::silent());
        MailBatch *b = nullptr;
        ASSERT_EQ(0, mailBatchCreate(&b, 2));
        MailMessage *m = nullptr;
        ASSERT_EQ(0, mailCreate(&m, 1, "alerts@x.org", c.to, nullptr, "127.0.0.1", local.port(),
                                "client.test"));
        ASSERT_EQ(0, mailSetBody(m, "Body"));
        ASSERT_EQ(0, mailBatchAdd(b, m));
        SmtpLimits limits = smtpLimits(5000, 5000);
        // Bounds the wait after the end of data, so the silent case is settled after about a
        // second.
        limits.finalReplyMs = 1000;
        EXPECT_EQ(0, smtpBatchSend(b, 4, &limits));
        local.waitClosed(local.connections(), 3000);
        EXPECT_EQ(c.connections, local.connections());
        ASSERT_FALSE(local.recipients().empty());
        // back() is the last connection's transaction, which in the retried case is the one that
        // was accepted.
        EXPECT_EQ(c.reached, local.recipients().back());
        EXPECT_EQ(c.status, m->deliveryStatus);
        std::vector<std::string> deferred;
        const char *address = nullptr, *reason = nullptr;
        // Walks the deferred list until the getter stops returning MAIL_OK, flattening it into
        // address and reason pairs to match Case::deferred.
        for (int i = 0; mailGetDeferredRecipient(m, i, &address, &reason) == MAIL_OK; i++)
            deferred.insert(deferred.end(), {address, reason});
        EXPECT_EQ(c.deferred, deferred);
        EXPECT_EQ(c.refused, mailRefusedCount(m));
        mailBatchFree(&b);
    }
}

// A 550 to MAIL FROM still uses every try: four connections, each transcript ending at the
// refusal, with nothing stored and the last reply quoted in a failed status.
TEST_F(SmtpEngine, RejectedMailFromIsRetriedOnFourConnectionsThenDone)
{
    peer.on(-1, "MAIL", SmtpAction::reply("550 5.7.1 sender refused\r\n"));
    add("ann@x.org");
    EXPECT_EQ(0, send());
    ASSERT_EQ(4, peer.connections());
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(kGreeting + kHelo +
                      "C: MAIL FROM:<alerts@x.org>\r\nS: 550 5.7.1 sender refused\r\n",
                  peer.transcript(i))
            << "connection " << i;
    }
    EXPECT_TRUE(peer.messages().empty());
    EXPECT_EQ((std::pair<int, std::string>{MAIL_DELIVERY_FAILED,
                                           "Reply to MAIL FROM: 550 5.7.1 sender refused"}),
              status(0));
}

// The fault hits only the first connection; the retry on the second must name every recipient
// again, not only those left unanswered.
TEST_F(SmtpEngine, RetryNamesEveryRecipientAgain)
{
    struct Case {
        const char *step;
        SmtpAction fault;
        // Empty for the close case, whose first transcript is checked separately below.
        std::string firstTail;
    } cases[] = {
        {"DATA", SmtpAction::reply("451 4.3.0 try later\r\n"),
         "C: DATA\r\nS: 451 4.3.0 try later\r\n"},
        // The peer hangs up right after the recipients without answering the last one.
        {"RCPT", SmtpAction::close(), ""},
    };
    for (const Case &c : cases) {
        SmtpPeer local;
        // Limiting the fault to connection 0 lets the retry on connection 1 succeed.
        local.on(0, c.step, c.fault);
        MailBatch *b = nullptr;
        ASSERT_EQ(0, mailBatchCreate(&b, 2));
        MailMessage *m = nullptr;
        ASSERT_EQ(0, mailCreate(&m, 1, "alerts@x.org", "ann@x.org,bob@x.org", nullptr, "127.0.0.1",
                                local.port(), "client.test"));
        char subject[] = "Hello";
        ASSERT_EQ(0, mailSetSubject(m, subject));
        ASSERT_EQ(0, mailSetBody(m, "Body"));
        ASSERT_EQ(0, mailBatchAdd(b, m));
        SmtpLimits limits = smtpLimits(5000, 5000);
        EXPECT_EQ(0, smtpBatchSend(b, 32, &limits));
        // Two connections are expected: the faulted one and its retry.
        local.waitClosed(2);
        ASSERT_EQ(2, local.connections()) << c.step;
        if (!c.firstTail.empty()) {
            EXPECT_EQ(kGreeting + kHelo + envelope({"ann@x.org", "bob@x.org"}) + c.firstTail,
                      local.transcript(0));
        } else {
            // The peer closes as soon as the first RCPT TO arrives; sent one command at a time,
            // the second RCPT TO never goes out, so the transcript ends with the unanswered line.
            EXPECT_EQ(kGreeting + kHelo + "C: MAIL FROM:<alerts@x.org>\r\nS: 250 OK\r\n" +
                          "C: RCPT TO:<ann@x.org>\r\n",
                      local.transcript(0));
        }
        EXPECT_EQ(kGreeting + kHelo + envelope({"ann@x.org", "bob@x.org"}) +
                      plainMail("ann@x.org,bob@x.org") + kQuit,
                  local.transcript(1))
            << c.step;
        // Only the retry delivered data, so exactly one copy is stored.
        EXPECT_EQ(1u, local.messages().size());
        int value = 0;
        ASSERT_EQ(0, mailBatchGetDeliveryStatus(b, 0, &value, nullptr));
        EXPECT_EQ(MAIL_DELIVERY_ACCEPTED, value);
        mailBatchFree(&b);
    }
}

// The 300 ms dialogue limit ends the silent QUIT. The data was already accepted, so no second
// connection follows and the status stays accepted.
TEST_F(SmtpEngine, AcceptedDataIsNeverSentAgain)
{
    // The server accepts the data, then never answers QUIT: the time-out ends the slot.
    peer.on(-1, "QUIT", SmtpAction::silent());
    add("ann@x.org");
    EXPECT_EQ(0, send(32, 300));
    EXPECT_EQ(1, peer.connections());
    EXPECT_EQ(1u, peer.messages().size());
    EXPECT_EQ(MAIL_DELIVERY_ACCEPTED, status(0).first);
}

// Each 200 ms time-out at the greeting costs one try, four in all. The text begins with the step
// and the limit and ends with the time spent on the message.
TEST_F(SmtpEngine, SilentServerIsRetriedAfterEachTimeOutAndEndsAfterFourConnections)
{
    peer.on(-1, "GREETING", SmtpAction::silent());
    add("ann@x.org");
    EXPECT_EQ(0, send(32, 200));
    EXPECT_EQ(4, peer.connections());
    // a time-out before the data is safe to try again later; the text says where and how long
    EXPECT_EQ(MAIL_DELIVERY_DEFERRED, status(0).first);
    EXPECT_EQ(0u, status(0).second.find("No reply to the greeting within 200 ms ("))
        << status(0).second;
    EXPECT_NE(std::string::npos, status(0).second.find(" s spent on this message)."));
}

// The time limit bounds a message's whole dialogue up to the reply to DATA, not each reply: a
// relay that answers every command after 40% of the limit cannot hold a message for several
// limits. The wait after the end of data has its own bound, and on a session that carries
// several messages each one's dialogue is counted from its own MAIL FROM.
TEST(SmtpDialogueLimit, BoundsTheWholeDialogueNotEachReply)
{
    // Not a fixture test, so it starts the network and installs the stamp itself, and removes the
    // stamp at the end.
    ASSERT_EQ(0, netStartup());
    mailSetStampSource(fixedStamp, nullptr);
    const int limitMs = 1000;
    struct Case {
        const char *what;
        int everyReplyMs; // each reply's delay
        int endReplyMs;   // the delay of the reply to the end of data
        int messages;     // carried by one session
        int expected;
    } cases[] = {
        {"every reply after 40% of the limit", limitMs * 4 / 10, 0, 1, MAIL_DELIVERY_DEFERRED},
        {"the end of data answered after more than the limit", 0, limitMs * 12 / 10, 2,
         MAIL_DELIVERY_ACCEPTED},
    };
    // Case one: at 400 ms a reply, the greeting, EHLO and MAIL FROM replies reach 1200 ms, past
    // the 1000 ms bound, although no single reply exceeds it. Case two: the 1200 ms end-of-data
    // reply falls under its own bound, and the second message's dialogue starts at its own MAIL
    // FROM.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MailBatch *batch = nullptr;
        ASSERT_EQ(0, mailBatchCreate(&batch, 4));
        SmtpPeer peer;
        peer.setExtensions({"PIPELINING"});
        peer.setReplyDelay(c.everyReplyMs);
        if (c.endReplyMs > 0) peer.on(-1, "END", SmtpAction::late("250 OK\r\n", c.endReplyMs));
        for (int i = 0; i < c.messages; i++) {
            MailMessage *m = nullptr;
            EXPECT_EQ(0, mailCreate(&m, 1, "alerts@x.org", "ann@x.org", nullptr, "127.0.0.1",
                                    peer.port(), "client.test"));
            EXPECT_EQ(0, mailSetBody(m, "Body"));
            // The batch takes ownership only when the add succeeds; otherwise the message is freed
            // here.
            if (mailBatchAdd(batch, m) != 0) mailFree(&m);
        }
        SmtpLimits limits = smtpLimits(limitMs, 5000);
        // With no retries, the single connection checked below is the whole run.
        limits.retries = 0;
        // Lets both messages of the second case ride one session.
        limits.sessionMessages = c.messages;
        long long start = clockNowMs();
        EXPECT_EQ(0, smtpBatchSend(batch, 1, &limits));
        long long spent = clockNowMs() - start;
        EXPECT_EQ(1, peer.connections());
        for (int i = 0; i < c.messages; i++) {
            int value = 0;
            char *text = nullptr;
            EXPECT_EQ(0, mailBatchGetDeliveryStatus(batch, i, &value, &text));
            std::string why = text != nullptr ? text : "";
            free(text);
            EXPECT_EQ(c.expected, value) << i << ": " << why;
            // The timing and no-data checks apply only to the case that times out.
            if (c.expected != MAIL_DELIVERY_DEFERRED) continue;
            EXPECT_EQ(0u, why.find("No reply to ")) << why;
            EXPECT_NE(std::string::npos, why.find(" within 1 s (")) << why;
            // Ended by the whole bound, not after a limit per reply.
            EXPECT_LT(spent, 2 * limitMs);
            EXPECT_TRUE(peer.messages().empty());
        }
        mailBatchFree(&batch);
    }
    mailSetStampSource(nullptr, nullptr);
}

TEST(SmtpWriteWait, AServerThatStopsReadingIsRetriedAfterTheWriteWait)
{
    ASSERT_EQ(0, netStartup());
    mailSetStampSource(fixedStamp, nullptr);
    MailBatch *batch = nullptr;
    ASSERT_EQ(0, mailBatchCreate(&batch, 2));
    {
        // The peer answers DATA with 354 and then stops reading; its scope closes before the
        // status is read, so it is shut down by then.
        SmtpPeer peer;
        peer.on(-1, "DATA", SmtpAction::deaf("354 go ahead\r\n"));
        MailMessage *m = nullptr;
        ASSERT_EQ(0, mailCreate(&m, 1, "alerts@x.org", "ann@x.org", nullptr, "127.0.0.1",
                                peer.port(), "client.test"));
        char subject[] = "Large";
        ASSERT_EQ(0, mailSetSubject(m, subject));
        // Far more than the loopback socket buffers of both ends hold.
        std::string body(24 * 1024 * 1024, 'x');
        ASSERT_EQ(0, mailSetBody(m, body.c_str()));
        ASSERT_EQ(0, mailBatchAdd(batch, m));
        // The 30 s dialogue limit is far above the 200 ms write wait, so the write wait is what
        // ends each try; four connections follow because the end of data never went out and each
        // try may be repeated.
        SmtpLimits limits = smtpLimits(30000, 200);
        EXPECT_EQ(0, smtpBatchSend(batch, 4, &limits));
        EXPECT_EQ(4, peer.connections());
    }
    int value = 0;
    char *text = nullptr;
    ASSERT_EQ(0, mailBatchGetDeliveryStatus(batch, 0, &value, &text));
    EXPECT_EQ(MAIL_DELIVERY_DEFERRED, value) << "the end of data never went out";
    // Compares only the start of the text, up to the write wait, since the rest varies from run to
    // run.
    EXPECT_EQ(0, strncmp("Sending the message data failed: the server took no data for 200 ms (",
                         text, 67))
        << text;
    free(text);
    mailBatchFree(&batch);
    mailSetStampSource(nullptr, nullptr);
}

// Once the end of data went out, the message is never offered again in the same call: only
// the reply to it decides, and no reply at all leaves the message uncertain, not lost.
TEST_F(SmtpEngine, TheReplyToTheEndOfDataSettlesTheMessageWithoutASecondCopy)
{
    // Every case has one connection and one stored copy; only the reply to the end of data decides
    // the status.
    struct Case {
        const char *name;
        SmtpAction action;
        int status;
        std::string text; // prefix of the delivery text
    } cases[] = {
        {"250", SmtpAction::reply("250 queued\r\n"), MAIL_DELIVERY_ACCEPTED, ""},
        {"451", SmtpAction::reply("451 4.3.0 later\r\n"), MAIL_DELIVERY_DEFERRED,
         "Reply to the message data: 451 4.3.0 later"},
        {"554", SmtpAction::reply("554 5.7.1 no\r\n"), MAIL_DELIVERY_FAILED,
         "Reply to the message data: 554 5.7.1 no"},
        {"silent", SmtpAction::silent(), MAIL_DELIVERY_UNCERTAIN,
         "no reply after the message was sent (waited 1 s)"},
        {"close", SmtpAction::close(), MAIL_DELIVERY_UNCERTAIN,
         "no reply after the message was sent (the connection closed after 0 s)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SmtpPeer local;
        local.on(-1, "END", c.action);
        MailBatch *b = nullptr;
        ASSERT_EQ(0, mailBatchCreate(&b, 2));
        MailMessage *m = nullptr;
        ASSERT_EQ(0, mailCreate(&m, 1, "alerts@x.org", "ann@x.org", nullptr, "127.0.0.1",
                                local.port(), "client.test"));
        ASSERT_EQ(0, mailSetBody(m, "Body"));
        ASSERT_EQ(0, mailBatchAdd(b, m));
        SmtpLimits limits = smtpLimits(5000, 5000);
        // The silent case waits this 1000 ms, which the text reports as "waited 1 s".
        limits.finalReplyMs = 1000;
        EXPECT_EQ(0, smtpBatchSend(b, 4, &limits));
        local.waitClosed(local.connections(), 3000);
        EXPECT_EQ(1, local.connections());
        EXPECT_EQ(1u, local.messages().size());
        int value = -1;
        char *text = nullptr;
        ASSERT_EQ(0, mailBatchGetDeliveryStatus(b, 0, &value, &text));
        EXPECT_EQ(c.status, value);
        EXPECT_EQ(c.text, std::string(text != nullptr ? text : ""));
        free(text);
        mailBatchFree(&b);
    }
}

// A server that stops reading in the middle of a large message holds only its own session:
// the sends of the others go on while it waits for the write time-out.
TEST(SmtpWriteWait, AStalledSessionDoesNotHoldTheOthers)
{
    // Thirty-two messages on thirty-two slots, one slot each: message 0 carries 24 MiB to a peer
    // that stops reading after 354, and the other 31 go to a willing peer.
    ASSERT_EQ(0, netStartup());
    SmtpPeer deaf, willing;
    deaf.on(-1, "DATA", SmtpAction::deaf("354 go ahead\r\n"));
    MailBatch *batch = nullptr;
    ASSERT_EQ(0, mailBatchCreate(&batch, 40));
    const std::string large(24 * 1024 * 1024, 'x');
    for (int i = 0; i < 32; i++) {
        MailMessage *m = nullptr;
        ASSERT_EQ(0, mailCreate(&m, 1, "alerts@x.org", "ann@x.org", nullptr, "127.0.0.1",
                                i == 0 ? deaf.port() : willing.port(), "client.test"));
        ASSERT_EQ(0, mailSetBody(m, i == 0 ? large.c_str() : "Body"));
        ASSERT_EQ(0, mailBatchAdd(batch, m));
    }
    // A 6 s write wait outlasts the 5 s polling below, so if the stalled session held the others,
    // fewer than 31 messages would have arrived by the end of it.
    SmtpLimits limits = smtpLimits(5000, 6000);
    limits.retries = 0;
    std::atomic<bool> finished{false};
    // The send runs on its own thread so that the main thread can watch arrivals while it is still
    // running; finished is atomic because the two threads share it.
    std::thread sender([&] {
        EXPECT_EQ(0, smtpBatchSend(batch, 32, &limits));
        finished = true;
    });
    // every other message arrives while the stalled one still waits
    for (int waited = 0; waited < 5000 && willing.messages().size() < 31; waited += 20)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(31u, willing.messages().size());
    // The batch send must still be waiting on the stalled session after the other 31 have arrived.
    EXPECT_FALSE(finished.load());
    sender.join();
    int value = -1;
    ASSERT_EQ(0, mailBatchGetDeliveryStatus(batch, 0, &value, nullptr));
    EXPECT_EQ(MAIL_DELIVERY_DEFERRED, value);
    for (int i = 1; i < 32; i++) {
        ASSERT_EQ(0, mailBatchGetDeliveryStatus(batch, i, &value, nullptr));
        EXPECT_EQ(MAIL_DELIVERY_ACCEPTED, value) << i;
    }
    mailBatchFree(&batch);
}

// The greeting arrives in two reads, split after 6 bytes, and the MAIL FROM reply after 2; the
// unchanged transcript shows each pair of pieces was read as a single reply.
TEST_F(SmtpEngine, ReplySplitAcrossTwoReadsIsOneReply)
{
    peer.on(-1, "GREETING", SmtpAction::split("220 peer.test ESMTP ready\r\n", 6));
    peer.on(-1, "MAIL", SmtpAction::split("250 OK\r\n", 2));
    add("ann@x.org");
    EXPECT_EQ(0, send());
    ASSERT_EQ(1, peer.connections());
    EXPECT_EQ(kGreeting + kHelo + envelope({"ann@x.org"}) + plainMail("ann@x.org") + kQuit,
              peer.transcript(0));
}

// smtpStuffText returns an allocated buffer and its length. A bare LF or CR becomes CRLF, while a
// CRLF stays one line end. A missing last line end is added, and empty text becomes a lone line
// end. Every line starting with a dot gains a second one, so "x\n.\n..y" becomes
// "x\r\n..\r\n...y\r\n" plus the final ".\r\n".
TEST(SmtpText, DotStuffingAndTheEndOfData)
{
    struct Case {
        std::string text, expected;
    } cases[] = {
        {"", "\r\n.\r\n"},
        {"a\r\n", "a\r\n.\r\n"},
        {"a", "a\r\n.\r\n"},
        {"a\n", "a\r\n.\r\n"},
        {"a\r", "a\r\n.\r\n"},
        {"a\r.\rb", "a\r\n..\r\nb\r\n.\r\n"},
        {".\r\n", "..\r\n.\r\n"},
        {"x\r\n.\r\n.x\r\n", "x\r\n..\r\n..x\r\n.\r\n"},
        {"x\n.\n..y", "x\r\n..\r\n...y\r\n.\r\n"},
        {"\n\r\n\n", "\r\n\r\n\r\n.\r\n"},
        {"a.b\r\n x.\r\n", "a.b\r\n x.\r\n.\r\n"},
    };
    for (const Case &c : cases) {
        int length = 0;
        char *out = smtpStuffText(c.text.c_str(), &length);
        ASSERT_NE(nullptr, out);
        EXPECT_EQ(c.expected, std::string(out, static_cast<size_t>(length))) << c.text;
        free(out);
    }
}

// One slot sends the two messages one after the other, the second on connection 1. The peer stores
// the data as it arrived, with the dots still doubled.
TEST_F(SmtpEngine, DotLinesArriveStuffedAndTheDataEndsOnce)
{
    add("ann@x.org", "first\n.\n.x\nlast");
    // Without a subject the message is its body alone, here without a line end of its own.
    MailMessage *raw = nullptr;
    ASSERT_EQ(0, mailCreate(&raw, 1, "alerts@x.org", "bob@x.org", nullptr, "127.0.0.1", peer.port(),
                            "client.test"));
    ASSERT_EQ(0, mailSetBody(raw, ".raw"));
    ASSERT_EQ(0, mailBatchAdd(batch, raw));
    EXPECT_EQ(0, send(1));
    ASSERT_EQ(2u, peer.messages().size());
    std::string first = peer.messages()[0];
    EXPECT_EQ("first\r\n..\r\n..x\r\nlast\r\n", first.substr(first.find("\r\n\r\n") + 4));
    EXPECT_EQ("..raw\r\n", peer.messages()[1]);
    // The single end line follows the stuffed "..raw", so the body's leading dot did not end the
    // data early.
    EXPECT_NE(std::string::npos, peer.transcript(1).find("C: ..raw\r\nC: .\r\nS: 250"));
}

// The senders are built in a vector so that their strings outlive the add calls.
TEST_F(SmtpEngine, FortyMessagesOverThirtyTwoSlotsStartInBatchOrder)
{
    std::vector<std::string> senders;
    for (int i = 0; i < 40; i++) {
        senders.push_back("s" + std::to_string(i) + "@x.org");
        add("ann@x.org", "Body", senders.back().c_str());
    }
    // Forty messages on 32 slots: the log must show the attempts in batch order, the first 32 in
    // cycle 0 and the remaining 8 in later cycles as slots free up.
    EXPECT_EQ(0, send(32));
    ASSERT_EQ(40u, connects.attempts.size());
    for (int i = 0; i < 40; i++) {
        EXPECT_EQ(i, connects.attempts[static_cast<size_t>(i)].second);
        if (i < 32)
            EXPECT_EQ(0, connects.attempts[static_cast<size_t>(i)].first) << i;
        else
            EXPECT_GT(connects.attempts[static_cast<size_t>(i)].first, 0) << i;
    }
    EXPECT_EQ(40u, peer.messages().size());
    for (int i = 0; i < 40; i++)
        EXPECT_EQ(MAIL_DELIVERY_ACCEPTED, status(i).first) << i;
}

// A name that cannot resolve uses all four tries and makes the call return -4, while the message
// itself is still settled as deferred.
TEST_F(SmtpEngine, UnresolvableHostFailsAfterFourAttemptsWithCannotConnect)
{
    MailMessage *m = nullptr;
    ASSERT_EQ(0, mailCreate(&m, 1, "alerts@x.org", "ann@x.org", nullptr, "no-such-host.invalid", 25,
                            "client.test"));
    ASSERT_EQ(0, mailBatchAdd(batch, m));
    EXPECT_EQ(-4, send());
    EXPECT_EQ(4u, connects.attempts.size());
    EXPECT_EQ((std::pair<int, std::string>{MAIL_DELIVERY_DEFERRED,
                                           "Cannot connect to no-such-host.invalid port 25."}),
              status(0));
}

// Taking a peer's port and letting the peer close leaves a port with nothing listening on it.
TEST_F(SmtpEngine, RefusedConnectionEndsTheMessageAtOnce)
{
    // A port nobody listens on: the refusal arrives after the connection attempt started,
    // as the socket's exception, which ends the slot without a retry.
    int port = 0;
    {
        SmtpPeer closed;
        port = closed.port();
    }
    MailMessage *m = nullptr;
    ASSERT_EQ(0, mailCreate(&m, 1, "alerts@x.org", "ann@x.org", nullptr, "127.0.0.1", port,
                            "client.test"));
    ASSERT_EQ(0, mailBatchAdd(batch, m));
    EXPECT_EQ(0, send());
    EXPECT_EQ(1u, connects.attempts.size());
    EXPECT_EQ((std::pair<int, std::string>{MAIL_DELIVERY_DEFERRED,
                                           "The connection to 127.0.0.1 failed: Connection "
                                           "refused."}),
              status(0));
}

// An empty batch sends nothing and returns 0; a null batch or zero sessions is refused with -2
// before anything is sent.
TEST_F(SmtpEngine, EmptyBatchAndBadArguments)
{
    EXPECT_EQ(0, send());
    EXPECT_TRUE(connects.attempts.empty());
    EXPECT_EQ(0, peer.connections());
    EXPECT_EQ(0, mailBatchSend(batch, 32));
    EXPECT_EQ(-2, mailBatchSend(nullptr, 32));
    EXPECT_EQ(-2, mailBatchSend(batch, 0));
}

// The authenticated dialogue against the test peer, without TLS (which the peer does not
// speak): what is sent when plain authentication is allowed, and that nothing is sent when it
// is not.
class SmtpAuth : public SmtpEngine
{
  protected:
    // Every message it builds goes to the fixture peer with the same user and password.
    MailMessage *addWithCredentials(int security)
    {
        MailMessage *m = add("ann@x.org");
        EXPECT_EQ(0, mailSetCredentials(m, "user", "s3cret"));
        EXPECT_EQ(0, mailSetSecurity(m, security, 1, nullptr));
        return m;
    }
};

// With credentials set, the engine opens with EHLO to learn which AUTH mechanisms the server
// offers.
const std::string kEhlo = "C: EHLO client.test\r\n";

// When both are offered, PLAIN is used in a single line; when only "AUTH=LOGIN" is listed, that
// form is recognised too and answered with two prompted lines. The encoded lines are expected
// exactly as written.
TEST_F(SmtpAuth, PlainAndLoginWhenPlainTextIsAllowed)
{
    struct Case {
        std::vector<std::string> extensions;
        std::string auth;
    } cases[] = {
        {{"AUTH PLAIN LOGIN"},
         "C: AUTH PLAIN AHVzZXIAczNjcmV0\r\nS: 235 2.7.0 Authentication successful\r\n"},
        {{"SIZE 1000", "AUTH=LOGIN"},
         "C: AUTH LOGIN\r\nS: 334 VXNlcm5hbWU6\r\nC: dXNlcg==\r\nS: 334 UGFzc3dvcmQ6\r\n"
         "C: czNjcmV0\r\nS: 235 2.7.0 Authentication successful\r\n"},
    };
    for (const Case &c : cases) {
        SmtpPeer local;
        local.setExtensions(c.extensions);
        MailBatch *b = nullptr;
        ASSERT_EQ(0, mailBatchCreate(&b, 2));
        MailMessage *m = nullptr;
        ASSERT_EQ(0, mailCreate(&m, 1, "alerts@x.org", "ann@x.org", nullptr, "127.0.0.1",
                                local.port(), "client.test"));
        char subject[] = "Hello";
        ASSERT_EQ(0, mailSetSubject(m, subject));
        ASSERT_EQ(0, mailSetBody(m, "Body"));
        ASSERT_EQ(0, mailSetCredentials(m, "user", "s3cret"));
        ASSERT_EQ(0, mailSetSecurity(m, MAIL_SECURITY_NONE, 1, nullptr));
        ASSERT_EQ(0, mailBatchAdd(b, m));
        SmtpLimits limits = smtpLimits(5000, 5000);
        EXPECT_EQ(0, smtpBatchSend(b, 4, &limits));
        local.waitClosed(1);
        // The EHLO reply is rebuilt the way the peer sends it: "250-" on every line but the last,
        // which gets "250 ".
        std::string ehloReply = "S: 250-peer.test\r\n";
        for (size_t i = 0; i < c.extensions.size(); i++)
            ehloReply +=
                (i + 1 == c.extensions.size() ? "S: 250 " : "S: 250-") + c.extensions[i] + "\r\n";
        EXPECT_EQ(kGreeting + kEhlo + ehloReply + c.auth + envelope({"ann@x.org"}) +
                      plainMail("ann@x.org") + kQuit,
                  local.transcript(0));
        mailBatchFree(&b);
    }
}

// STARTTLS is required but not offered, so the session goes from EHLO straight to QUIT and fails
// without ever sending the credentials.
TEST_F(SmtpAuth, WithoutStartTlsNothingIsSentAndTheStatusSaysWhy)
{
    peer.setExtensions({"AUTH PLAIN LOGIN"});
    addWithCredentials(MAIL_SECURITY_STARTTLS);
    EXPECT_EQ(0, send());
    ASSERT_EQ(1, peer.connections());
    EXPECT_EQ(kGreeting + kEhlo + "S: 250-peer.test\r\nS: 250 AUTH PLAIN LOGIN\r\n" + kQuit,
              peer.transcript(0));
    EXPECT_EQ(
        (std::pair<int, std::string>{
            MAIL_DELIVERY_FAILED, "The server offers no STARTTLS; the credentials were not sent."}),
        status(0));
}

// Both cases fail on a single connection, with no MAIL FROM and a QUIT at the end. The last check
// makes sure the password never appears in the delivery text.
TEST_F(SmtpAuth, NoUsableMechanismAndRejectedCredentialsEndWithoutRetry)
{
    struct Case {
        std::vector<std::string> extensions;
        bool reject;
        std::string text;
    } cases[] = {
        {{"AUTH CRAM-MD5"},
         false,
         "The server offers neither AUTH PLAIN nor AUTH LOGIN; the credentials were not sent."},
        // the server's words to AUTH may echo the credentials: only its code is shown
        {{"AUTH PLAIN"},
         true,
         "Authentication failed: 535 (the server's text to AUTH is not shown)"},
    };
    for (const Case &c : cases) {
        SmtpPeer local;
        local.setExtensions(c.extensions);
        if (c.reject) local.on(-1, "AUTH", SmtpAction::reply("535 5.7.8 bad credentials\r\n"));
        MailBatch *b = nullptr;
        ASSERT_EQ(0, mailBatchCreate(&b, 2));
        MailMessage *m = nullptr;
        ASSERT_EQ(0, mailCreate(&m, 1, "alerts@x.org", "ann@x.org", nullptr, "127.0.0.1",
                                local.port(), "client.test"));
        ASSERT_EQ(0, mailSetCredentials(m, "user", "s3cret"));
        ASSERT_EQ(0, mailSetSecurity(m, MAIL_SECURITY_NONE, 1, nullptr));
        ASSERT_EQ(0, mailBatchAdd(b, m));
        SmtpLimits limits = smtpLimits(5000, 5000);
        EXPECT_EQ(0, smtpBatchSend(b, 4, &limits));
        local.waitClosed(1);
        EXPECT_EQ(1, local.connections());
        EXPECT_EQ(std::string::npos, local.transcript(0).find("MAIL FROM"));
        EXPECT_NE(std::string::npos, local.transcript(0).find("C: QUIT\r\n"));
        int value = 0;
        char *text = nullptr;
        ASSERT_EQ(0, mailBatchGetDeliveryStatus(b, 0, &value, &text));
        EXPECT_EQ(MAIL_DELIVERY_FAILED, value);
        EXPECT_EQ(c.text, text != nullptr ? text : "");
        EXPECT_EQ(nullptr, strstr(text, "s3cret"));
        free(text);
        mailBatchFree(&b);
    }
}

} // namespace

// A state outside the engine's table is the engine's own fault: it stops the test run where it
// happens instead of passing for a delivery failure.
TEST(SmtpStates, AStateOutsideTheTableStopsLoudly)
{
    // A state in the table maps to its name; a value outside the table maps to "Unknown".
    EXPECT_STREQ("AwaitRcptToReply", smtpStateName(SMTP_AWAIT_RCPT_TO));
    EXPECT_STREQ("Unknown", smtpStateName(16));
    MailMessage *message = nullptr;
    ASSERT_EQ(0, mailCreate(&message, 1, "a@x.org", "b@x.org", "", "127.0.0.1", 25, "h"));
    // A zeroed slot with socket -1 puts nothing on the wire. A waiting state has no command to
    // send, so smtpSendStep must abort with the invariant message, which EXPECT_DEATH checks in a
    // child process.
    SmtpSlot slot{};
    slot.txn.message = message;
    slot.conn.socket = -1;
    slot.state = SMTP_AWAIT_DATA; // a waiting state has no command to send
    SmtpLimits limits = smtpLimits(1000, 1000);
    EXPECT_DEATH(smtpSendStep(&slot, &limits), "SMTP engine invariant failed");
    // The message never joined a batch, so the test frees it itself.
    mailFree(&message);
}
