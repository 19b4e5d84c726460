/* mailsink_test.cpp - the SMTP sink seen from a client: the stored file and its envelope,
 * un-dot-stuffing, command order, refused recipients, injected faults, STARTTLS with AUTH,
 * many sessions at once, limits, and stopping on a signal. */
#include "tool_process.h"

#include <chrono>
#include <csignal>
#include <gtest/gtest.h>

#ifdef MAILSINK_PATH

namespace
{

// Each test gets its own temporary directory and one running sink process. start must run before
// any connection, and stored reads what the sink wrote to the mail directory.
class MailSink : public ::testing::Test
{
  protected:
    TempDir dir;
    ToolProcess sink;

    std::string store() const { return dir.file("mail"); }

    void start(std::vector<std::string> args = {})
    {
        // Every run gets the mail directory and a transcript file ahead of the test's own options,
        // so tests can read both afterwards.
        args.insert(args.begin(), {"--dir", store(), "--log", dir.file("transcript")});
        std::string why;
        ASSERT_TRUE(startTool(MAILSINK_PATH, args, dir, &sink, &why)) << why;
    }

    // Connects and reads the greeting; its code.
    int open(LineClient *client)
    {
        // A failed connection gives 0. Otherwise atoi reads the numeric code at the start of the
        // greeting.
        if (!client->connectTo(sink.port)) return 0;
        return atoi(client->reply().c_str());
    }

