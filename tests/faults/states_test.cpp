// One state per mail, whoever settles it: figures summed over two instances of one task (as a
// host's workers hold them) stay true through deferrals, uncertain replies and refusals; a
// mail accepted inside a batch leaves the spool before the batch ends; a mail built again
// carries the same Message-ID; and a mail that can neither go out nor be spooled is failed.
#include "delivery/spool.h"
#include "module_fixture.h"

#include <atomic>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

namespace
{
using peers::SmtpAction;
using searchtest::successAnswer;

class States : public faults::ModuleFixture
{
  protected:
    void TearDown() override
    {
        if (second != nullptr) table->destroyTask(host.context(), &second);
        faults::ModuleFixture::TearDown();
    }
    std::string spool() { return dir + "/spool"; }
    std::map<std::string, std::string> keys()
    {
        return {{"SPOOLDIRECTORY", spool()},
                {"SPOOLRETRYMINIMUM", "1"},
                {"SMTPRETRIES", "0"},
                {"SMTPDATADONETIMEOUT", "1"}};
    }
    // files and journal records alike
    int pending() { return (int)spoolPending(spool().c_str()); }
    // A second instance of the same task, as another worker of a host holds it.
    void createSecond(int searchPort, int smtpPort)
    {
        void *first = task;
        task = nullptr;
        ASSERT_EQ(create(searchPort, smtpPort, keys()), 0);
        second = task;
        task = first;
    }
    void flushAll(void *instance)
    {
        ModuleCommandResult result = {};
        ASSERT_EQ(
            table->command(host.context(), instance, MODULE_COMMAND_SPOOL_FLUSH, nullptr, &result),
            0);
        hostCommandResultFree(&result);
    }
    // The four mail figures summed over both instances, as a host reports them.
    std::map<std::string, long> figures()
    {
        std::map<std::string, long> sums;
        for (void *instance : {task, second}) {
            host.recorder().statistics.clear();
            if (instance != nullptr) table->statistics(host.context(), instance, nullptr);
            for (const auto &s : host.recorder().statistics)
                sums[s.name] += s.value;
        }
        return sums;
    }
    static long built(std::map<std::string, long> &f)
    {
        return f["AlertMailsAccepted"] + f["AlertMailsDeferred"] + f["AlertMailsFailed"] +
               f["AlertMailsUncertain"];
    }
    void *second = nullptr;
};

} // namespace

// The first attempt is made by one instance, the one that settles the mail is the other: the
// earlier state is taken back there, so the sums hold after every step.
TEST_F(States, AMailSettledByAnotherInstanceIsCountedOnce)
{
    struct Case {
        const char *first; // what the relay does to the first attempt
        const char *settled;
        long waitingAfterFirst;
    } cases[] = {
        {"down", "AlertMailsAccepted", 2},
        {"silent", "AlertMailsAccepted", 2},
        {"refuse", "AlertMailsFailed", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.first);
        peers::removeTree(spool());
        searchtest::SearchServer search;
        search.answer(
            successAnswer({{"ann", "ann@example.org", "A"}, {"bob", "bob@example.org", "B"}}));
        peers::SmtpPeer firstRelay;
        std::string how = c.first;
        if (how == "silent") firstRelay.on(-1, "END", SmtpAction::silent());
        if (how == "refuse") firstRelay.on(-1, "END", SmtpAction::reply("554 5.7.1 no\r\n"));
        int firstPort = how == "down" ? peers::unusedPort() : firstRelay.port();
        ASSERT_EQ(create(search.port(), firstPort, keys()), 0);
        process();
        auto after = figures();
        EXPECT_EQ(built(after), 2);
        EXPECT_EQ(pending(), after["AlertMailsDeferred"] + after["AlertMailsUncertain"]);
        EXPECT_EQ(pending(), c.waitingAfterFirst);

        peers::SmtpPeer relay;
        createSecond(search.port(), relay.port());
        flushAll(second);
        after = figures();
        EXPECT_EQ(built(after), 2) << "no mail counted twice";
        EXPECT_EQ(after[c.settled], 2);
        EXPECT_EQ(pending(), 0);
        EXPECT_EQ(after["AlertMailsDeferred"] + after["AlertMailsUncertain"], 0);
        table->destroyTask(host.context(), &second);
    }
}

