// Postfix's smtp-sink as the relay, with its own fault flags at the end of data: a hang-up
// after the final dot leaves each mail uncertain (one copy, no second), a soft and a hard
// refusal defer and fail it, and a willing sink takes it. Copies are counted in the sink's
// dumps, grouped by Message-ID.
#include "module_fixture.h"

#include <dirent.h>
#include <sys/stat.h>

namespace
{
using searchtest::successAnswer;

const char *const kSmtpSink = "/usr/sbin/smtp-sink";

class RelayPeers : public faults::ModuleFixture
{
};

// Copies of each Message-ID among the dumps below folder.
std::map<std::string, int> dumpedCopies(const std::string &folder)
{
    std::map<std::string, int> copies;
    DIR *d = opendir(folder.c_str());
    for (struct dirent *e; d != nullptr && (e = readdir(d)) != nullptr;) {
        if (e->d_name[0] == '.') continue;
        char *text = nullptr;
        if (fileReadAll((folder + "/" + e->d_name).c_str(), &text) > 0) {
            std::string dump = text;
            size_t at = dump.find("Message-ID: ");
            copies[at == std::string::npos ? "" : dump.substr(at, dump.find('\n', at) - at)]++;
        }
        free(text);
    }
    if (d != nullptr) closedir(d);
    return copies;
}
} // namespace

TEST_F(RelayPeers, SmtpSinkFaultsAtTheEndOfDataSettleEachMailOnce)
{
    if (access(kSmtpSink, X_OK) != 0) GTEST_SKIP() << "no smtp-sink (Debian's postfix)";
    searchtest::SearchServer search;
    search.answer(
        successAnswer({{"ann", "ann@example.org", "A"}, {"bob", "bob@example.org", "B"}}));
    struct Case {
        std::vector<std::string> flags;
        int32_t AlertTask::*figure; // where both mails land
        bool dumped;                // the sink keeps a copy of each
    } cases[] = {
        {{}, &AlertTask::mailsAccepted, true},
        {{"-q", "."}, &AlertTask::mailsUncertain, true},
        {{"-r", "."}, &AlertTask::mailsDeferred, false},
        {{"-f", "."}, &AlertTask::mailsFailed, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flags.empty() ? "willing" : c.flags[0]);
        // smtp-sink drops its privileges to nobody when run as root: the dumps go to a
        // folder everybody may write.
        std::string dumps = peers::makeTempDirectory("alert-smtp-sink");
        ASSERT_EQ(chmod(dumps.c_str(), 0777), 0);
        int port = peers::unusedPort();
        std::vector<std::string> argv = {kSmtpSink, "-d", dumps + "/%M."};
        if (getuid() == 0) argv.insert(argv.begin() + 1, {"-u", "nobody"});
        argv.insert(argv.end(), c.flags.begin(), c.flags.end());
        argv.insert(argv.end(), {"127.0.0.1:" + std::to_string(port), "16"});
        {
            peers::ProcessPeer sink(argv, port);
            ASSERT_TRUE(sink.ok());
            ASSERT_EQ(create(search.port(), port, {{"SMTPRETRIES", "1"}}), 0);
            process();
            EXPECT_EQ(alertTask()->*c.figure, 2);
            const AlertTask *t = alertTask();
            EXPECT_EQ(t->mailsAccepted + t->mailsDeferred + t->mailsFailed + t->mailsUncertain, 2);
            if (c.figure == &AlertTask::mailsUncertain) {
                EXPECT_EQ(countStartingWith("delivery to ann@example.org uncertain: no reply after "
                                            "the message was sent (the connection closed after "),
                          1);
            }
            destroy();
        }
        std::map<std::string, int> copies = dumpedCopies(dumps);
        if (c.dumped) {
            EXPECT_EQ(copies.size(), 2u);
        }
        for (const auto &copy : copies)
            EXPECT_EQ(copy.second, 1) << copy.first << " arrived more than once";
        peers::removeTree(dumps);
    }
}
