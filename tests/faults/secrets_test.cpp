// The SMTP and proxy passwords, in clear or in any of the encodings they travel in, appear in
// no log line, statistic, library log line, delivery text or error answer, whatever the peer
// does with them.
#include "module_fixture.h"
#include "query/exchange.h"
#include "query/query.h"
#include "support/encode.h"
#include "http/fetch.h"
#include "support/liblog.h"

#include <functional>

namespace
{
using peers::SmtpAction;
using searchtest::successAnswer;

const std::string kUser = "alertuser";
const std::string kPassword = "Pw-7f3kQz!secret";

// The password and the forms it takes on the wire (AUTH PLAIN, AUTH LOGIN, Basic).
std::vector<std::string> secretForms()
{
    std::vector<std::string> forms = {kPassword};
    const std::string plain = std::string("\0", 1) + kUser + std::string("\0", 1) + kPassword;
    for (const std::string &text : {plain, kPassword, kUser + ":" + kPassword}) {
        char *encoded = base64Encode(text.data(), (int)text.size());
        if (encoded != nullptr) {
            std::string e = encoded;
            while (!e.empty() && (e.back() == '\n' || e.back() == '\r' || e.back() == '='))
                e.pop_back();
            forms.push_back(e);
        }
        free(encoded);
    }
    return forms;
}

std::vector<std::string> libraryLines;
void collect(const char *line, void *)
{
    libraryLines.push_back(line);
}

void expectClean(const std::string &where, const std::string &text)
{
    for (const std::string &form : secretForms())
        EXPECT_EQ(text.find(form), std::string::npos) << where << ": " << text;
}

class Secrets : public faults::ModuleFixture
{
  protected:
    void SetUp() override
    {
        faults::ModuleFixture::SetUp();
        libraryLines.clear();
        libLogSetCallback(collect, nullptr);
    }
    void TearDown() override
    {
        libLogSetCallback(nullptr, nullptr);
        faults::ModuleFixture::TearDown();
    }
    void expectNothingShowsThePassword()
    {
        for (const testhost::LogLine &line : host.recorder().lines)
            expectClean("log line", line.text);
        for (const testhost::Statistic &s : host.recorder().statistics)
            expectClean("statistic", s.name);
        for (const std::string &line : libraryLines)
            expectClean("library log", line);
    }
};
} // namespace

TEST_F(Secrets, SmtpPasswordStaysOutOfEveryTextWhateverTheServerDoes)
{
    searchtest::SearchServer search;
    search.answer(successAnswer({{"ann", "ann@example.org", "A"}}));
    const std::pair<const char *, SmtpAction> faults[] = {
        {"AUTH", SmtpAction::reply("535 authentication failed\r\n")},
        {"AUTH", SmtpAction::reply("454 temporary failure\r\n")},
        {"AUTH", SmtpAction::close()},
        {"RCPT", SmtpAction::reply("550 no such user\r\n")},
        {"END", SmtpAction::reply("554 rejected\r\n")},
    };
    for (const auto &fault : faults) {
        SCOPED_TRACE(fault.first);
        peers::SmtpPeer smtp;
        smtp.setExtensions({"AUTH PLAIN LOGIN"});
        smtp.on(-1, fault.first, fault.second);
        ASSERT_EQ(create(search.port(), smtp.port(),
                         {{"SMTPSENDUSERNAME", kUser},
                          {"SMTPSENDPASSWORD", kPassword},
                          {"SMTPSECURITY", "none"}}),
                  0);
        process();
        ASSERT_EQ(table->statistics(host.context(), task, nullptr), 0);
        EXPECT_EQ(undeliveredLines("ann@example.org"), 1) << "the failure is reported";
        expectNothingShowsThePassword();
        // the password did travel, so the check above looked at a dialogue that used it
        EXPECT_NE(smtp.transcript(0).find("AUTH"), std::string::npos) << smtp.transcript(0);
    }
}

