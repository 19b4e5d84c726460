// smtp_reach_test.cpp - a relay that cannot be reached costs a batch one bound, not one per
// message: the first tries find it silent, refusing, closing or failing TLS, the relay record
// is marked with the cause, and the batch's other messages are settled without a try.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail/mail.h"
#include "mail/smtp.h"
#include "mail/smtp_engine.h"
#include "net/net.h"
#include "peers/smtp_peer.h"

namespace
{

using peers::SmtpAction;
using peers::SmtpPeer;

void countConnect(void *context, int, int, int)
{
    ++*static_cast<int *>(context);
}

class SmtpReach : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_EQ(0, netStartup());
        ASSERT_EQ(0, mailBatchCreate(&batch, 4));
    }
    void TearDown() override { mailBatchFree(&batch); }

    void add(int count, int port, int security = -1)
    {
        for (int i = 0; i < count; i++) {
            MailMessage *m = nullptr;
            std::string to = "u" + std::to_string(i) + "@x.org";
            ASSERT_EQ(0, mailCreate(&m, 1, "alerts@x.org", to.c_str(), nullptr, "127.0.0.1", port,
                                    "client.test"));
            ASSERT_EQ(0, mailSetBody(m, "Body"));
            if (security >= 0) {
                // no certificate store to load: the handshake itself fails at once
                ASSERT_EQ(0, mailSetSecurity(m, security, 0, nullptr));
            }
            ASSERT_EQ(0, mailBatchAdd(batch, m));
        }
    }
    // Two sessions, one retry, a 300 ms dialogue; spare: mark a relay no try reached.
    int send(bool spare, int untried = 0)
    {
        SmtpLimits limits = smtpLimits(300, 5000);
        limits.retries = 1;
        limits.spareUnreachable = spare;
        limits.untriedStatus = untried;
        limits.onConnect = countConnect;
        limits.hookContext = &connects;
        return smtpBatchSend(batch, 2, &limits);
    }
    // Messages settled without a try, each checked against the text the cause gives.
    int untried(int port, const std::string &cause, int state)
    {
        const std::string text =
            "Not tried: 127.0.0.1 port " + std::to_string(port) + " could not be reached (" + cause;
        int count = 0;
        for (int i = 0; i < batch->count; i++) {
            const MailMessage *m = batch->messages[i];
            const std::string why = m->deliveryText != nullptr ? m->deliveryText : "";
            if (why.rfind("Not tried: ", 0) != 0) continue;
            count++;
            EXPECT_EQ(why.rfind(text, 0), 0u) << why;
            EXPECT_EQ(m->deliveryStatus, state) << i;
        }
        return count;
    }

    MailBatch *batch = nullptr;
    int connects = 0;
};

int closedPort()
{
    SmtpPeer closed;
    return closed.port();
}

} // namespace

// Each way of not reaching a relay: its cause words, and only the messages the two sessions
// began are tried (each with its retry unless the failure says a retry cannot mend it).
TEST_F(SmtpReach, ARelayNoTryReachedIsMarkedAndTheRestOfTheBatchIsNotTried)
{
    struct Case {
        const char *what;
        bool listens;
        const char *step; // the peer's fault at this step, if any
        SmtpAction action;
        int security;
        std::string cause; // the start of it
        int maxConnects;
    } cases[] = {
        {"silent before its greeting", true, "GREETING", SmtpAction::silent(), -1,
         "no answer within 300 ms", 4},
        {"closes before its greeting", true, "GREETING", SmtpAction::close(), -1,
         "connection closed without an answer", 4},
        {"refuses the connection", false, nullptr, SmtpAction::silent(), -1, "connection refused",
         2},
        // its plain greeting is no TLS record
        {"speaks no TLS", true, nullptr, SmtpAction::silent(), MAIL_SECURITY_TLS,
         "the TLS handshake failed", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SmtpPeer peer;
        if (c.step != nullptr) peer.on(-1, c.step, c.action);
        int port = c.listens ? peer.port() : closedPort();
        mailBatchFree(&batch);
        ASSERT_EQ(0, mailBatchCreate(&batch, 4));
        connects = 0;
        add(12, port, c.security);
        (void)send(true);
        EXPECT_LE(connects, c.maxConnects);
        EXPECT_GE(untried(port, c.cause, MAIL_DELIVERY_DEFERRED), 12 - c.maxConnects);
        ASSERT_NE(mailBatchUnreachable(batch), nullptr);
        EXPECT_EQ(std::string(mailBatchUnreachable(batch)).rfind(c.cause, 0), 0u);
        for (int i = 0; i < batch->count; i++)
            EXPECT_NE(batch->messages[i]->deliveryStatus, MAIL_DELIVERY_ACCEPTED) << i;
    }
}

// Without the mark every message tries on its own, as mailBatchSend always did; a relay that
// answers is never marked; a caller's mark keeps every message from a try, failed when the
// caller asks for it.
TEST_F(SmtpReach, OnlyARelayNoTryReachedIsMarkedAndACallersMarkIsHonoured)
{
    SmtpPeer silent;
    silent.on(-1, "GREETING", SmtpAction::silent());
    add(3, silent.port());
    (void)send(false);
    EXPECT_EQ(connects, 6) << "each of three messages, with its retry";
    EXPECT_EQ(untried(silent.port(), "", MAIL_DELIVERY_DEFERRED), 0);
    EXPECT_EQ(mailBatchUnreachable(batch), nullptr);

    SmtpPeer refusing;
    refusing.on(-1, "MAIL", SmtpAction::reply("451 try later\r\n"));
    mailBatchFree(&batch);
    ASSERT_EQ(0, mailBatchCreate(&batch, 4));
    connects = 0;
    add(3, refusing.port());
    (void)send(true);
    EXPECT_EQ(connects, 6) << "a relay that greets is reached, whatever it answers later";
    EXPECT_EQ(mailBatchUnreachable(batch), nullptr);

    mailBatchFree(&batch);
    ASSERT_EQ(0, mailBatchCreate(&batch, 4));
    connects = 0;
    add(3, refusing.port());
    mailBatchMarkUnreachable(batch, "no answer within 2 s; marked down until then");
    EXPECT_EQ(0, send(true, MAIL_DELIVERY_FAILED));
    EXPECT_EQ(connects, 0);
    EXPECT_EQ(untried(refusing.port(), "no answer within 2 s; marked down until then).",
                      MAIL_DELIVERY_FAILED),
              3);
}