    std::vector<std::string> stored() const { return listFiles(store()); }
};

TEST_F(MailSink, StoresMessageWithEnvelopeAndUndoesDotStuffing)
{
    start();
    LineClient client;
    ASSERT_EQ(open(&client), 220);
    EXPECT_EQ(client.command("HELO client.example"), 250);
    EXPECT_EQ(client.command("MAIL FROM:<alerts@example.org>"), 250);
    EXPECT_EQ(client.command("RCPT TO:<ann@example.org>"), 250);
    EXPECT_EQ(client.command("RCPT TO:<bob@example.org>"), 250);
    EXPECT_EQ(client.command("DATA"), 354);
    // Stuffed lines at the start, in the middle and a lone stuffed dot; a dot inside a line
    // and a line ending in a dot stay as they are.
    ASSERT_TRUE(client.send("Subject: test\r\n\r\n..first\r\nmid.dle\r\n..\r\nend.\r\n"
                            "...two\r\n.\r\n"));
    // The reply to the final dot line both accepts the message and names the stored file.
    std::string reply = client.reply();
    EXPECT_EQ(reply.substr(0, 4), "250 ") << reply;
    EXPECT_EQ(client.command("QUIT"), 221);

    std::vector<std::string> files = stored();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(reply.find(files[0]), std::string::npos) << "the reply names the stored file";
    // The stored file starts with the envelope: the sender, one X-Envelope-To per accepted
    // recipient in order, and the HELO name. Then comes the data, with one leading dot taken from
    // each stuffed line and the final dot line removed.
    EXPECT_EQ(readFile(store() + "/" + files[0]),
              "X-Envelope-From: <alerts@example.org>\r\n"
              "X-Envelope-To: <ann@example.org>\r\n"
              "X-Envelope-To: <bob@example.org>\r\n"
              "X-Envelope-Helo: client.example\r\n"
              "Subject: test\r\n\r\n.first\r\nmid.dle\r\n.\r\nend.\r\n..two\r\n");
}

TEST_F(MailSink, EnforcesCommandOrderAndSyntax)
{
    start();
    struct Case {
        const char *line;
        int code;
    };
    // One session walked through in order: each line's reply depends on what came before.
    const Case cases[] = {
        {"MAIL FROM:<a@x.org>", 503}, // before HELO
        {"EHLO", 501},                // no name
        {"EHLO client", 250},
        {"RCPT TO:<b@x.org>", 503}, // before MAIL
        {"DATA", 503},              // before MAIL
        {"MAIL FROM:a@x.org", 501}, // no angle brackets
        {"MAIL FROM:<a@x.org>", 250},
        {"MAIL FROM:<a@x.org>", 503}, // nested
        {"DATA", 554},                // no recipient yet
        {"RCPT TO:<>", 501},
        {"RCPT TO:<b@x.org>", 250},
        {"RSET", 250},
        {"RCPT TO:<b@x.org>", 503}, // RSET ended the transaction
        {"NOOP", 250},
        {"VRFY b@x.org", 252},
        {"AUTH PLAIN", 502}, // no credentials configured
        {"STARTTLS", 502},   // no certificate configured
        {"FROB", 500},
        {"mail from:<c@x.org>", 250}, // verbs in any letter case
        {"QUIT", 221},
    };
    LineClient client;
    ASSERT_EQ(open(&client), 220);
    for (const Case &c : cases)
        EXPECT_EQ(client.command(c.line), c.code) << c.line;
    // QUIT closes the session from the sink's side. No message is stored because the transaction
    // never reached an accepted DATA.
    EXPECT_TRUE(client.closedByPeer());
    EXPECT_TRUE(stored().empty());
}

TEST_F(MailSink, RefusedRecipientIsLeftOutOfTheEnvelope)
{
    // The refused address is given in mixed case and still matches the lower-case recipient. That
    // recipient gets 550 and appears nowhere in the stored file.
    start({"--refuse", "Bad@Example.org"});
    LineClient client;
    ASSERT_EQ(open(&client), 220);
    EXPECT_EQ(client.command("EHLO c"), 250);
    EXPECT_EQ(client.command("MAIL FROM:<a@x.org>"), 250);
    EXPECT_EQ(client.command("RCPT TO:<bad@example.org>"), 550);
    EXPECT_EQ(client.command("RCPT TO:<good@example.org>"), 250);
    EXPECT_EQ(client.command("DATA"), 354);
    // The "." line ends the data, so this one command gets the reply to the whole message.
    EXPECT_EQ(client.command("Subject: s\r\n\r\nbody\r\n."), 250);
    std::vector<std::string> files = stored();
    ASSERT_EQ(files.size(), 1u);
    std::string text = readFile(store() + "/" + files[0]);
    EXPECT_NE(text.find("X-Envelope-To: <good@example.org>\r\n"), std::string::npos);
    EXPECT_EQ(text.find("bad@example.org"), std::string::npos);
}

TEST_F(MailSink, InjectedFailuresFireAtTheirStepAndCountDown)
{
    // Each fault is step=code:count. A count of 1 fires once for the whole sink process, not once
    // per session, so only the first HELO fails and the second session gets 250.
    start({"--fail", "rcpt=451:1", "--fail", "message=554:1", "--fail", "helo=421:1"});
    LineClient first;
    ASSERT_EQ(open(&first), 220);
    EXPECT_EQ(first.command("HELO c"), 421);
    EXPECT_TRUE(first.closedByPeer()) << "421 closes the connection";

    LineClient client;
    ASSERT_EQ(open(&client), 220);
    EXPECT_EQ(client.command("HELO c"), 250);
    EXPECT_EQ(client.command("MAIL FROM:<a@x.org>"), 250);
    // The first attempt uses up the RCPT fault, so a retry of the same address is accepted.
    EXPECT_EQ(client.command("RCPT TO:<b@x.org>"), 451);
    EXPECT_EQ(client.command("RCPT TO:<b@x.org>"), 250);
    EXPECT_EQ(client.command("DATA"), 354);
    EXPECT_EQ(client.command("Subject: one\r\n\r\nx\r\n."), 554);
    EXPECT_TRUE(stored().empty()) << "a failed message is not stored";
    // After the refused message the session can start a new transaction. This message is stored
    // because the message fault has already fired.
    EXPECT_EQ(client.command("MAIL FROM:<a@x.org>"), 250);
    EXPECT_EQ(client.command("RCPT TO:<b@x.org>"), 250);
    EXPECT_EQ(client.command("DATA"), 354);
    EXPECT_EQ(client.command("Subject: two\r\n\r\nx\r\n."), 250);
    EXPECT_EQ(stored().size(), 1u);
}

TEST_F(MailSink, FailedGreetingAndDroppedConnection)
{
    // The first connection's greeting carries the injected 554. --drop data closes the connection
    // when DATA arrives instead of replying.
    start({"--fail", "connect=554:1", "--drop", "data"});
    LineClient refused;
    EXPECT_EQ(open(&refused), 554);

    LineClient client;
    ASSERT_EQ(open(&client), 220);
    EXPECT_EQ(client.command("HELO c"), 250);
    EXPECT_EQ(client.command("MAIL FROM:<a@x.org>"), 250);
    EXPECT_EQ(client.command("RCPT TO:<b@x.org>"), 250);
    EXPECT_EQ(client.command("DATA"), 0) << "no reply, the connection is closed";
    EXPECT_TRUE(client.closedByPeer());
}

TEST_F(MailSink, StallHoldsTheReplyBack)
{
    // The stall holds the MAIL reply back once. The short 300 timeout shows nothing arrives early,
    // and the long one collects the held reply.
    start({"--stall", "mail=2:1"});
    LineClient client;
    ASSERT_EQ(open(&client), 220);
    EXPECT_EQ(client.command("HELO c"), 250);
    ASSERT_TRUE(client.send("MAIL FROM:<a@x.org>\r\nNOOP\r\n"));
    client.setTimeout(300);
    EXPECT_EQ(client.reply(), "") << "nothing may arrive while the reply is held";
    client.setTimeout(10000);
    EXPECT_EQ(atoi(client.reply().c_str()), 250);
    // Pipelined replies keep command order, so the held MAIL reply comes before NOOP's.
    EXPECT_EQ(atoi(client.reply().c_str()), 250) << "the pipelined NOOP is answered after";
}

// A reply delay stands for a link a few milliseconds long: every reply waits, but pipelined
// commands are answered together after one delay, not one delay after another.
TEST_F(MailSink, ReplyDelayHoldsRepliesLikeALongerLink)
{
    // Nothing arrives within the 400 timeout after sending. The 2500 millisecond bound on all
    // three replies shows they share one delay rather than waiting one after another.
    start({"--reply-delay", "1000"});
    LineClient client;
    ASSERT_TRUE(client.connectTo(sink.port));
    client.setTimeout(10000);
    EXPECT_EQ(atoi(client.reply().c_str()), 220);
    EXPECT_EQ(client.command("HELO c"), 250);
    auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.send("MAIL FROM:<a@x.org>\r\nRCPT TO:<b@x.org>\r\nNOOP\r\n"));
    client.setTimeout(400);
    EXPECT_EQ(client.reply(), "") << "nothing may arrive before the delay";
    client.setTimeout(10000);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(atoi(client.reply().c_str()), 250);
    auto waited = std::chrono::steady_clock::now() - sent;
    EXPECT_LT(waited, std::chrono::milliseconds(2500)) << "three pipelined replies, one delay";
}

