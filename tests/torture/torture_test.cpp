// One document through the module with allocation 1, 2, 3 ... of the module's own code failing
// in turn, until a run passes without a failure. Whatever fails, the search server never sees a
// request other than the whole one, the mail server never receives a mail other than the
// whole one, a mail that does not arrive has a line saying why, and nothing leaks.
#include "alloc_seam.h"
#include "mail/mail_internal.h"
#include "module_fixture.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>

namespace
{
using searchtest::Agent;

void fixedStamp(const MailMessage *, MailStamp *stamp, void *)
{
    stamp->when = 1700000000;
    strcpy(stamp->id, "torture@example.org");
}

struct Outcome {
    int result = -1;
    bool injected = false;
    std::vector<std::string> requests;
    std::map<std::string, std::string> mails; // envelope recipient -> the message it got
    int unauthenticated = 0;                  // connections that carried mail without AUTH
    int errorLines = 0;
};

class AllocationTorture : public faults::ModuleFixture
{
  protected:
    void SetUp() override
    {
        faults::ModuleFixture::SetUp();
        mailSetStampSource(fixedStamp, nullptr);
    }
    void TearDown() override
    {
        mailSetStampSource(nullptr, nullptr);
        faults::ModuleFixture::TearDown();
    }
    // One process call with the failAt-th allocation failing (0: none fails).
    Outcome runOnce(searchtest::SearchServer &search, peers::SmtpPeer &smtp, long failAt)
    {
        const size_t requestsBefore = search.requests().size();
        const size_t mailsBefore = smtp.messages().size();
        const int connectionsBefore = smtp.connections();
        host.clearLines();
        strcpy(title, "Oil prices rise");
        IndexCommand command = {HOST_COMMAND_PROCESS, &document};
        ProcessResult result = {};
        Outcome run;
        allocseam::arm(failAt);
        run.result = table->process(host.context(), task, &command, &result);
        run.injected = allocseam::disarm();
        std::vector<std::string> requests = search.requests();
        run.requests.assign(requests.begin() + (long)requestsBefore, requests.end());
        std::vector<std::string> messages = smtp.messages();
        std::vector<std::vector<std::string>> recipients = smtp.recipients();
        for (size_t i = mailsBefore; i < messages.size() && i < recipients.size(); i++)
            for (const std::string &recipient : recipients[i]) {
                EXPECT_EQ(run.mails.count(recipient), 0u) << recipient << " got two mails";
                run.mails[recipient] = messages[i];
            }
        run.errorLines = countStartingWith("Error");
        for (int i = connectionsBefore; i < smtp.connections(); i++) {
            std::string transcript = smtp.transcript(i);
            run.unauthenticated += transcript.find("C: DATA") != std::string::npos &&
                                   transcript.find("C: AUTH ") == std::string::npos;
        }
        return run;
    }
};
} // namespace

