// smtp_session_test.cpp - sessions that carry several messages, against the loopback test peer:
// whole transcripts with and without PIPELINING, refusals that RSET and go on, failures that
// end a session and send the rest on a new one, and which messages may share a session.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mail/mail.h"
#include "mail/mail_internal.h"
#include "mail/smtp.h"
#include "mail/smtp_engine.h"
#include "net/net.h"
#include "peers/smtp_peer.h"

namespace
{

using peers::SmtpAction;
using peers::SmtpPeer;

void fixedStamp(const MailMessage *, MailStamp *stamp, void *)
{
    stamp->when = 1796618297;
    snprintf(stamp->id, sizeof stamp->id, "fixed@client.test");
}

// One batch and the peer it goes to.
struct SessionRun {
    explicit SessionRun(bool pipelining) : pipelining(pipelining)
    {
        if (pipelining) peer.setExtensions({"PIPELINING"});
        EXPECT_EQ(0, mailBatchCreate(&batch, 4));
    }
    ~SessionRun() { mailBatchFree(&batch); }
    SessionRun(const SessionRun &) = delete;
    SessionRun &operator=(const SessionRun &) = delete;

    MailMessage *add(const char *to, const char *greeting = "client.test")
    {
        MailMessage *m = nullptr;
        EXPECT_EQ(
            0, mailCreate(&m, 1, "alerts@x.org", to, nullptr, "127.0.0.1", peer.port(), greeting));
        char subject[] = "Hello";
        EXPECT_EQ(0, mailSetSubject(m, subject));
        EXPECT_EQ(0, mailSetBody(m, "Body"));
        EXPECT_EQ(0, mailBatchAdd(batch, m));
        return m;
    }

    // One slot, so that every message after the first has a session to follow on.
    int send(int sessionMessages)
    {
        SmtpLimits limits = smtpLimits(5000, 5000);
        limits.sessionMessages = sessionMessages;
        int rc = smtpBatchSend(batch, 1, &limits);
        peer.waitClosed(peer.connections(), 5000);
        return rc;
    }

    std::vector<int> states()
    {
        std::vector<int> out;
        for (int i = 0; i < batch->count; i++) {
            int value = -1;
            EXPECT_EQ(0, mailBatchGetDeliveryStatus(batch, i, &value, nullptr));
            out.push_back(value);
        }
        return out;
    }

    // How often the peer received a message for the address.
    int arrivals(const std::string &address)
    {
        int n = 0;
        for (const auto &to : peer.recipients())
            for (const std::string &r : to)
                n += r == "<" + address + ">";
        return n;
    }

    std::string ehlo(const char *name = "client.test") const
    {
        return "C: EHLO " + std::string(name) + "\r\n" +
               (pipelining ? "S: 250-peer.test\r\nS: 250 PIPELINING\r\n" : "S: 250 peer.test\r\n");
    }

    bool pipelining;
    SmtpPeer peer;
    MailBatch *batch = nullptr;
};

class SmtpSession : public ::testing::TestWithParam<bool>
{
  protected:
    void SetUp() override
    {
        ASSERT_EQ(0, netStartup());
        mailSetStampSource(fixedStamp, nullptr);
    }
    void TearDown() override { mailSetStampSource(nullptr, nullptr); }
};

const std::string kGreeting = "S: 220 peer.test ESMTP ready\r\n";
const std::string kQuit = "C: QUIT\r\nS: 221 bye\r\n";
const std::string kReset = "C: RSET\r\nS: 250 OK reset\r\n";

std::string envelope(const std::vector<std::string> &to)
{
    std::string s = "C: MAIL FROM:<alerts@x.org>\r\nS: 250 OK\r\n";
    for (const std::string &r : to)
        s += "C: RCPT TO:<" + r + ">\r\nS: 250 OK\r\n";
    return s;
}

std::string data(const std::string &to, const std::string &end = "S: 250 OK queued\r\n")
{
    return "C: DATA\r\nS: 354 go ahead\r\n"
           "C: Subject: Hello\r\n"
           "C: From: alerts@x.org\r\n"
           "C: Sender: alerts@x.org\r\n"
           "C: Reply-to: alerts@x.org\r\n"
           "C: Date: Mon, 07 Dec 2026 04:38:17 +0000\r\n"
           "C: Message-ID: <fixed@client.test>\r\n"
           "C: MIME-Version: 1.0\r\n"
           "C: To: " +
           to + "\r\nC: Content-Type: text/plain\r\nC: \r\nC: Body\r\nC: .\r\n" + end;
}

std::string mail(const std::string &to)
{
    return envelope({to}) + data(to);
}

// Pipelined, every RCPT TO went out with its MAIL FROM, before the server answered it.
std::string earlyLines(const std::vector<std::string> &recipients)
{
    std::string s;
    for (const std::string &r : recipients)
        s += "RCPT TO:<" + r + ">\r\n";
    return s;
}

} // namespace