class MailSinkTls : public MailSink
{
  protected:
    // Every TLS test needs a fresh certificate and key in its own directory before start passes
    // them to the sink.
    void SetUp() override
    {
        ASSERT_TRUE(makeCertificate(dir.file("cert.pem"), dir.file("key.pem")));
    }
    // Enables TLS with the generated certificate and sets up one login, user alerts with its
    // password.
    std::vector<std::string> tlsArgs() const
    {
        return {"--tls-cert", dir.file("cert.pem"), "--tls-key", dir.file("key.pem"),
                "--auth",     "alerts:pa55word"};
    }
};

TEST_F(MailSinkTls, AuthIsOfferedOnlyAfterStartTls)
{
    std::vector<std::string> args = tlsArgs();
    // --require-auth makes MAIL wait for a successful AUTH. Before STARTTLS, the features list
    // STARTTLS but no AUTH, and AUTH itself is refused with 538.
    args.push_back("--require-auth");
    start(args);
    LineClient client;
    ASSERT_EQ(open(&client), 220);
    ASSERT_TRUE(client.send("EHLO c\r\n"));
    std::string features = client.reply();
    EXPECT_NE(features.find("STARTTLS"), std::string::npos) << features;
    EXPECT_EQ(features.find("AUTH"), std::string::npos) << features;
    EXPECT_EQ(client.command("AUTH PLAIN AGCrFSJ3ccUjGCS0a80wFY=="), 538);
    EXPECT_EQ(client.command("MAIL FROM:<a@x.org>"), 530);
    EXPECT_EQ(client.command("STARTTLS"), 220);
    // After the handshake the session starts over: MAIL is refused until a new EHLO. The new
    // feature list offers AUTH and no longer STARTTLS.
    ASSERT_TRUE(client.startTls());
    EXPECT_EQ(client.command("MAIL FROM:<a@x.org>"), 503) << "EHLO again after STARTTLS";
    ASSERT_TRUE(client.send("EHLO c\r\n"));
    features = client.reply();
    EXPECT_NE(features.find("250 AUTH PLAIN LOGIN"), std::string::npos) << features;
    EXPECT_EQ(features.find("STARTTLS"), std::string::npos) << features;
    EXPECT_EQ(client.command("MAIL FROM:<a@x.org>"), 530) << "not authenticated yet";
    // "alerts" / "wrong", then "alerts" / "pa55word" in PLAIN's NUL-separated form.
    EXPECT_EQ(client.command("AUTH PLAIN AGWsNNL8hxJ2ua7uNp=="), 535);
    // AUTH PLAIN without an initial response gets a 334 prompt, and the next line carries the
    // credentials.
    EXPECT_EQ(client.command("AUTH PLAIN"), 334);
    EXPECT_EQ(client.command("AGCrFSJ3ccUjGCS0a80wFY=="), 235);
    EXPECT_EQ(client.command("MAIL FROM:<a@x.org>"), 250);
    EXPECT_EQ(client.command("RCPT TO:<b@x.org>"), 250);
    EXPECT_EQ(client.command("DATA"), 354);
    EXPECT_EQ(client.command("Subject: s\r\n\r\nsecret body\r\n."), 250);
    EXPECT_EQ(client.command("QUIT"), 221);

    std::vector<std::string> files = stored();
    ASSERT_EQ(files.size(), 1u);
    std::string text = readFile(store() + "/" + files[0]);
    // The envelope records the authenticated user and that TLS was used. The transcript logs the
    // AUTH command but none of the passwords or encoded credentials, right or wrong.
    EXPECT_NE(text.find("X-Envelope-Auth: alerts\r\n"), std::string::npos);
    EXPECT_NE(text.find("X-Envelope-Tls: yes\r\n"), std::string::npos);
    std::string transcript = readFile(dir.file("transcript"));
    EXPECT_NE(transcript.find("AUTH PLAIN"), std::string::npos);
    for (const char *secret : {"pa55word", "AGCrFSJ3ccUjGCS0a80wFY==", "AGWsNNL8hxJ2ua7uNp=="})
        EXPECT_EQ(transcript.find(secret), std::string::npos) << secret;
}