TEST_F(AllocationTorture, EveryFailedAllocationEndsInWholeMailOrALine)
{
    struct Mode {
        const char *name;
        std::map<std::string, std::string> keys;
        const char *property; // how many allocations one document took
        bool attaches;
        const char *charset = nullptr; // the answer's, when not UTF-8 (Bob's name in its bytes)
        const char *bobName = "Bob";
    };
    const Mode modes[] = {
        {"one mail per agent", {}, "perAgentAllocations", false},
        {"list mails", {{"SENDTOLIST", "yes"}}, "listAllocations", false},
        {"reference attached", {{"ATTACHFILEFROMREFERENCE", "on"}}, "attachmentAllocations", true},
        {"relay with credentials",
         {{"SMTPSENDUSERNAME", "alerts"}, {"SMTPSENDPASSWORD", "secret"}, {"SMTPSECURITY", "none"}},
         "credentialsAllocations",
         false},
        {"answer in Shift_JIS",
         {},
         "charsetAllocations",
         false,
         "Shift_JIS",
         "\x8e\x52\x93\x63\x91\xbe\x98\x59"},
    };
    // The attachment is the one part that may be left off by design (as when the reference
    // server cannot be reached): a mail without it is whole too.
    std::atomic<bool> webAnswers{true};
    peers::TcpPeer web([&](peers::PeerConnection &c) {
        c.readHttpRequest();
        if (webAnswers) c.send("HTTP/1.0 200 OK\r\n\r\nCrude oil rose sharply.\n");
        c.close();
    });
    snprintf(reference, sizeof reference, "http://127.0.0.1:%d/files/oil.txt", web.port());
    const int descriptorsBefore = peers::openDescriptorCount();
    for (const Mode &mode : modes) {
        SCOPED_TRACE(mode.name);
        const bool credentials = mode.keys.count("SMTPSENDUSERNAME") > 0;
        searchtest::SearchServer search;
        std::string answer =
            searchtest::successAnswer({Agent("ann", "ann@example.org", "Ann's oil",
                                             "oil ~[retrained]", "<attachment>on</attachment>"),
                                       Agent("bob", "bob@example.org", mode.bobName)});
        if (mode.charset != nullptr) answer.replace(answer.find("UTF-8"), 5, mode.charset);
        search.answer(answer);
        peers::SmtpPeer smtp;
        smtp.setExtensions({"AUTH PLAIN LOGIN"});
        ASSERT_EQ(create(search.port(), smtp.port(), mode.keys), 0);

        webAnswers = false;
        const Outcome bare = runOnce(search, smtp, 0);
        webAnswers = true;
        const Outcome expected = runOnce(search, smtp, 0);
        ASSERT_EQ(expected.requests.size(), 1u);
        ASSERT_EQ(expected.mails.size(), 2u);
        ASSERT_EQ(expected.errorLines, 0);
        ASSERT_EQ(bare.mails.size(), 2u);
        EXPECT_EQ(expected.unauthenticated == 0, credentials);
        EXPECT_EQ(expected.mails.at("<ann@example.org>") != bare.mails.at("<ann@example.org>"),
                  mode.attaches);

        long failAt = 1;
        for (;; failAt++) {
            SCOPED_TRACE("allocation " + std::to_string(failAt) + " fails");
            const Outcome run = runOnce(search, smtp, failAt);
            ASSERT_EQ(run.result, 0);
            for (const std::string &request : run.requests)
                ASSERT_EQ(request, expected.requests[0]) << "a cut or altered request was sent";
            // a list mail that lost an address is still whole for the others
            for (const auto &mail : run.mails) {
                ASSERT_EQ(expected.mails.count(mail.first), 1u) << "mail to " << mail.first;
                if (mail.second != expected.mails.at(mail.first)) {
                    ASSERT_EQ(mail.second, bare.mails.at(mail.first)) << "a cut or altered mail";
                }
            }
            if (run.mails.size() < expected.mails.size()) {
                ASSERT_GE(run.errorLines, 1) << "a mail is missing without a line saying why";
            }
            ASSERT_EQ(fileExists("oil.txt"), -1) << "the download outlived its call";
            if (credentials) {
                ASSERT_EQ(run.unauthenticated, 0) << "a mail went without its credentials";
            }
            if (!run.injected) {
                EXPECT_EQ(run.mails, expected.mails);
                EXPECT_EQ(run.errorLines, 0);
                break;
            }
            ASSERT_LT(failAt, 100000) << "the runs never end";
        }
        RecordProperty(mode.property, (int)failAt);
        destroy();
        smtp.waitClosed(smtp.connections());
    }
    EXPECT_EQ(peers::openDescriptorCount(), descriptorsBefore);
}

// Building the task's connection comes last in task creation, so failing the last allocation
// of a creation fails the connection: the task is refused with a configuration line rather
// than created to fail every document.
TEST_F(AllocationTorture, TaskWhoseConnectionCannotBeBuiltIsNotCreated)
{
    const std::string templates =
        "Template=" + dir + "/mail.txt\nATTACHMENTTemplate=" + dir + "/attach.txt\n";
    const std::string text = "[Task]\nKOVASERVER=127.0.0.1:9\nSMTPSERVER=127.0.0.1\n"
                             "SMTPSENDFROM=alerts@example.org\nSMTPSUBJECT=Alert\n" +
                             templates + "FIELDS=TITLE\nFIELDMAPPINGS=DRETITLE\nNextTask=Next\n";
    ConfigFile *config = testhost::makeConfig(text);
    auto createWith = [&](long failAt) {
        destroy();
        host.clearLines();
        allocseam::arm(failAt);
        int result = table->createTask(host.context(), &task, "Task", config);
        allocseam::disarm();
        return result;
    };
    ASSERT_EQ(createWith(0), HOST_OK);
    const long allocations = allocseam::counted();
    EXPECT_EQ(createWith(allocations), HOST_INVALID_CONFIG);
    EXPECT_EQ(host.lines(5).back(),
              std::to_string(HOST_LOG_CONFIG_ERROR) +
                  "|Could not build the KOVAServer connection: out of memory.\n");
    EXPECT_EQ(createWith(allocations + 1), HOST_OK) << "no allocation was left to fail";
    configRelease(&config);
}
