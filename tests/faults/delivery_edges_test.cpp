// Mails at their edges, through the module with mailsink or the scripted SMTP peer: TLS
// settings of a task without credentials, mails that cannot be created and why, and
// multi-line replies that must not shift the dialogue.
#include "module_fixture.h"
#include "mail/smtp_engine.h"
#include "tool_process.h"

namespace
{
using peers::SmtpAction;
using searchtest::successAnswer;

class DeliveryEdges : public faults::ModuleFixture
{
};

// Stored messages that came over TLS.
int storedOverTls(const std::string &directory)
{
    int n = 0;
    for (const std::string &name : listFiles(directory))
        n += readFile(directory + "/" + name).find("X-Envelope-Tls") != std::string::npos;
    return n;
}
} // namespace

// A relay speaking TLS from the first byte, without credentials: the task's certificate
// settings decide, as they do with credentials.
TEST_F(DeliveryEdges, TlsSettingsReachMailsWithoutCredentials)
{
    TempDir tools;
    ASSERT_TRUE(makeCertificate(tools.file("cert.pem"), tools.file("key.pem")));
    ToolProcess sink;
    std::string why;
    ASSERT_TRUE(startTool(MAILSINK_PATH,
                          {"--dir", tools.file("mail"), "--implicit-tls", "--tls-cert",
                           tools.file("cert.pem"), "--tls-key", tools.file("key.pem")},
                          tools, &sink, &why))
        << why;
    searchtest::SearchServer search;
    search.answer(successAnswer({{"ann", "ann@example.org", "Ann"}}));
    struct Case {
        std::map<std::string, std::string> keys;
        int stored; // over TLS, all cases so far
    } cases[] = {
        {{{"SMTPSECURITY", "tls"}}, 0}, // checked by default: a self-signed certificate fails
        {{{"SMTPSECURITY", "tls"}, {"SMTPTLSVERIFY", "off"}}, 1},
        {{{"SMTPSECURITY", "tls"},
          {"SMTPSERVER", "localhost"}, // the name the certificate is made out to
          {"SMTPCAFILE", tools.file("cert.pem")}},
         2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stored);
        ASSERT_EQ(create(search.port(), sink.port, c.keys), 0);
        process();
        EXPECT_EQ(storedOverTls(tools.file("mail")), c.stored);
        int refused = countStartingWith("Error, alert mail to ann@example.org not delivered: The "
                                        "server's certificate was not accepted");
        EXPECT_EQ(refused, c.stored == 0 ? 1 : 0) << testing::PrintToString(documentLines());
    }
    EXPECT_EQ(stopTool(&sink, SIGTERM), 0);
}

// Only an address that is refused is called refused; a mail the task's own settings keep
// from being created says which setting, per agent and for a list, at the level of every other
// mail that does not go out.
TEST_F(DeliveryEdges, MailsThatCannotBeCreatedSayWhy)
{
    searchtest::SearchServer search;
    search.answer(successAnswer(
        {{"ann", "ann@example.org", "Ann"}, {"bob", "bob@example.org&#13;&#10;DATA", "Bob"}}));
    peers::SmtpPeer smtp;
    struct Case {
        std::map<std::string, std::string> keys;
        std::vector<std::string> lines;
    } cases[] = {
        {{},
         {"5|Document matched 2 agents.\n", "5|Creating Alert Mail for ann@example.org.\n",
          "5|Warning, email address refused for user bob.\n", "5|Sending emails.\n"}},
        {{{"SMTPSENDFROM", "alerts@example.org\x01"}},
         {"5|Document matched 2 agents.\n",
          "4|Error, alert mail for user ann not created: SMTPSERVER or SMTPSENDFROM is empty or "
          "holds a control byte.\n",
          "5|Warning, email address refused for user bob.\n"}},
        {{{"SMTPSENDFROM", "alerts@example.org\x01"}, {"SENDTOLIST", "on"}},
         {"5|Document matched 2 agents.\n", "5|Adding ann@example.org to alert mail list.\n",
          "5|Warning, email address refused for user bob.\n",
          "4|Error, alert mail for the list not created: SMTPSERVER or SMTPSENDFROM is empty or "
          "holds a control byte.\n"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lines[1]);
        ASSERT_EQ(create(search.port(), smtp.port(), c.keys), 0);
        process();
        EXPECT_EQ(documentLines(), c.lines);
    }
    EXPECT_EQ(smtp.messages().size(), 1u);
}

// A multi-line reply is one reply, also when its lines arrive apart; one that never ends
// fails the step that waited for it, not a later one.
TEST_F(DeliveryEdges, MultiLineRepliesKeepTheDialogueInStep)
{
    searchtest::SearchServer search;
    search.answer(successAnswer({{"ann", "ann@example.org", "Ann"}}));
    {
        peers::SmtpPeer smtp;
        smtp.on(-1, "GREETING", SmtpAction::split("220-mail.example.org\r\n220 ready\r\n", 22));
        smtp.on(-1, "HELO", SmtpAction::split("250-mail.example.org\r\n250 hello\r\n", 22));
        ASSERT_EQ(create(search.port(), smtp.port()), 0);
        process();
        EXPECT_EQ(smtp.messages().size(), 1u);
        EXPECT_EQ(smtp.connections(), 1);
        EXPECT_EQ(undeliveredLines("ann@example.org"), 0);
        smtp.waitClosed(smtp.connections());
    }
    {
        std::string endless;
        while (endless.size() < 3 * 2048)
            endless += "220-mail.example.org greets you at length\r\n";
        peers::SmtpPeer smtp;
        smtp.on(-1, "GREETING", SmtpAction::reply(endless));
        ASSERT_EQ(create(search.port(), smtp.port()), 0);
        process();
        EXPECT_TRUE(smtp.messages().empty());
        EXPECT_EQ(smtp.connections(), SMTP_MAX_TRIES + 1);
        for (int i = 0; i < smtp.connections(); i++)
            EXPECT_EQ(smtp.transcript(i).find("C: "), std::string::npos) << smtp.transcript(i);
        EXPECT_EQ(documentLines().back(),
                  "4|Error, alert mail to ann@example.org not delivered: Reply to the greeting: "
                  "220-mail.example.org greets you at length\n");
        smtp.waitClosed(smtp.connections());
    }
}