TEST_F(MailSinkTls, AuthLoginAndCancel)
{
    start(tlsArgs());
    LineClient client;
    ASSERT_EQ(open(&client), 220);
    EXPECT_EQ(client.command("EHLO c"), 250);
    EXPECT_EQ(client.command("STARTTLS"), 220);
    ASSERT_TRUE(client.startTls());
    EXPECT_EQ(client.command("EHLO c"), 250);
    // A "*" line cancels a started exchange with 501, and an unknown mechanism gets 504. Text that
    // is not base64 also ends the exchange with 501.
    EXPECT_EQ(client.command("AUTH LOGIN"), 334);
    EXPECT_EQ(client.command("*"), 501);
    EXPECT_EQ(client.command("AUTH CRAM-MD5"), 504);
    EXPECT_EQ(client.command("AUTH LOGIN YWxlcnRz"), 334); // user "alerts" given at once
    EXPECT_EQ(client.command("not base64!"), 501);
    EXPECT_EQ(client.command("AUTH LOGIN"), 334);
    // The two-step LOGIN prompts once for the user and once for the password. After 235, a further
    // AUTH is refused with 503.
    EXPECT_EQ(client.command("YWxlcnRz"), 334);
    EXPECT_EQ(client.command("cGE1NXdvcmQ="), 235);
    EXPECT_EQ(client.command("AUTH LOGIN"), 503) << "already authenticated";
}