TEST_P(SmtpSession, SeveralMessagesShareOneSessionOpenedWithEhlo)
{
    SessionRun run(GetParam());
    run.add("ann@x.org");
    run.add("bob@x.org, cy@x.org");
    run.add("dee@x.org");
    EXPECT_EQ(0, run.send(100));
    ASSERT_EQ(1, run.peer.connections());
    EXPECT_EQ(kGreeting + run.ehlo() + mail("ann@x.org") + envelope({"bob@x.org", "cy@x.org"}) +
                  data("bob@x.org, cy@x.org") + mail("dee@x.org") + kQuit,
              run.peer.transcript(0));
    EXPECT_EQ(GetParam() ? earlyLines({"ann@x.org", "bob@x.org", "cy@x.org", "dee@x.org"}) : "",
              run.peer.early(0));
    EXPECT_EQ(run.states(), std::vector<int>(3, MAIL_DELIVERY_ACCEPTED));
}

// A refusal that settles one message leaves the session good for the next: a refused
// envelope is reset, an answered end of data needs no reset.
TEST_P(SmtpSession, ARefusedMessageSettlesAloneAndTheSessionGoesOn)
{
    struct Case {
        const char *step;
        const char *reply;
        std::string second; // the second message's part of the transcript
        int state;
    } cases[] = {
        {"RCPT#2", "550 no such user\r\n",
         "C: MAIL FROM:<alerts@x.org>\r\nS: 250 OK\r\nC: RCPT TO:<bob@x.org>\r\n"
         "S: 550 no such user\r\n" +
             kReset,
         MAIL_DELIVERY_FAILED},
        {"END#2", "554 rejected\r\n",
         envelope({"bob@x.org"}) + data("bob@x.org", "S: 554 rejected\r\n"), MAIL_DELIVERY_FAILED},
        {"END#2", "451 later\r\n", envelope({"bob@x.org"}) + data("bob@x.org", "S: 451 later\r\n"),
         MAIL_DELIVERY_DEFERRED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.step) + " " + c.reply);
        SessionRun run(GetParam());
        run.peer.on(0, c.step, SmtpAction::reply(c.reply));
        for (const char *to : {"ann@x.org", "bob@x.org", "cy@x.org"})
            run.add(to);
        EXPECT_EQ(0, run.send(100));
        ASSERT_EQ(1, run.peer.connections());
        EXPECT_EQ(kGreeting + run.ehlo() + mail("ann@x.org") + c.second + mail("cy@x.org") + kQuit,
                  run.peer.transcript(0));
        EXPECT_EQ(run.states(),
                  (std::vector<int>{MAIL_DELIVERY_ACCEPTED, c.state, MAIL_DELIVERY_ACCEPTED}));
    }
}

