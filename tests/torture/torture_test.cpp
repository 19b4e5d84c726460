// One document through the module with allocation 1, 2, 3 ... of the module's own code failing
// in turn, until a run passes without a failure. Whatever fails, the search server never sees a
// request other than the whole one, the mail server never receives a mail other than the
// whole one, a mail that does not arrive has a line saying why, and nothing leaks.
#include "alloc_seam.h"
#include "mail/mail_internal.h"
#include "module_fixture.h"

#include <dirent.h>
#include <fcntl.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>

namespace
{
using searchtest::Agent;

void fixedStamp(const MailMessage *, MailStamp *stamp, void *)
{
    stamp->when = 1700000000;
    strcpy(stamp->id, "torture@example.org");
}

// The recording host is the test's code, not the module's: the module's calls into it run with
// the seam paused, as a real host's own allocator is not the module's to fail.
HostServices recording;

int pausedLine(HostLogFn log, const char *module, const char *task, int level, const char *format,
               va_list args)
{
    char line[8192];
    vsnprintf(line, sizeof line, format, args);
    allocseam::Pause pause;
    return log(module, task, level, "%s", line);
}

int pausedLogProcessing(const char *module, const char *task, int level, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int result = pausedLine(recording.logProcessing, module, task, level, format, args);
    va_end(args);
    return result;
}

int pausedLogConfiguring(const char *module, const char *task, int level, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int result = pausedLine(recording.logConfiguring, module, task, level, format, args);
    va_end(args);
    return result;
}

int pausedStatistic(void *context, const char *task, const char *name, int32_t value)
{
    allocseam::Pause pause;
    return recording.reportStatistic(context, task, name, value);
}

int pausedFieldValues(DocumentRecord *document, const char *field, char ***values)
{
    allocseam::Pause pause;
    return recording.fieldValues(document, field, values);
}

struct Outcome {
    int result = -1;
    bool injected = false;
    std::vector<std::string> requests;
    std::vector<std::pair<std::string, std::string>> received; // (envelope recipient, message)
    std::map<std::string, std::string> mails; // envelope recipient -> the message it got
    int unauthenticated = 0;                  // connections that carried mail without AUTH
    // the document's lines that begin with "Error", and those that call a delivery uncertain
    // (a reply to the final dot that could not be read)
    std::vector<std::string> errors;

    // A line says why the recipient ("<address>") got no mail: one naming it, or one that
    // ended the whole query or an agent whose address could not be read.
    bool explains(const std::string &recipient) const
    {
        const std::string address = recipient.substr(1, recipient.size() - 2);
        for (const std::string &line : errors)
            if (line.find(address) != std::string::npos ||
                line.find("KOVAServer") != std::string::npos ||
                line.find("for an agent") != std::string::npos)
                return true;
        return false;
    }
};

// Download files the module left in the working directory (this process's only: test programs
// running side by side share the folder).
int downloadsLeft()
{
    const std::string mine = "alert-download-" + std::to_string(getpid()) + "-";
    int count = 0;
    DIR *folder = opendir(".");
    if (folder == nullptr) return -1;
    while (dirent *entry = readdir(folder))
        count += strncmp(entry->d_name, mine.c_str(), mine.size()) == 0;
    closedir(folder);
    return count;
}

// What a spool holds after a call: the recipients of its files, the files left in tmp/ and the
// files some descriptor still holds locked.
struct SpoolState {
    std::set<std::string> recipients; // "<address>"
    int working = 0;
    int locked = 0;
};

bool isLocked(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    bool held = fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
    close(fd);
    return held;
}

std::vector<std::string> filesIn(const std::string &folder)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(folder.c_str())) {
        while (dirent *entry = readdir(d))
            if (entry->d_type == DT_REG) names.push_back(folder + "/" + entry->d_name);
        closedir(d);
    }
    return names;
}

SpoolState readSpool(const std::string &spool)
{
    SpoolState state;
    for (const std::string &path : filesIn(spool)) {
        state.locked += isLocked(path);
        std::ifstream file(path);
        for (std::string line; std::getline(file, line) && !line.empty();)
            if (line.rfind("to: ", 0) == 0) state.recipients.insert("<" + line.substr(4) + ">");
    }
    for (const std::string &path : filesIn(spool + "/tmp")) {
        state.working++;
        state.locked += isLocked(path);
    }
    return state;
}