TEST_F(MailSinkTls, ImplicitTlsGreetsAfterTheHandshake)
{
    std::vector<std::string> args = tlsArgs();
    args.push_back("--implicit-tls");
    start(args);
    LineClient client;
    ASSERT_TRUE(client.connectTo(sink.port));
    // With implicit TLS the handshake comes before the greeting and AUTH is offered at once.
    // STARTTLS is neither listed nor accepted.
    ASSERT_TRUE(client.startTls()) << "the handshake comes before any greeting";
    EXPECT_EQ(atoi(client.reply().c_str()), 220);
    ASSERT_TRUE(client.send("EHLO c\r\n"));
    std::string features = client.reply();
    EXPECT_NE(features.find("AUTH PLAIN LOGIN"), std::string::npos) << features;
    EXPECT_EQ(features.find("STARTTLS"), std::string::npos) << features;
    EXPECT_EQ(client.command("STARTTLS"), 503);
    EXPECT_EQ(client.command("AUTH PLAIN AGCrFSJ3ccUjGCS0a80wFY=="), 235);
    EXPECT_EQ(client.command("MAIL FROM:<a@x.org>"), 250);
    EXPECT_EQ(client.command("RCPT TO:<b@x.org>"), 250);
    EXPECT_EQ(client.command("DATA"), 354);
    EXPECT_EQ(client.command("Subject: s\r\n\r\nx\r\n."), 250);
    std::vector<std::string> files = stored();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(readFile(store() + "/" + files[0]).find("X-Envelope-Tls: yes\r\n"),
              std::string::npos);

    LineClient plain;
    // A client that sends plain text to the implicit-TLS port is disconnected.
    ASSERT_TRUE(plain.connectTo(sink.port));
    ASSERT_TRUE(plain.send("EHLO c\r\n"));
    EXPECT_TRUE(plain.closedByPeer()) << "plain text is a failed handshake";
}

TEST_F(MailSink, ServesManySessionsAtOnce)
{
    start();
    constexpr int kClients = 40;
    std::vector<LineClient> clients(kClients);
    for (LineClient &client : clients)
        ASSERT_EQ(open(&client), 220);
    // Every step goes to all clients before the next, so all sessions are open together.
    const char *steps[] = {"HELO c", "MAIL FROM:<a@x.org>", nullptr, "DATA"};
    // A null step stands for the RCPT line, which differs per client so each stored message can be
    // traced to its session. Only the DATA step, found by comparing with steps[3], expects 354.
    for (const char *step : steps) {
        for (int i = 0; i < kClients; ++i) {
            std::string line = step ? step : "RCPT TO:<user" + std::to_string(i) + "@x.org>";
            ASSERT_TRUE(clients[i].send(line + "\r\n"));
        }
        for (LineClient &client : clients)
            EXPECT_EQ(atoi(client.reply().c_str()), step == steps[3] ? 354 : 250);
    }
    for (int i = 0; i < kClients; ++i)
        ASSERT_TRUE(clients[i].send("Subject: " + std::to_string(i) + "\r\n\r\nx\r\n.\r\n"));
    for (LineClient &client : clients)
        EXPECT_EQ(atoi(client.reply().c_str()), 250);
    std::vector<std::string> files = stored();
    ASSERT_EQ(files.size(), static_cast<size_t>(kClients));
    int matched = 0;
    for (const std::string &name : files) {
        std::string text = readFile(store() + "/" + name);
        size_t at = text.find("Subject: ");
        // at + 9 skips the nine characters of "Subject: ", and the number runs up to the carriage
        // return. The message must name the recipient of the session with that number.
        std::string number = text.substr(at + 9, text.find('\r', at) - at - 9);
        matched += text.find("<user" + number + "@x.org>") != std::string::npos;
    }
    EXPECT_EQ(matched, kClients) << "each message carries its own session's recipient";
}

