// The SMTP and proxy passwords, in clear or in any of the encodings they travel in, appear in
// no log line, statistic, library log line, delivery text or error answer, whatever the peer
// does with them.
#include "module_fixture.h"
#include "query/exchange.h"
#include "query/query.h"
#include "support/encode.h"
#include "http/fetch.h"
#include "support/liblog.h"

#include <dirent.h>
#include <functional>

namespace
{
using peers::SmtpAction;
using searchtest::successAnswer;

// The task keys and every check use these same two values, so the checks search for exactly what
// the module was given. kUser on its own is never searched for; only the password and the
// encodings that carry it count as secret.
const std::string kUser = "alertuser";
const std::string kPassword = "Pw-7f3kQz!secret";

// The password and the forms it takes on the wire (AUTH PLAIN, AUTH LOGIN, Basic).
std::vector<std::string> secretForms()
{
    // The clear password comes first. The loop then adds the base64 of three texts: the AUTH PLAIN
    // payload (NUL, user, NUL, password), the password alone as AUTH LOGIN sends it, and
    // "user:password" as a Basic header carries it.
    std::vector<std::string> forms = {kPassword};
    // The length argument keeps the NUL byte; a bare "\0" literal would build an empty string. So
    // plain holds 1 + 9 + 1 + 16 = 27 bytes.
    const std::string plain = std::string("\0", 1) + kUser + std::string("\0", 1) + kPassword;
    for (const std::string &text : {plain, kPassword, kUser + ":" + kPassword}) {
        char *encoded = base64Encode(text.data(), (int)text.size());
        if (encoded != nullptr) {
            std::string e = encoded;
            // Cutting trailing line breaks and '=' padding leaves a prefix of the full encoding.
            // find() therefore still matches text that holds the padded form, and it also matches
            // text that drops the padding.
            while (!e.empty() && (e.back() == '\n' || e.back() == '\r' || e.back() == '='))
                e.pop_back();
            forms.push_back(e);
        }
        // The buffer from base64Encode is released whether or not it is null, since free on null
        // does nothing.
        free(encoded);
    }
    return forms;
}

// This state is shared by the whole file. collect appends every line that the library log hands to
// its callback. SetUp empties the list before hooking the callback, so each test sees only its own
// lines.
std::vector<std::string> libraryLines;
void collect(const char *line, void *)
{
    libraryLines.push_back(line);
}

// Only whole forms are searched for here. Each form found is a separate failure, reported with
// where it was found and the full text.
void expectClean(const std::string &where, const std::string &text)
{
    for (const std::string &form : secretForms())
        EXPECT_EQ(text.find(form), std::string::npos) << where << ": " << text;
}

// Not even five characters in a row of the password or of a form it travels in.
void expectNoRun(const std::string &where, const std::string &text)
{
    // A five-character window slides along each form. The 16-character password gives 12 windows
    // (offsets 0 to 11), and any one of them found in the text fails. A form shorter than five
    // characters yields no window.
    for (const std::string &form : secretForms())
        for (size_t at = 0; at + 5 <= form.size(); at++)
            EXPECT_EQ(text.find(form.substr(at, 5)), std::string::npos)
                << where << ": " << text << " holds " << form.substr(at, 5);
}

// The AUTH PLAIN payload as sent, cut short by its last characters.
std::string plainPayloadMinus(size_t characters)
{
    // This is the same payload as in secretForms, but its encoding keeps the padding, as it is
    // sent on the wire.
    const std::string plain = std::string("\0", 1) + kUser + std::string("\0", 1) + kPassword;
    char *encoded = base64Encode(plain.data(), (int)plain.size());
    std::string e = encoded != nullptr ? encoded : "";
    free(encoded);
    // The 27-byte payload encodes to 36 characters; cutting 4 leaves 32. That is shorter than the
    // stripped 36-character form, so expectClean misses it and only expectNoRun can catch it.
    return e.substr(0, e.size() - characters);
}

class Secrets : public faults::ModuleFixture
{
  protected:
    void SetUp() override
    {
        // The base fixture is set up first. The list is then cleared before the callback is
        // hooked, so no line from an earlier test survives.
        faults::ModuleFixture::SetUp();
        libraryLines.clear();
        libLogSetCallback(collect, nullptr);
    }
    void TearDown() override
    {
        // The callback is unhooked before the base teardown, so lines logged while the task is
        // torn down are not appended after the test's checks.
        libLogSetCallback(nullptr, nullptr);
        faults::ModuleFixture::TearDown();
    }
    void expectNothingShowsThePassword()
    {
        // Three places are searched for whole forms: the host's log lines, the names of recorded
        // statistics, and the lines the library logged.
        for (const testhost::LogLine &line : host.recorder().lines)
            expectClean("log line", line.text);
        for (const testhost::Statistic &s : host.recorder().statistics)
            expectClean("statistic", s.name);
        for (const std::string &line : libraryLines)
            expectClean("library log", line);
    }
    // A task that authenticates at smtp, which answers step with reply; more: further keys.
    int createAuthenticating(peers::SmtpPeer &smtp, int searchPort, const char *step,
                             const std::string &reply,
                             const std::map<std::string, std::string> &more = {})
    {
        // Offering AUTH makes the module authenticate, so the password is sent before the step
        // that carries the fault.
        smtp.setExtensions({"AUTH PLAIN LOGIN"});
        smtp.on(-1, step, SmtpAction::reply(reply));
        std::map<std::string, std::string> keys = {{"SMTPSENDUSERNAME", kUser},
                                                   {"SMTPSENDPASSWORD", kPassword},
                                                   {"SMTPSECURITY", "none"},
                                                   {"SMTPRETRIES", "0"}};
        // std::map::insert never overwrites an existing key, so more can add keys but cannot
        // change the four set above.
        keys.insert(more.begin(), more.end());
        return create(searchPort, smtp.port(), keys);
    }
    void expectNoPartOfThePassword()
    {
        for (const testhost::LogLine &line : host.recorder().lines)
            expectNoRun("log line", line.text);
        for (const std::string &line : libraryLines)
            expectNoRun("library log", line);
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
        // A fresh peer is made for each fault, so transcript(0) is always this case's first
        // connection.
        peers::SmtpPeer smtp;
        smtp.setExtensions({"AUTH PLAIN LOGIN"});
        smtp.on(-1, fault.first, fault.second);
        ASSERT_EQ(create(search.port(), smtp.port(),
                         {{"SMTPSENDUSERNAME", kUser},
                          {"SMTPSENDPASSWORD", kPassword},
                          {"SMTPSECURITY", "none"}}),
                  0);
        process();
        // Statistics are asked for before the check, so the recorder holds statistic names for
        // expectNothingShowsThePassword to search.
        ASSERT_EQ(table->statistics(host.context(), task, nullptr), 0);
        // Every fault in the list ends with ann's mail undelivered and reported once.
        EXPECT_EQ(undeliveredLines("ann@example.org"), 1) << "the failure is reported";
        expectNothingShowsThePassword();
        // the password did travel, so the check above looked at a dialogue that used it
        EXPECT_NE(smtp.transcript(0).find("AUTH"), std::string::npos) << smtp.transcript(0);
    }
}

// A relay that echoes every form of the credentials in its replies, at AUTH and at each later
// step: a reply to AUTH shows only its code, the later ones reach the log and the delivery
// texts with the forms masked.
TEST_F(Secrets, AnEchoingRelayShowsNoFormOfThePassword)
{
    searchtest::SearchServer search;
    search.answer(successAnswer({{"ann", "ann@example.org", "A"}}));
    std::string echo;
    for (const std::string &form : secretForms())
        echo += " [" + form + "]";
    // Besides the encoded forms, the echo carries "user:password" in clear inside brackets, so a
    // masker that handles only single forms is caught too.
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
        ASSERT_EQ(createAuthenticating(smtp, search.port(), fault.first, fault.second), 0);
        process();
        ASSERT_EQ(table->statistics(host.context(), task, nullptr), 0);
        expectNothingShowsThePassword();
        bool masked = false, hidden = false;
        for (const testhost::LogLine &line : host.recorder().lines) {
            // masked records whether any log line holds "[***]", the text that a bracketed form
            // becomes once masked.
            masked = masked || line.text.find("[***]") != std::string::npos;
            // hidden looks for the reply's first four characters followed by the note. For
            // example, with "535 5.7.8 rejected ..." the search is for "535 (the server's text to
            // AUTH is not shown)".
            hidden = hidden || line.text.find(fault.second.substr(0, 4) +
                                              "(the server's text to AUTH is not shown)") !=
                                   std::string::npos;
        }
        // A reply to AUTH must show only its code, with nothing masked because nothing of its text
        // appears. A reply to any later step must appear with the forms masked.
        if (std::string(fault.first) == "AUTH")
            EXPECT_TRUE(hidden && !masked) << "only the code of a reply to AUTH is shown";
        else
            EXPECT_TRUE(masked) << "the reply was logged, with the forms masked";
    }
}