class AllocationTorture : public faults::ModuleFixture
{
  protected:
    void SetUp() override
    {
        faults::ModuleFixture::SetUp();
        HostServices *services = host.services();
        recording = *services;
        services->logProcessing = pausedLogProcessing;
        services->logConfiguring = pausedLogConfiguring;
        services->reportStatistic = pausedStatistic;
        services->fieldValues = pausedFieldValues;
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
                run.received.emplace_back(recipient, messages[i]);
                run.mails[recipient] = messages[i];
            }
        for (const testhost::LogLine &line : host.recorder().lines)
            if (line.slot == 4 &&
                (line.text.rfind("Error", 0) == 0 || line.text.rfind("delivery to ", 0) == 0))
                run.errors.push_back(line.text);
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
        const char *refusedStep = nullptr; // where the relay refuses, with this reply
        const char *refusal = nullptr;
        bool spools = false;     // SPOOLDIRECTORY set: a mail not sent now waits on disk
        bool systemHttp = false; // the query goes the libcurl way, the search server its proxy
    };
    const std::string spool = dir + "/spool";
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
        {"relay refuses every mail",
         {},
         "refusalAllocations",
         false,
         nullptr,
         "Bob",
         "END",
         "554 5.7.1 rejected\r\n"},
        {"relay refuses one recipient",
         {},
         "recipientRefusalAllocations",
         false,
         nullptr,
         "Bob",
         "RCPT <bob@example.org>",
         "550 5.1.1 no such user\r\n"},
        {"spooled",
         {{"SPOOLDIRECTORY", spool}},
         "spoolAllocations",
         false,
         nullptr,
         "Bob",
         nullptr,
         nullptr,
         true},
        {"query through the system HTTP path",
         {},
         "systemHttpAllocations",
         false,
         nullptr,
         "Bob",
         nullptr,
         nullptr,
         false,
         true},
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
        if (mode.refusal != nullptr)
            smtp.on(-1, mode.refusedStep, peers::SmtpAction::reply(mode.refusal));
        // the relay stores a mail it refuses at its end, and it is tried again
        const bool everyMailRefused = mode.refusedStep && std::string(mode.refusedStep) == "END";
        std::map<std::string, std::string> keys = mode.keys;
        if (mode.systemHttp)
            keys["KOVAPROXY"] = "QUILN_CERNPROXY127.0.0.1:" + std::to_string(search.port());
        ASSERT_EQ(create(search.port(), smtp.port(), keys), 0);

        webAnswers = false;
        const Outcome bare = runOnce(search, smtp, 0);
        webAnswers = true;
        const Outcome expected = runOnce(search, smtp, 0);
        ASSERT_EQ(expected.requests.size(), 1u);
        if (mode.systemHttp) {
            ASSERT_NE(expected.requests[0].find("User-Agent: Microsoft\r\n"), std::string::npos)
                << "the query did not take the libcurl way: " << expected.requests[0];
        }
        ASSERT_EQ(expected.errors.empty(), mode.refusal == nullptr);
        ASSERT_EQ(bare.mails.count("<ann@example.org>"), 1u);
        EXPECT_EQ(expected.unauthenticated == 0, credentials);
        EXPECT_EQ(expected.mails.at("<ann@example.org>") != bare.mails.at("<ann@example.org>"),
                  mode.attaches);

        long failAt = 1;
        for (;; failAt++) {
            SCOPED_TRACE("allocation " + std::to_string(failAt) + " fails");
            const Outcome run = runOnce(search, smtp, failAt);
            ASSERT_EQ(run.result, 0);
            SpoolState spooled;
            if (mode.spools) {
                spooled = readSpool(spool);
                ASSERT_EQ(spooled.working, 0) << "a file was left in the spool's tmp/";
                ASSERT_EQ(spooled.locked, 0) << "a spool file is still held locked";
                peers::removeTree(spool); // the next call starts from an empty spool
            }
            for (const std::string &request : run.requests)
                ASSERT_EQ(request, expected.requests[0]) << "a cut or altered request was sent";
            // a list mail that lost an address is still whole for the others; a refused mail
            // is tried again, and every try must be whole too
            if (!everyMailRefused) {
                ASSERT_EQ(run.received.size(), run.mails.size()) << "a mail arrived twice";
            }
            for (const auto &mail : run.received) {
                ASSERT_EQ(expected.mails.count(mail.first), 1u) << "mail to " << mail.first;
                if (mail.second != expected.mails.at(mail.first)) {
                    ASSERT_EQ(mail.second, bare.mails.at(mail.first)) << "a cut or altered mail";
                }
            }
            for (const char *recipient : {"<ann@example.org>", "<bob@example.org>"}) {
                if (everyMailRefused || !run.mails.count(recipient)) {
                    ASSERT_TRUE(run.explains(recipient) || spooled.recipients.count(recipient))
                        << "no line says why " << recipient << " got no mail; the lines:\n"
                        << testing::PrintToString(run.errors);
                }
            }
            ASSERT_EQ(downloadsLeft(), 0) << "the download outlived its call";
            if (credentials) {
                ASSERT_EQ(run.unauthenticated, 0) << "a mail went without its credentials";
            }
            if (!run.injected) {
                EXPECT_EQ(run.mails, expected.mails);
                // mails are settled as their replies come, so their lines follow the sessions
                std::multiset<std::string> lines(run.errors.begin(), run.errors.end());
                EXPECT_EQ(lines, std::multiset<std::string>(expected.errors.begin(),
                                                            expected.errors.end()));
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

// A task whose connection cannot be built would fail every document: it is refused with a
// configuration line instead of created.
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
    // Where the connection's allocations fall among a creation's depends on the machine's
    // one-time costs (character set tables, the resolver); look for them from the end.
    const std::string refused = std::to_string(HOST_LOG_CONFIG_ERROR) +
                                "|Could not build the KOVAServer connection: out of memory.\n";
    long failAt = allocations;
    for (; failAt > 0; failAt--) {
        int result = createWith(failAt);
        if (!host.lines(5).empty() && host.lines(5).back() == refused) {
            EXPECT_EQ(result, HOST_INVALID_CONFIG);
            break;
        }
    }
    EXPECT_GT(failAt, 0) << "no failed allocation reached the connection";
    EXPECT_EQ(createWith(allocations + 1), HOST_OK) << "no allocation was left to fail";
    configRelease(&config);
}