TEST_F(MailSink, LimitsEndOverlongInput)
{
    // --max-message 1000 caps the message size. The 5000-byte body is refused with 552 and not
    // stored, but the session continues.
    start({"--max-message", "1000"});
    LineClient client;
    ASSERT_EQ(open(&client), 220);
    EXPECT_EQ(client.command("HELO c"), 250);
    EXPECT_EQ(client.command("MAIL FROM:<a@x.org>"), 250);
    EXPECT_EQ(client.command("RCPT TO:<b@x.org>"), 250);
    EXPECT_EQ(client.command("DATA"), 354);
    std::string big(5000, 'x');
    EXPECT_EQ(client.command(big + "\r\n."), 552);
    EXPECT_TRUE(stored().empty());
    EXPECT_EQ(client.command("NOOP"), 250) << "the session goes on";
    // A 10000-byte command line gets 500 and ends the session.
    EXPECT_EQ(client.command(std::string(10000, 'N')), 500);
    EXPECT_TRUE(client.closedByPeer()) << "an over-long command line ends the session";
}

TEST_F(MailSink, StopsCleanlyOnSignal)
{
    start();
    LineClient client;
    ASSERT_EQ(open(&client), 220);
    // On SIGTERM the sink exits with status 0 and closes the open client connection.
    EXPECT_EQ(stopTool(&sink, SIGTERM), 0);
    EXPECT_TRUE(client.closedByPeer());
}

TEST(MailSinkOptions, UsageErrorsExitWithTwo)
{
    // Each case holds a bad argument set: no --dir, a fault without a code or with code 200, an
    // unknown step, a negative stall, a non-integer delay, a certificate without a key, implicit
    // TLS without a certificate, a login without a password, port 70000, a stray argument, or a
    // zero or empty value.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--dir", "/tmp/x", "--fail", "rcpt"},
        {"--dir", "/tmp/x", "--fail", "rcpt=200"},
        {"--dir", "/tmp/x", "--fail", "banner=550"},
        {"--dir", "/tmp/x", "--stall", "data=-1"},
        {"--dir", "/tmp/x", "--reply-delay", "2.5"},
        {"--dir", "/tmp/x", "--drop", "data:0"},
        {"--dir", "/tmp/x", "--tls-cert", "c.pem"},
        {"--dir", "/tmp/x", "--implicit-tls"},
        {"--dir", "/tmp/x", "--auth", "nopassword"},
        {"--dir", "/tmp/x", "--port", "70000"},
        {"--dir", "/tmp/x", "extra"},
        {"--dir", "/tmp/x", "--defer", ":2"},
        {"--dir", "/tmp/x", "--defer", "a@x.org:0"},
        {"--dir", "/tmp/x", "--max-recipients", "0"},
    };
    for (const auto &args : cases) {
        std::string out;
        EXPECT_EQ(runTool(MAILSINK_PATH, args, &out), 2) << out;
    }
    std::string help;
    // --help exits 0, and its text describes the envelope headers.
    EXPECT_EQ(runTool(MAILSINK_PATH, {"--help"}, &help), 0);
    EXPECT_NE(help.find("X-Envelope-From"), std::string::npos);
}

} // namespace

#endif