// A relay that echoes every form of the credentials in its replies, at AUTH and at each later
// step: the words reach the log and the delivery texts only with the forms masked.
TEST_F(Secrets, AnEchoingRelayShowsNoFormOfThePassword)
{
    searchtest::SearchServer search;
    search.answer(successAnswer({{"ann", "ann@example.org", "A"}}));
    std::string echo;
    for (const std::string &form : secretForms())
        echo += " [" + form + "]";
    echo += " [" + kUser + ":" + kPassword + "]";
    const std::pair<const char *, std::string> faults[] = {
        {"AUTH", "535 5.7.8 rejected" + echo + "\r\n"},
        {"AUTH", "454 4.7.0 later" + echo + "\r\n"},
        {"MAIL", "451 4.3.0 you said" + echo + "\r\n"},
        {"RCPT", "550 5.1.1 unknown" + echo + "\r\n"},
        {"DATA", "554 5.0.0 no" + echo + "\r\n"},
        {"END", "554 5.7.1 refused" + echo + "\r\n"},
    };
    for (const auto &fault : faults) {
        SCOPED_TRACE(fault.first + fault.second.substr(0, 4));
        peers::SmtpPeer smtp;
        smtp.setExtensions({"AUTH PLAIN LOGIN"});
        smtp.on(-1, fault.first, SmtpAction::reply(fault.second));
        ASSERT_EQ(create(search.port(), smtp.port(),
                         {{"SMTPSENDUSERNAME", kUser},
                          {"SMTPSENDPASSWORD", kPassword},
                          {"SMTPSECURITY", "none"},
                          {"SMTPRETRIES", "0"}}),
                  0);
        process();
        ASSERT_EQ(table->statistics(host.context(), task, nullptr), 0);
        expectNothingShowsThePassword();
        bool masked = false;
        for (const testhost::LogLine &line : host.recorder().lines)
            masked = masked || line.text.find("[***]") != std::string::npos;
        EXPECT_TRUE(masked) << "the reply was logged, with the forms masked";
    }
}

TEST_F(Secrets, ProxyPasswordStaysOutOfErrorAnswersAndLibraryLog)
{
    const std::function<void(peers::PeerConnection &)> proxies[] = {
        [](peers::PeerConnection &c) {
            c.readHttpRequest();
            c.send("HTTP/1.0 407 Proxy Authentication Required\r\n"
                   "Proxy-Authenticate: Basic realm=\"x\"\r\n\r\n<html>denied</html>");
            c.close();
        },
        [](peers::PeerConnection &c) {
            c.readHttpRequest();
            c.reset();
        },
        [](peers::PeerConnection &c) {
            c.readHttpRequest();
            c.send("HTTP/1.0 200 OK\r\n\r\n<quilresponse><response>ERROR</response><responsedata>"
                   "<error><errorstring>bad</errorstring></error></responsedata></quilresponse>");
            c.close();
        },
    };
    for (const auto &serve : proxies) {
        peers::TcpPeer proxy(serve);
        QueryObject *connection = nullptr, *command = nullptr, *answer = nullptr;
        ASSERT_EQ(queryObjectCreate(QUERY_CONNECTION, &connection), QUERY_OK);
        ASSERT_EQ(queryObjectCreate(QUERY_COMMAND, &command), QUERY_OK);
        querySetString(connection, QUERY_OPT_HOST, "127.0.0.1");
        querySetLong(connection, QUERY_OPT_PORT, 9);
        querySetLong(connection, QUERY_OPT_RETRIES, 1);
        querySetLong(connection, QUERY_OPT_TIMEOUT, 1000);
        querySetString(connection, QUERY_OPT_PROXY_HOSTNAME, "127.0.0.1");
        querySetLong(connection, QUERY_OPT_PROXY_PORT, proxy.port());
        querySetString(connection, QUERY_OPT_PROXY_USERNAME, kUser.c_str());
        querySetString(connection, QUERY_OPT_PROXY_PASSWORD, kPassword.c_str());
        querySetString(command, QUERY_OPT_COMMAND, "ACTION=Query");
        querySetString(command, "Text", "oil");
        int result = queryExecute(connection, command, &answer);
        char *errorAnswer = nullptr;
        if (queryErrorAnswer(result, &errorAnswer) == 0 && errorAnswer != nullptr)
            expectClean("error answer", errorAnswer);
        free(errorAnswer);
        expectClean("error text", queryErrorText(result));
        if (answer != nullptr) {
            QueryStatus status = {};
            if (queryGetStatus(answer, &status) == QUERY_OK) {
                if (status.errorString) expectClean("errorstring", status.errorString);
                if (status.errorDescription)
                    expectClean("errordescription", status.errorDescription);
                queryStatusRelease(&status);
            }
            queryObjectFree(&answer);
        }
        // the password did go to the proxy, encoded
        EXPECT_NE(proxy.received(0).find("Proxy-Authorization: Basic "), std::string::npos);
        queryObjectFree(&command);
        queryObjectFree(&connection);

        char *page = nullptr;
        int length = 0;
        httpGetPageTimeout("docs.example.org", 80, "/a.pdf", &page, &length, "127.0.0.1",
                           proxy.port(), kUser.c_str(), kPassword.c_str(), 2);
        free(page);
    }
    for (const std::string &line : libraryLines)
        expectClean("library log", line);
}