// While the last mail of a batch waits for its reply, the two accepted before it are gone
// from the spool already: a crash there cannot send them again.
TEST_F(States, AMailAcceptedInsideABatchLeavesTheSpoolAtOnce)
{
    searchtest::SearchServer search;
    search.answer(successAnswer({{"ann", "ann@example.org", "A"},
                                 {"bob", "bob@example.org", "B"},
                                 {"cy", "cy@example.org", "C"}}));
    peers::SmtpPeer smtp;
    smtp.on(2, "END", SmtpAction::silent());
    ASSERT_EQ(create(search.port(), smtp.port(), keys()), 0);
    std::atomic<bool> running{true};
    std::atomic<int> fewest{3};
    std::thread watcher([&] {
        while (running) {
            int now = pending();
            if (smtp.messages().size() == 3 && now < fewest) fewest = now;
            usleep(5000);
        }
    });
    process();
    running = false;
    watcher.join();
    EXPECT_EQ(fewest, 1) << "only the unanswered mail stays while it waits";
    EXPECT_EQ(alertTask()->mailsAccepted, 2);
    EXPECT_EQ(alertTask()->mailsUncertain, 1);
}

// The same document mailed again (no ledger keeps it back) gives each agent the Message-ID of
// its first mail; another agent, and a changed text, give another.
TEST_F(States, AMailBuiltAgainCarriesTheSameMessageId)
{
    searchtest::SearchServer search;
    search.answer(
        successAnswer({{"ann", "ann@example.org", "A"}, {"bob", "bob@example.org", "B"}}));
    peers::SmtpPeer smtp;
    ASSERT_EQ(create(search.port(), smtp.port(), keys()), 0);
    process();
    process();
    auto copies = byMessageId(smtp);
    ASSERT_EQ(copies.size(), 2u);
    for (const auto &c : copies) {
        EXPECT_EQ(c.second, 2) << c.first;
        EXPECT_NE(c.first.find("@"), std::string::npos) << c.first;
    }
    snprintf(content, sizeof content, "Crude oil fell again.");
    process();
    EXPECT_EQ(byMessageId(smtp).size(), 4u) << "changed content, new mails";
}

// A spool whose work folder cannot be written (a file stands in its place): a mail the relay
// did not take is failed, with the cause, and the process result says the document is not
// done; one the relay took is accepted and the document is done.
TEST_F(States, AMailNeitherSentNorSpooledIsFailedAndItsDocumentUndone)
{
    searchtest::SearchServer search;
    search.answer(successAnswer({{"ann", "ann@example.org", "A"}}));
    mkdir(spool().c_str(), 0700);
    write("spool/tmp", "not a folder");
    peers::SmtpPeer smtp;
    struct Case {
        bool relayUp;
        const char *figure;
        intptr_t undone;
    } cases[] = {{false, "AlertMailsFailed", 1}, {true, "AlertMailsAccepted", 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.figure);
        ASSERT_EQ(create(search.port(), c.relayUp ? smtp.port() : peers::unusedPort(), keys()), 0);
        IndexCommand command = {HOST_COMMAND_PROCESS, &document};
        ProcessResult result = {};
        ASSERT_EQ(table->process(host.context(), task, &command, &result), 0);
        EXPECT_EQ(result.undone, c.undone);
        auto after = figures();
        EXPECT_EQ(after[c.figure], 1);
        EXPECT_EQ(built(after), 1);
        EXPECT_EQ(countStartingWith("Error, alert mail cannot be spooled in " + spool()), 1);
        EXPECT_EQ(undeliveredLines("ann@example.org"), c.relayUp ? 0 : 1);
        ModuleCommandResult writable = {};
        ASSERT_EQ(
            table->command(host.context(), task, MODULE_COMMAND_SPOOL_WRITABLE, nullptr, &writable),
            0);
        EXPECT_EQ(writable.number, 0);
        ASSERT_EQ(writable.textCount, 1);
        EXPECT_NE(std::string(writable.texts[0]).find("Not a directory"), std::string::npos);
        hostCommandResultFree(&writable);
    }
}

// Work files a process stopped mid-write left in tmp/, and the journals it kept for reuse in
// spare/, go when a task is created; one being written (locked) by a live process, and a fresh
// one of a live writer, stay.
TEST_F(States, LeftoversInTheWorkFolderGoAtTheNextStart)
{
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    mkdir(spool().c_str(), 0700);
    for (const char *folder : {"tmp", "spare"}) {
        SCOPED_TRACE(folder);
        mkdir((spool() + "/" + folder).c_str(), 0700);
        std::string dead = "1700000000-" + std::to_string(gone) + "-1.jnl";
        std::string live = "1700000000-" + std::to_string(getppid()) + "-2.msg";
        write("spool/" + std::string(folder) + "/" + dead, "task: Task\n");
        write("spool/" + std::string(folder) + "/" + live, "task: Task\n");
        ASSERT_EQ(create(peers::unusedPort(), peers::unusedPort(), keys()), 0);
        struct stat info;
        EXPECT_NE(stat((spool() + "/" + folder + "/" + dead).c_str(), &info), 0);
        EXPECT_EQ(stat((spool() + "/" + folder + "/" + live).c_str(), &info), 0);
    }
}