// A failure that is not a settled answer ends the session; the message it hit is tried again
// (unless its end of data went out) and the rest follow it on a new session, each once.
TEST_P(SmtpSession, AFailureEndsOnlyItsSessionAndTheRestGoOnANewOne)
{
    const char *to[] = {"m1@x.org", "m2@x.org", "m3@x.org", "m4@x.org", "m5@x.org"};
    struct Case {
        const char *step;
        SmtpAction action;
        std::string lastOnFirst; // the first session's transcript from its last message on
        int firstOnSecond;       // the first message the second session carries
        int secondState;
    } cases[] = {
        {"MAIL#3", SmtpAction::reply("451 busy\r\n"),
         "C: MAIL FROM:<alerts@x.org>\r\nS: 451 busy\r\n", 2, MAIL_DELIVERY_ACCEPTED},
        {"END#2", SmtpAction::close(), "", 2, MAIL_DELIVERY_UNCERTAIN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.step);
        SessionRun run(GetParam());
        run.peer.on(0, c.step, c.action);
        for (const char *address : to)
            run.add(address);
        EXPECT_EQ(0, run.send(100));
        ASSERT_EQ(2, run.peer.connections());
        std::string first = kGreeting + run.ehlo() + mail(to[0]);
        if (c.action.kind == SmtpAction::Close)
            first += envelope({to[1]}) + data(to[1], "");
        else
            first += mail(to[1]) + c.lastOnFirst;
        // Pipelined, the RCPT TO went out with the refused MAIL FROM; whether the peer's
        // answer to it still passed before the client closed is up to the scheduler.
        std::string seen = run.peer.transcript(0);
        EXPECT_EQ(first, seen.substr(0, first.size()));
        std::string after = seen.size() > first.size() ? seen.substr(first.size()) : "";
        const std::string pipelinedRcpt = "C: RCPT TO:<m3@x.org>\r\n";
        if (GetParam() && c.action.kind != SmtpAction::Close)
            EXPECT_TRUE(after == pipelinedRcpt || after == pipelinedRcpt + "S: 250 OK\r\n")
                << after;
        else
            EXPECT_EQ("", after);
        std::string second = kGreeting + run.ehlo();
        for (int i = c.firstOnSecond; i < 5; i++)
            second += mail(to[i]);
        EXPECT_EQ(second + kQuit, run.peer.transcript(1));
        std::vector<int> expected(5, MAIL_DELIVERY_ACCEPTED);
        expected[1] = c.secondState;
        EXPECT_EQ(run.states(), expected);
        for (const char *address : to)
            EXPECT_EQ(run.arrivals(address), 1) << address;
    }
}

// A session takes the next message only while it has room and the message goes the same way;
// a server that knows no EHLO is greeted with HELO.
TEST_P(SmtpSession, TheSessionLimitAndADifferentGreetingStartNewSessions)
{
    SessionRun run(GetParam());
    run.peer.on(2, "EHLO", SmtpAction::reply("502 not implemented\r\n"));
    run.add("m1@x.org");
    run.add("m2@x.org");
    run.add("m3@x.org");
    run.add("m4@x.org", "other.test");
    EXPECT_EQ(0, run.send(2));
    ASSERT_EQ(3, run.peer.connections());
    EXPECT_EQ(kGreeting + run.ehlo() + mail("m1@x.org") + mail("m2@x.org") + kQuit,
              run.peer.transcript(0));
    EXPECT_EQ(kGreeting + run.ehlo() + mail("m3@x.org") + kQuit, run.peer.transcript(1));
    EXPECT_EQ(kGreeting +
                  "C: EHLO other.test\r\nS: 502 not implemented\r\n"
                  "C: HELO other.test\r\nS: 250 peer.test\r\n" +
                  mail("m4@x.org") + kQuit,
              run.peer.transcript(2));
    EXPECT_EQ("", run.peer.early(2)) << "no pipelining after HELO";
    EXPECT_EQ(run.states(), std::vector<int>(4, MAIL_DELIVERY_ACCEPTED));
}

INSTANTIATE_TEST_SUITE_P(Pipelining, SmtpSession, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "Pipelined" : "OneCommandAtATime";
                         });
