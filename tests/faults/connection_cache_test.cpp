// Sessions kept between batches against mailsink: a second batch (any thread) rides the first
// one's session, with RSET where the envelope was left open; sessions the server ended while
// parked cost no try and send nothing twice; another relay identity never shares; many threads
// together stay within the maximum; without the cache every batch has sessions of its own.
#include "module_fixture.h"
#include "tool_process.h"

#include "mail/mail.h"
#include "mail/smtp.h"
#include "mail/smtp_engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace
{

struct Line {
    std::string session;
    std::string text; // "C: MAIL FROM:<...>", "S: 250 ...", "-- connected"
};

std::vector<Line> transcript(const std::string &path)
{
    std::vector<Line> lines;
    std::istringstream in(readFile(path));
    std::string line;
    while (std::getline(in, line)) {
        size_t blank = line.find(' ');
        if (blank != std::string::npos)
            lines.push_back({line.substr(0, blank), line.substr(blank + 1)});
    }
    return lines;
}

std::set<std::string> sessionsOf(const std::vector<Line> &lines)
{
    std::set<std::string> ids;
    for (const Line &l : lines)
        ids.insert(l.session);
    return ids;
}

// The client's commands of one session, their words only ("MAIL", "RCPT", "DATA", "RSET").
std::string commandsOf(const std::vector<Line> &lines, const std::string &session)
{
    std::string words;
    for (const Line &l : lines) {
        if (l.session != session || l.text.compare(0, 3, "C: ") != 0) continue;
        std::string word = l.text.substr(3, l.text.find_first_of(" :", 3) - 3);
        if (word == "EHLO" || word == "MAIL" || word == "RCPT" || word == "DATA" ||
            word == "RSET" || word == "QUIT")
            words += (words.empty() ? "" : " ") + word;
    }
    return words;
}

// The transcript holds count sessions that each carried one mail and ended with QUIT.
void expectOneMailSessions(const std::string &log, size_t count)
{
    std::vector<Line> lines = transcript(log);
    std::set<std::string> ids = sessionsOf(lines);
    EXPECT_EQ(ids.size(), count);
    for (const std::string &id : ids)
        EXPECT_EQ(commandsOf(lines, id), "EHLO MAIL RCPT DATA QUIT");
}

struct Identity {
    int port;
    const char *user;                  // null: no credentials
    int security = MAIL_SECURITY_NONE; // with credentials
};

// One batch of count mails (to prefix0@example.org, ...) through the engine with the cache;
// each message's delivery status.
std::vector<int> sendBatch(const Identity &relay, const std::string &prefix, int count, int maximum,
                           int retries = 0, bool cache = true)
{
    MailBatch *batch = nullptr;
    EXPECT_EQ(mailBatchCreate(&batch, 4), MAIL_OK);
    for (int i = 0; i < count; i++) {
        MailMessage *m = nullptr;
        std::string to = prefix + std::to_string(i) + "@example.org";
        EXPECT_EQ(mailCreate(&m, 1, "alerts@example.org", to.c_str(), nullptr, "127.0.0.1",
                             relay.port, "client.test"),
                  MAIL_OK);
        char subject[] = "Cached";
        EXPECT_EQ(mailSetSubject(m, subject), MAIL_OK);
        EXPECT_EQ(mailSetBody(m, "Body"), MAIL_OK);
        if (relay.user != nullptr) {
            EXPECT_EQ(mailSetCredentials(m, relay.user, "secret"), MAIL_OK);
            EXPECT_EQ(mailSetSecurity(m, relay.security, 0, nullptr), MAIL_OK);
        }
        EXPECT_EQ(mailBatchAdd(batch, m), MAIL_OK);
    }
    MailSendLimits limits = {5, 5, retries, 100, 0, 0, nullptr, nullptr, cache ? 1 : 0, maximum};
    EXPECT_EQ(mailBatchSendLimited(batch, 32, &limits), 0);
    std::vector<int> states;
    for (int i = 0; i < count; i++) {
        int state = -1;
        EXPECT_EQ(mailBatchGetDeliveryStatus(batch, i, &state, nullptr), MAIL_OK);
        states.push_back(state);
    }
    mailBatchFree(&batch);
    return states;
}

const std::vector<int> kAccepted1 = {MAIL_DELIVERY_ACCEPTED};

class ConnectionCache : public ::testing::Test
{
  protected:
    void TearDown() override
    {
        mailConnectionCacheClose();
        smtpCacheSetIdleMs(-1);
    }
    void start(ToolProcess *sink, std::vector<std::string> args, const std::string &name = "sink")
    {
        args.insert(args.end(), {"--dir", tools.file(name), "--log", tools.file(name + ".log")});
        std::string why;
        ASSERT_TRUE(startTool(MAILSINK_PATH, args, tools, sink, &why)) << why;
    }
    TempDir tools;
};

TEST_F(ConnectionCache, BatchesShareOneSessionWithRsetAfterAnOpenEnvelope)
{
    ToolProcess sink;
    start(&sink, {"--refuse", "refused0@example.org"});
    Identity relay{sink.port, nullptr};
    EXPECT_EQ(sendBatch(relay, "first", 1, 32), kAccepted1);
    EXPECT_EQ(smtpCacheParked(), 1);
    // A refusal leaves the envelope open on the parked session ...
    EXPECT_EQ(sendBatch(relay, "refused", 1, 32), std::vector<int>{MAIL_DELIVERY_FAILED});
    // ... so the next batch resets it before its own.
    std::vector<int> from_thread;
    std::thread other([&] { from_thread = sendBatch(relay, "third", 1, 32); });
    other.join();
    EXPECT_EQ(from_thread, kAccepted1);
    mailConnectionCacheClose();
    EXPECT_EQ(smtpCacheParked(), 0);
    EXPECT_EQ(stopTool(&sink, SIGTERM), 0);

    std::vector<Line> lines = transcript(tools.file("sink.log"));
    ASSERT_EQ(sessionsOf(lines).size(), 1u);
    EXPECT_EQ(commandsOf(lines, lines[0].session),
              "EHLO MAIL RCPT DATA MAIL RCPT DATA RSET MAIL RCPT DATA QUIT");
    EXPECT_EQ(sinkStoredFor(tools.file("sink"), "first0@example.org"), 1);
    EXPECT_EQ(sinkStoredFor(tools.file("sink"), "third0@example.org"), 1);
}

TEST_F(ConnectionCache, WithoutTheCacheEachBatchHasItsOwnSession)
{
    ToolProcess sink;
    start(&sink, {});
    Identity relay{sink.port, nullptr};
    EXPECT_EQ(sendBatch(relay, "a", 1, 32, 0, false), kAccepted1);
    EXPECT_EQ(smtpCacheParked(), 0);
    EXPECT_EQ(sendBatch(relay, "b", 1, 32, 0, false), kAccepted1);
    EXPECT_EQ(stopTool(&sink, SIGTERM), 0);
    expectOneMailSessions(tools.file("sink.log"), 2);
}

// The first command on a parked session finds it closed (at RSET, or at MAIL FROM after the
// server's idle limit): the mail goes on a new connection although no retry is allowed, and
// arrives once.
TEST_F(ConnectionCache, ASessionEndedWhileParkedCostsNoTryAndNoDuplicate)
{
    struct Case {
        const char *name;
        std::vector<std::string> sink;
        bool openEnvelope;
    };
    const Case cases[] = {
        {"dropped at RSET", {"--drop", "rset:1", "--refuse", "refused0@example.org"}, true},
        {"idle limit", {"--idle-timeout", "0.2"}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ToolProcess sink;
        start(&sink, c.sink, c.openEnvelope ? "drop" : "idle");
        Identity relay{sink.port, nullptr};
        if (c.openEnvelope)
            EXPECT_EQ(sendBatch(relay, "refused", 1, 32), std::vector<int>{MAIL_DELIVERY_FAILED});
        else
            EXPECT_EQ(sendBatch(relay, "early", 1, 32), kAccepted1);
        EXPECT_EQ(smtpCacheParked(), 1);
        std::string log = tools.file(c.openEnvelope ? "drop.log" : "idle.log");
        for (int i = 0;
             i < 100 && !c.openEnvelope && readFile(log).find("421") == std::string::npos; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(sendBatch(relay, "late", 1, 32), kAccepted1);
        mailConnectionCacheClose();
        EXPECT_EQ(stopTool(&sink, SIGTERM), 0);
        EXPECT_EQ(sinkStoredFor(tools.file(c.openEnvelope ? "drop" : "idle"), "late0@example.org"),
                  1);
        EXPECT_EQ(sessionsOf(transcript(log)).size(), 2u);
    }
}

// A session parked for as long as the idle limit is ended with QUIT when the next batch looks,
// and that batch opens its own.
TEST_F(ConnectionCache, ASessionPastTheIdleLimitEndsWithQuit)
{
    ToolProcess sink;
    start(&sink, {});
    Identity relay{sink.port, nullptr};
    EXPECT_EQ(sendBatch(relay, "early", 1, 32), kAccepted1);
    smtpCacheSetIdleMs(0);
    EXPECT_EQ(sendBatch(relay, "late", 1, 32), kAccepted1);
    EXPECT_EQ(smtpCacheParked(), 1);
    mailConnectionCacheClose();
    EXPECT_EQ(stopTool(&sink, SIGTERM), 0);
    expectOneMailSessions(tools.file("sink.log"), 2);
}

// Another port or other credentials are another relay: a parked session never carries their
// mail, and each identity's own session is still kept.
TEST_F(ConnectionCache, OtherIdentitiesNeverShareASession)
{
    ToolProcess sink, other;
    start(&sink, {"--auth", "alice:secret"});
    start(&other, {}, "other");
    const Identity order[] = {{sink.port, nullptr}, {sink.port, "alice"}, {other.port, nullptr},
                              {sink.port, "alice"}, {sink.port, nullptr}, {other.port, nullptr}};
    for (const Identity &relay : order)
        EXPECT_EQ(sendBatch(relay, "m", 1, 32), kAccepted1);
    EXPECT_EQ(smtpCacheParked(), 3);
    mailConnectionCacheClose();
    EXPECT_EQ(stopTool(&sink, SIGTERM), 0);
    EXPECT_EQ(stopTool(&other, SIGTERM), 0);

    std::vector<Line> lines = transcript(tools.file("sink.log"));
    ASSERT_EQ(sessionsOf(lines).size(), 2u);
    int authenticated = 0;
    for (const std::string &id : sessionsOf(lines)) {
        std::string commands = commandsOf(lines, id);
        EXPECT_EQ(commands, "EHLO MAIL RCPT DATA MAIL RCPT DATA QUIT");
        for (const Line &l : lines)
            authenticated += l.session == id && l.text.compare(0, 7, "C: AUTH") == 0;
    }
    EXPECT_EQ(authenticated, 1);
    EXPECT_EQ(sessionsOf(transcript(tools.file("other.log"))).size(), 1u);
}

// A session that went over to TLS and authenticated is kept as it is: the next batch for the
// same identity sends over it, encrypted, without a new handshake or AUTH.
TEST_F(ConnectionCache, AnEncryptedSessionIsKeptEncrypted)
{
    ASSERT_TRUE(makeCertificate(tools.file("cert.pem"), tools.file("key.pem")));
    ToolProcess sink;
    start(&sink, {"--tls-cert", tools.file("cert.pem"), "--tls-key", tools.file("key.pem"),
                  "--auth", "alice:secret", "--require-tls", "--require-auth"});
    Identity relay{sink.port, "alice", MAIL_SECURITY_STARTTLS};
    EXPECT_EQ(sendBatch(relay, "first", 1, 32), kAccepted1);
    std::vector<int> states;
    std::thread other([&] { states = sendBatch(relay, "second", 1, 32); });
    other.join();
    EXPECT_EQ(states, kAccepted1);
    mailConnectionCacheClose();
    EXPECT_EQ(stopTool(&sink, SIGTERM), 0);

    std::vector<Line> lines = transcript(tools.file("sink.log"));
    ASSERT_EQ(sessionsOf(lines).size(), 1u);
    EXPECT_EQ(commandsOf(lines, lines[0].session), "EHLO EHLO MAIL RCPT DATA MAIL RCPT DATA QUIT");
    int handshakes = 0;
    for (const Line &l : lines)
        handshakes += l.text == "-- TLS established";
    EXPECT_EQ(handshakes, 1);
    for (const std::string &name : listFiles(tools.file("sink")))
        EXPECT_NE(readFile(tools.file("sink") + "/" + name).find("X-Envelope-Tls: yes"),
                  std::string::npos);
    EXPECT_EQ(listFiles(tools.file("sink")).size(), 2u);
}

// Six threads send at once through a cache of three connections to a relay that takes at
// most three sessions (a fourth would be refused) and answers slowly: every mail arrives
// once, over no more than three sessions in all.
TEST_F(ConnectionCache, ThreadsTogetherStayWithinTheMaximum)
{
    constexpr int kThreads = 6, kMails = 4, kMaximum = 3;
    ToolProcess sink;
    start(&sink, {"--max-sessions", std::to_string(kMaximum), "--reply-delay", "5"});
    Identity relay{sink.port, nullptr};
    std::vector<std::vector<int>> states(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            states[t] = sendBatch(relay, "t" + std::to_string(t) + "-", kMails, kMaximum);
        });
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_LE(smtpCacheParked(), kMaximum);
    mailConnectionCacheClose();
    EXPECT_EQ(stopTool(&sink, SIGTERM), 0);
    for (int t = 0; t < kThreads; t++) {
        EXPECT_EQ(states[t], std::vector<int>(kMails, MAIL_DELIVERY_ACCEPTED)) << t;
        for (int i = 0; i < kMails; i++)
            EXPECT_EQ(sinkStoredFor(tools.file("sink"), "t" + std::to_string(t) + "-" +
                                                            std::to_string(i) + "@example.org"),
                      1);
    }
    std::vector<Line> lines = transcript(tools.file("sink.log"));
    EXPECT_LE(sessionsOf(lines).size(), static_cast<size_t>(kMaximum));
    for (const Line &l : lines)
        EXPECT_EQ(l.text.find("S: 421"), std::string::npos) << l.session << " " << l.text;
}

// A batch opened while another is open takes its even share of the maximum, not every free
// connection, and the rest of what it wants once the other closes.
TEST_F(ConnectionCache, ABatchTakesItsShareWhileAnotherIsOpen)
{
    MailBatch *batches[2] = {nullptr, nullptr};
    for (MailBatch *&batch : batches) {
        MailMessage *m = nullptr;
        ASSERT_EQ(mailBatchCreate(&batch, 1), MAIL_OK);
        ASSERT_EQ(mailCreate(&m, 1, "alerts@example.org", "a@example.org", nullptr, "127.0.0.1",
                             2525, "client.test"),
                  MAIL_OK);
        ASSERT_EQ(mailBatchAdd(batch, m), MAIL_OK);
    }
    SmtpLimits limits = smtpLimits(1000, 1000);
    SmtpLease *first = smtpLeaseOpen(batches[0], 1, 4);
    SmtpLease *second = smtpLeaseOpen(batches[1], 4, 4);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // slots from..3 of the second batch that may begin (each then holds its connection)
    auto starts = [&](int from) {
        int started = 0;
        for (int i = from; i < 4; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2)); // the lease asks anew
            if (!smtpLeaseMayStart(second, i)) continue;
            SmtpSlot slot{};
            EXPECT_EQ(smtpLeaseSeat(second, &slot, i, &limits), 0); // nothing parked: connect
            started++;
        }
        return started;
    };
    EXPECT_EQ(starts(0), 2);
    smtpLeaseClose(first);
    EXPECT_EQ(starts(2), 2);
    smtpLeaseClose(second);
    for (MailBatch *&batch : batches)
        mailBatchFree(&batch);
}

