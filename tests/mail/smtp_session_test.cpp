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

    // One slot, so that every message after the first has a session to follow on. With the
    // connection cache (one connection), the session is parked, then ended, before it returns.
    int send(int sessionMessages, int retries = SMTP_MAX_TRIES, bool cache = false,
             int finalReplyMs = 0)
    {
        SmtpLimits limits = smtpLimits(5000, 5000);
        limits.sessionMessages = sessionMessages;
        limits.retries = retries;
        limits.cacheConnections = cache ? 1 : 0;
        if (finalReplyMs > 0) limits.finalReplyMs = finalReplyMs;
        int rc = smtpBatchSend(batch, 1, &limits);
        if (cache) mailConnectionCacheClose();
        peer.waitClosed(peer.connections(), 5000);
        return rc;
    }

    // The delivery text of message index ("" when nothing failed).
    std::string why(int index)
    {
        int value = -1;
        char *text = nullptr;
        EXPECT_EQ(0, mailBatchGetDeliveryStatus(batch, index, &value, &text));
        std::string out = text != nullptr ? text : "";
        free(text);
        return out;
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

// Pipelined, every RCPT TO and DATA went out with their MAIL FROM, before the server answered
// it: one group of recipients per message.
std::string earlyLines(const std::vector<std::vector<std::string>> &groups)
{
    std::string s;
    for (const std::vector<std::string> &recipients : groups) {
        for (const std::string &r : recipients)
            s += "RCPT TO:<" + r + ">\r\n";
        s += "DATA\r\n";
    }
    return s;
}

const std::string kNoRecipients = "503 5.5.1 no valid recipients\r\n";
const std::string kNoMail = "503 5.5.1 MAIL first\r\n";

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
    EXPECT_EQ(GetParam() ? earlyLines({{"ann@x.org"}, {"bob@x.org", "cy@x.org"}, {"dee@x.org"}})
                         : "",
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
             (GetParam() ? "C: DATA\r\nS: " + kNoRecipients : "") + kReset,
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
        if (GetParam() && std::string(c.step) == "RCPT#2")
            run.peer.on(0, "DATA#2", SmtpAction::reply(kNoRecipients));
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
        // A server that refused MAIL FROM refuses the pipelined commands behind it as well.
        run.peer.on(0, "RCPT#3", SmtpAction::reply(kNoMail));
        run.peer.on(0, "DATA#3", SmtpAction::reply(kNoRecipients));
        for (const char *address : to)
            run.add(address);
        EXPECT_EQ(0, run.send(100));
        ASSERT_EQ(2, run.peer.connections());
        std::string first = kGreeting + run.ehlo() + mail(to[0]);
        if (c.action.kind == SmtpAction::Close)
            first += envelope({to[1]}) + data(to[1], "");
        else
            first += mail(to[1]) + c.lastOnFirst;
        // Pipelined, RCPT TO and DATA went out with the refused MAIL FROM; their replies are
        // read before the session ends.
        if (GetParam() && c.action.kind != SmtpAction::Close)
            first += "C: RCPT TO:<m3@x.org>\r\nS: " + kNoMail + "C: DATA\r\nS: " + kNoRecipients;
        EXPECT_EQ(first, run.peer.transcript(0));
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

// A server that answers the data with 421 is closing the connection: the next message goes on
// a new one, with every try it had, instead of being offered to a connection about to close.
TEST_P(SmtpSession, AClosingServerEndsTheSessionAndTheNextMessageGetsANewConnection)
{
    SessionRun run(GetParam());
    run.peer.on(0, "END#1", SmtpAction::reply("421 4.3.2 closing\r\n"));
    run.peer.on(0, "MAIL#2", SmtpAction::close());
    run.add("ann@x.org");
    run.add("bob@x.org");
    EXPECT_EQ(0, run.send(100, 0));
    ASSERT_EQ(2, run.peer.connections());
    EXPECT_EQ(kGreeting + run.ehlo() + envelope({"ann@x.org"}) +
                  data("ann@x.org", "S: 421 4.3.2 closing\r\n"),
              run.peer.transcript(0));
    EXPECT_EQ(kGreeting + run.ehlo() + mail("bob@x.org") + kQuit, run.peer.transcript(1));
    EXPECT_EQ(run.states(), (std::vector<int>{MAIL_DELIVERY_DEFERRED, MAIL_DELIVERY_ACCEPTED}));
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

// Pipelined groups whose DATA went out although no recipient was taken. Whether the server
// answers that DATA with a refusal or (wrongly) with 354, no message text goes out: a 354 gets
// a lone end line, and the message still settles as its envelope replies said.
// "452 too many recipients" after two were taken: the rest go in the next transaction on the
// same connection, the session then goes on with the next message; a 4xx to one recipient keeps
// only that one back, with and without pipelining.
TEST_P(SmtpSession, TooManyRecipientsGoInTheNextTransactionOnTheSameSession)
{
    const std::string tooMany = "452 4.5.3 too many recipients\r\n";
    for (int sessionMessages : {1, 100}) {
        SCOPED_TRACE(sessionMessages);
        SessionRun run(GetParam());
        run.peer.on(0, "RCPT#3", SmtpAction::reply(tooMany));
        // pipelined, the fourth went out in the same group; one at a time it was never named
        if (GetParam() && sessionMessages > 1) run.peer.on(0, "RCPT#4", SmtpAction::reply(tooMany));
        run.add("a@x.org, b@x.org, c@x.org, d@x.org");
        run.add("e@x.org");
        EXPECT_EQ(0, run.send(sessionMessages));
        std::vector<std::vector<std::string>> expected = {
            {"<a@x.org>", "<b@x.org>"}, {"<c@x.org>", "<d@x.org>"}, {"<e@x.org>"}};
        EXPECT_EQ(expected, run.peer.recipients());
        EXPECT_EQ(sessionMessages > 1 ? 1 : 2, run.peer.connections());
        EXPECT_EQ(run.states(), std::vector<int>(2, MAIL_DELIVERY_ACCEPTED));
        EXPECT_EQ(0, mailDeferredCount(run.batch->messages[0]));
        // both transactions of the first message on its one connection, QUIT only after them
        std::string first = run.peer.transcript(0);
        size_t mails = 0;
        for (size_t at = first.find("C: MAIL FROM"); at != std::string::npos;
             at = first.find("C: MAIL FROM", at + 1))
            mails++;
        EXPECT_EQ(sessionMessages > 1 ? 3u : 2u, mails) << first;
    }
}

// Recipients kept back inside a session: a 450 to one recipient, and a later transaction (after
// 452) whose only recipient gets 450; each mail is accepted for the others, the one kept back
// is named, the text goes once to those who took it and the next mail follows on the session.
TEST_P(SmtpSession, ARecipientKeptBackLeavesTheSessionGoingOn)
{
    struct Case {
        std::vector<std::pair<const char *, const char *>> rules;
        std::vector<std::vector<std::string>> reached;
    } cases[] = {
        {{{"RCPT <b@x.org>", "450 4.2.1 busy\r\n"}}, {{"<a@x.org>", "<c@x.org>"}, {"<d@x.org>"}}},
        {{{"RCPT#3", "452 4.5.3 too many recipients\r\n"}, {"RCPT#4", "450 4.2.1 busy\r\n"}},
         {{"<a@x.org>", "<b@x.org>"}, {"<d@x.org>"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rules.back().first);
        SessionRun run(GetParam());
        for (const auto &rule : c.rules)
            run.peer.on(0, rule.first, SmtpAction::reply(rule.second));
        run.add("a@x.org, b@x.org, c@x.org");
        run.add("d@x.org");
        EXPECT_EQ(0, run.send(100));
        EXPECT_EQ(1, run.peer.connections());
        // a pipelined DATA for nobody gets only the end line, which this peer stores empty
        std::vector<std::vector<std::string>> reached;
        for (const std::vector<std::string> &to : run.peer.recipients())
            if (!to.empty()) reached.push_back(to);
        EXPECT_EQ(c.reached, reached);
        EXPECT_EQ(run.states(), std::vector<int>(2, MAIL_DELIVERY_ACCEPTED));
        int bodies = 0;
        for (const std::string &text : run.peer.messages())
            bodies += text.find("Body") != std::string::npos;
        EXPECT_EQ(2, bodies);
        const MailMessage *first = run.batch->messages[0];
        ASSERT_EQ(1, mailDeferredCount(first));
        const char *address = nullptr, *reason = nullptr;
        ASSERT_EQ(MAIL_OK, mailGetDeferredRecipient(first, 0, &address, &reason));
        EXPECT_STREQ(c.rules.size() == 1 ? "b@x.org" : "c@x.org", address);
        EXPECT_STREQ("Reply to RCPT TO: 450 4.2.1 busy", reason);
        EXPECT_EQ(0, mailDeferredCount(run.batch->messages[1]));
    }
}

class SmtpPipelinedGroup : public SmtpSession
{
};

// The text of the message to address as the peer received it, counted over all messages.
int texts(SessionRun &run, const std::string &address)
{
    int n = 0;
    for (const std::string &text : run.peer.messages())
        n += text.find("To: " + address + "\r\n") != std::string::npos;
    return n;
}

TEST_F(SmtpPipelinedGroup, EveryRecipientRefusedSendsNoText)
{
    const std::string refused = "550 no such user\r\n";
    const std::string head = "C: MAIL FROM:<alerts@x.org>\r\nS: 250 OK\r\n"
                             "C: RCPT TO:<ann@x.org>\r\nS: " +
                             refused + "C: RCPT TO:<bob@x.org>\r\nS: " + refused;
    struct Case {
        const char *dataReply; // null: the peer's own 354
        std::string rest;      // the first message's transcript after its RCPT TOs
    } cases[] = {
        {kNoRecipients.c_str(), "C: DATA\r\nS: " + kNoRecipients + kReset},
        {nullptr, "C: DATA\r\nS: 354 go ahead\r\nC: .\r\nS: 250 OK queued\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rest);
        SessionRun run(true);
        run.peer.on(0, "RCPT#1", SmtpAction::reply(refused));
        run.peer.on(0, "RCPT#2", SmtpAction::reply(refused));
        if (c.dataReply != nullptr) run.peer.on(0, "DATA#1", SmtpAction::reply(c.dataReply));
        MailMessage *first = run.add("ann@x.org, bob@x.org");
        run.add("cy@x.org");
        EXPECT_EQ(0, run.send(100));
        ASSERT_EQ(1, run.peer.connections());
        EXPECT_EQ(kGreeting + run.ehlo() + head + c.rest + mail("cy@x.org") + kQuit,
                  run.peer.transcript(0));
        EXPECT_EQ(earlyLines({{"ann@x.org", "bob@x.org"}, {"cy@x.org"}}), run.peer.early(0));
        EXPECT_EQ(0, texts(run, "ann@x.org, bob@x.org"));
        EXPECT_EQ(run.states(), (std::vector<int>{MAIL_DELIVERY_FAILED, MAIL_DELIVERY_ACCEPTED}));
        EXPECT_EQ("Every recipient was refused: 550 no such user", run.why(0));
        EXPECT_EQ(2, mailRefusedCount(first));
    }
}

// A refused MAIL FROM: the RCPT TO and DATA replies behind it are read, nothing of the text
// goes out on that session, and the message is tried again on a new one, once.
TEST_F(SmtpPipelinedGroup, RefusedMailFromIsDrainedThenRetried)
{
    const std::string head = "C: MAIL FROM:<alerts@x.org>\r\nS: 550 5.7.1 sender rejected\r\n"
                             "C: RCPT TO:<m1@x.org>\r\nS: " +
                             kNoMail;
    struct Case {
        const char *dataReply;
        std::string rest;
    } cases[] = {
        {kNoRecipients.c_str(), "C: DATA\r\nS: " + kNoRecipients},
        {nullptr, "C: DATA\r\nS: 354 go ahead\r\nC: .\r\nS: 250 OK queued\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rest);
        SessionRun run(true);
        run.peer.on(0, "MAIL#1", SmtpAction::reply("550 5.7.1 sender rejected\r\n"));
        run.peer.on(0, "RCPT#1", SmtpAction::reply(kNoMail));
        if (c.dataReply != nullptr) run.peer.on(0, "DATA#1", SmtpAction::reply(c.dataReply));
        run.add("m1@x.org");
        run.add("m2@x.org");
        EXPECT_EQ(0, run.send(100));
        ASSERT_EQ(2, run.peer.connections());
        EXPECT_EQ(kGreeting + run.ehlo() + head + c.rest, run.peer.transcript(0));
        EXPECT_EQ(earlyLines({{"m1@x.org"}}), run.peer.early(0));
        EXPECT_EQ(kGreeting + run.ehlo() + mail("m1@x.org") + mail("m2@x.org") + kQuit,
                  run.peer.transcript(1));
        EXPECT_EQ(run.states(), std::vector<int>(2, MAIL_DELIVERY_ACCEPTED));
        EXPECT_EQ(1, texts(run, "m1@x.org"));
        EXPECT_EQ(1, run.arrivals("m1@x.org"));
    }
}

// With the connection cache, a pipelining server gets the next message's envelope right after
// the end of the data, before it answered that: one round trip a message.
class SmtpPipelinedMessages : public SmtpSession
{
};

TEST_F(SmtpPipelinedMessages, TheNextEnvelopeFollowsTheEndOfData)
{
    SessionRun run(true);
    run.peer.setReplyDelay(20);
    for (const char *to : {"ann@x.org", "bob@x.org, cy@x.org", "dee@x.org"})
        run.add(to);
    EXPECT_EQ(0, run.send(100, SMTP_MAX_TRIES, true));
    ASSERT_EQ(1, run.peer.connections());
    EXPECT_EQ(kGreeting + run.ehlo() + mail("ann@x.org") + envelope({"bob@x.org", "cy@x.org"}) +
                  data("bob@x.org, cy@x.org") + mail("dee@x.org") + kQuit,
              run.peer.transcript(0));
    const std::string next = "MAIL FROM:<alerts@x.org>\r\n";
    EXPECT_EQ(earlyLines({{"ann@x.org"}}) + next + earlyLines({{"bob@x.org", "cy@x.org"}}) + next +
                  earlyLines({{"dee@x.org"}}),
              run.peer.early(0));
    EXPECT_EQ(run.states(), std::vector<int>(3, MAIL_DELIVERY_ACCEPTED));
}

// The reply to the first message's end of data settles it alone, whatever it is; the second
// message, whose envelope already went out behind it, arrives once: on the same session after
// an answer, on a new connection after none or when the server closes, at no cost of a try.
TEST_F(SmtpPipelinedMessages, TheFirstMessagesReplySettlesItAndTheNextArrivesOnce)
{
    const std::string first = kGreeting + "C: EHLO client.test\r\nS: 250-peer.test\r\n"
                                          "S: 250 PIPELINING\r\n" +
                              envelope({"ann@x.org"});
    struct Case {
        SmtpAction end;
        int connections;
        int state;
        const char *why;
        const char *closeAt = nullptr; // where the server ends the connection after its reply
    } cases[] = {
        {SmtpAction::reply("451 4.3.0 try later\r\n"), 1, MAIL_DELIVERY_DEFERRED,
         "Reply to the message data: 451 4.3.0 try later"},
        {SmtpAction::reply("554 5.7.1 rejected\r\n"), 1, MAIL_DELIVERY_FAILED,
         "Reply to the message data: 554 5.7.1 rejected"},
        {SmtpAction::reply("421 4.3.2 closing\r\n"), 2, MAIL_DELIVERY_DEFERRED,
         "Reply to the message data: 421 4.3.2 closing", "MAIL#2"},
        {SmtpAction::reply("300 what\r\n"), 2, MAIL_DELIVERY_UNCERTAIN,
         "Reply to the message data: 300 what"},
        {SmtpAction::close(), 2, MAIL_DELIVERY_UNCERTAIN,
         "no reply after the message was sent (the connection closed after 0 s)"},
        // later than the wait for it: the client gives up first
        {SmtpAction::late("250 OK queued\r\n", 1500), 2, MAIL_DELIVERY_UNCERTAIN,
         "no reply after the message was sent (waited 0 s)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        SessionRun run(true);
        run.peer.setReplyDelay(20);
        run.peer.on(0, "END#1", c.end);
        if (c.closeAt != nullptr) run.peer.on(0, c.closeAt, SmtpAction::close());
        run.add("ann@x.org");
        run.add("bob@x.org");
        EXPECT_EQ(0, run.send(100, 0, true, 300));
        ASSERT_EQ(c.connections, run.peer.connections());
        EXPECT_EQ(run.states(), (std::vector<int>{c.state, MAIL_DELIVERY_ACCEPTED}));
        EXPECT_EQ(c.why, run.why(0));
        EXPECT_EQ(1, run.arrivals("ann@x.org"));
        EXPECT_EQ(1, run.arrivals("bob@x.org"));
        EXPECT_EQ(1, texts(run, "bob@x.org"));
        if (c.connections == 2)
            EXPECT_EQ(kGreeting + run.ehlo() + mail("bob@x.org") + kQuit, run.peer.transcript(1));
        else // the second envelope had gone out before the first message's reply
            EXPECT_NE(std::string::npos, run.peer.early(0).find("MAIL FROM"));
        EXPECT_EQ(0, run.peer.transcript(0).find(first));
    }
}

INSTANTIATE_TEST_SUITE_P(Pipelining, SmtpSession, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "Pipelined" : "OneCommandAtATime";
                         });