// Echoes that no whole form matches: the AUTH PLAIN payload without its last four characters,
// the password split over the lines of a reply, a few characters of each. No five characters
// in a row of any form reach the log, the delivery texts or a failed mail's reply file.
TEST_F(Secrets, PartialAndSplitEchoesShowNoPartOfThePassword)
{
    searchtest::SearchServer search;
    search.answer(successAnswer({{"ann", "ann@example.org", "A"}}));
    const std::string cut = plainPayloadMinus(4);
    // The 16-character password splits into two halves of 8 characters. Neither half equals a
    // whole form, but each holds five characters in a row, so only expectNoRun can catch them.
    const std::string half = kPassword.substr(0, kPassword.size() / 2);
    const std::string rest = kPassword.substr(kPassword.size() / 2);
    const std::pair<const char *, std::string> faults[] = {
        {"AUTH", "535 5.7.8 you sent " + cut + "\r\n"},
        {"AUTH", "535-5.7.8 you sent " + half + "\r\n535 5.7.8 " + rest + "\r\n"},
        {"MAIL", "551 5.3.0 you sent " + cut + "\r\n"},
        {"MAIL", "551-5.3.0 you sent " + half + "\r\n551 5.3.0 " + rest + "\r\n"},
        {"RCPT", "550 5.1.1 " + rest + " and " + cut.substr(3, 9) + "\r\n"},
        {"END", "554 5.7.1 " + kPassword.substr(2, 6) + "\r\n"},
    };
    for (const auto &fault : faults) {
        SCOPED_TRACE(fault.second);
        peers::SmtpPeer smtp;
        // The spool is placed under dir so that a failed mail's reply file lands in the folder the
        // loop below reads.
        ASSERT_EQ(createAuthenticating(smtp, search.port(), fault.first, fault.second,
                                       {{"SPOOLDIRECTORY", dir + "/spool"}}),
                  0);
        process();
        EXPECT_GT(host.recorder().lines.size(), 0u);
        expectNoPartOfThePassword();
        // If opendir fails because no failed folder exists, there are no reply files to check and
        // the loop is skipped.
        if (DIR *failed = opendir((dir + "/spool/failed").c_str())) {
            while (dirent *entry = readdir(failed)) {
                std::string name = entry->d_name;
                // Only names ending in ".reply" are read; names shorter than six characters cannot
                // end that way.
                if (name.size() < 6 || name.substr(name.size() - 6) != ".reply") continue;
                char *text = nullptr;
                int length = fileReadAll((dir + "/spool/failed/" + name).c_str(), &text);
                expectNoRun("reply file", std::string(text != nullptr ? text : "", (size_t)length));
                free(text);
            }
            closedir(failed);
        }
        destroy();
        // The spool is removed so the next case does not read reply files left by this one.
        peers::removeTree(dir + "/spool");
    }
}

TEST_F(Secrets, ProxyPasswordStaysOutOfErrorAnswersAndLibraryLog)
{
    // There are three proxies: one refuses with 407, one resets after the request, and one relays
    // an ERROR answer. Each case covers a different path by which text comes back.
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
        // The error answer is checked only when it was produced and is not null. The error text
        // for the result is checked in every case.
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
        // The page fetch goes through the same proxy with the same credentials. Only the library
        // log lines it leaves are checked, after the loop.
        httpGetPageTimeout("docs.example.org", 80, "/a.pdf", &page, &length, "127.0.0.1",
                           proxy.port(), kUser.c_str(), kPassword.c_str(), 2);
        free(page);
    }
    for (const std::string &line : libraryLines)
        expectClean("library log", line);
}