// The task's keys reach the engine: the second document's mails ride the sessions the first
// one's left, within the task's maximum.
class CachedTask : public faults::ModuleFixture
{
};

TEST_F(CachedTask, TheNextDocumentRidesTheSessionsOfTheLast)
{
    std::vector<searchtest::Agent> agents;
    for (int i = 0; i < 3; i++)
        agents.push_back(
            {"u" + std::to_string(i), "agent" + std::to_string(i) + "@example.org", "A"});
    searchtest::SearchServer search;
    search.answer(searchtest::successAnswer(agents));
    TempDir tools;
    ToolProcess sink;
    std::string why;
    ASSERT_TRUE(startTool(MAILSINK_PATH,
                          {"--dir", tools.file("mail"), "--log", tools.file("sink.log")}, tools,
                          &sink, &why))
        << why;
    ASSERT_EQ(create(search.port(), sink.port,
                     {{"SMTPSESSIONMESSAGES", "100"},
                      {"SMTPCONNECTIONCACHE", "on"},
                      {"SMTPMAXIMUMCONNECTIONS", "2"}}),
              0);
    process();
    process();
    EXPECT_EQ(alertTask()->mailsAccepted, 6);
    EXPECT_EQ(smtpCacheParked(), 2);
    destroy();
    mailConnectionCacheClose();
    EXPECT_EQ(stopTool(&sink, SIGTERM), 0);
    EXPECT_EQ(listFiles(tools.file("mail")).size(), 6u);
    std::vector<Line> lines = transcript(tools.file("sink.log"));
    EXPECT_EQ(sessionsOf(lines).size(), 2u) << "at most two connections, kept between documents";
}

} // namespace
