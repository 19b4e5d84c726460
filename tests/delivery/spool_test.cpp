// The spool's files on their own: a mail written and published, claimed by one holder at a
// time, counted while it waits, and refused when its file cannot be read whole.
#include "delivery/spool.h"
#include "delivery/spool_internal.h"
#include "peers/process_peer.h"

#include "support/files.h"
#include "support/strbuf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

struct Lines {
    std::vector<std::string> seen;
    static void log(void *context, const char *line)
    {
        static_cast<Lines *>(context)->seen.push_back(line);
    }
};

class SpoolFiles : public ::testing::Test
{
  protected:
    std::string dir;
    Lines lines;
    Spool spool{};

    void SetUp() override
    {
        dir = peers::makeTempDirectory("alert-spool");
        ASSERT_FALSE(dir.empty());
        spool.directory = dir.c_str();
        spool.owner = "Alerts";
        spool.retryMinimum = 60;
        spool.retryMaximum = 3600;
        spool.maximumAge = 86400;
        spool.log = Lines::log;
        spool.context = &lines;
    }
    void TearDown() override { peers::removeTree(dir); }

    // Writes and publishes one mail to ann and bob; the path of its file.
    std::string spoolOne()
    {
        MailMessage *message = newMail("Oil prices rose.\n");
        SpoolEntry entry;
        EXPECT_EQ(spoolWrite(&spool, message, &entry), 0);
        spoolPublish(&spool, &entry, 1);
        std::string path = entry.path != nullptr ? entry.path : "";
        spoolRelease(&entry);
        mailFree(&message);
        return path;
    }
    // A mail to ann and bob with the body given.
    static MailMessage *newMail(const std::string &text)
    {
        MailMessage *message = nullptr;
        EXPECT_EQ(mailCreate(&message, 1, "alerts@example.org", "ann@example.org,bob@example.org",
                             nullptr, "127.0.0.1", 25, "localhost"),
                  MAIL_OK);
        char subject[] = "Oil";
        EXPECT_EQ(mailSetSubject(message, subject), MAIL_OK);
        EXPECT_EQ(mailSetBody(message, text.c_str()), MAIL_OK);
        return message;
    }
};

TEST_F(SpoolFiles, AClaimedFileIsNotClaimedTwice)
{
    std::string path = spoolOne();
    ASSERT_EQ(path.rfind(dir + "/", 0), 0u) << "published into the spool, not left in tmp/";
    SpoolEntry first, second;
    ASSERT_EQ(spoolClaim(path.c_str(), &first), 0);
    EXPECT_STREQ(first.task, "Alerts");
    EXPECT_STREQ(first.from, "alerts@example.org");
    ASSERT_EQ(first.to->count, 2);
    EXPECT_STREQ(first.to->items[1], "bob@example.org");
    EXPECT_NE(strstr(first.text, "Oil prices rose."), nullptr);
    EXPECT_EQ(spoolClaim(path.c_str(), &second), -1);
    spoolRelease(&first);
    ASSERT_EQ(spoolClaim(path.c_str(), &second), 0);
    spoolRelease(&second);
    EXPECT_TRUE(lines.seen.empty());
}

// The folders are made when a write first misses them, also when they went away meanwhile.
TEST_F(SpoolFiles, TheFoldersAreMadeWhenMissing)
{
    ASSERT_EQ(spoolOne().rfind(dir + "/", 0), 0u);
    struct stat info;
    for (const char *folder : {SPOOL_WORK_FOLDER, SPOOL_FAILED_FOLDER})
        EXPECT_EQ(stat((dir + "/" + folder).c_str(), &info), 0) << folder;
    peers::removeTree(dir);
    std::string path = spoolOne();
    EXPECT_EQ(path.rfind(dir + "/", 0), 0u);
    EXPECT_EQ(path.find(dir + "/" SPOOL_WORK_FOLDER "/"), std::string::npos) << path;
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    EXPECT_TRUE(lines.seen.empty());
}

// Every thread has written its files before any of them publishes.
class Barrier
{
  public:
    explicit Barrier(int count) : left(count) {}
    void wait()
    {
        std::unique_lock<std::mutex> hold(lock);
        if (--left == 0) all.notify_all();
        all.wait(hold, [this] { return left == 0; });
    }

  private:
    std::mutex lock;
    std::condition_variable all;
    int left;
};

// Batches written on several threads at once are made durable together: with a wait allowed,
// the first to publish gathers every other thread's batch into its group; with none, each may
// go alone. Either way every mail ends in the spool whole, once, and nothing stays in tmp/.
TEST_F(SpoolFiles, BatchesOfSeveralThreadsArePublishedWhole)
{
    constexpr int kThreads = 4, kMails = 6, kRounds = 3;
    spool.log = nullptr; // written from several threads; the files tell what happened
    auto writeBatch = [this](int thread, int round, Barrier *written) {
        std::vector<MailMessage *> messages;
        std::vector<SpoolEntry> entries(kMails);
        for (int i = 0; i < kMails; i++) {
            messages.push_back(newMail("mail " + std::to_string(thread) + "/" +
                                       std::to_string(round) + "/" + std::to_string(i) +
                                       " of delay " + std::to_string(spool.commitDelayMs) +
                                       "\n"));
            EXPECT_EQ(spoolWrite(&spool, messages.back(), &entries[(size_t)i]), 0);
        }
        written->wait();
        spoolPublish(&spool, entries.data(), kMails);
        for (int i = 0; i < kMails; i++) {
            spoolRelease(&entries[(size_t)i]);
            mailFree(&messages[(size_t)i]);
        }
    };
    struct Case {
        int delayMs;
        unsigned long long fewestGroups, mostGroups;
    } cases[] = {{20000, kRounds, kRounds}, {0, kRounds, kRounds * kThreads}};
    for (const Case &c : cases) {
        spool.commitDelayMs = c.delayMs;
        unsigned long long before = spoolCommitGroups();
        for (int round = 0; round < kRounds; round++) {
            Barrier written(kThreads);
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; t++)
                threads.emplace_back(writeBatch, t, round, &written);
            for (std::thread &thread : threads)
                thread.join();
        }
        unsigned long long groups = spoolCommitGroups() - before;
        EXPECT_GE(groups, c.fewestGroups) << "delay " << c.delayMs;
        EXPECT_LE(groups, c.mostGroups) << "delay " << c.delayMs;
    }
    EXPECT_EQ(spoolPending((dir + "/" SPOOL_WORK_FOLDER).c_str()), 0) << "nothing left in tmp/";
    EXPECT_EQ(spoolPending(dir.c_str()), 2 * kThreads * kMails * kRounds);
    // the batches were let go unsettled, as by a process that stopped: the next pass's split
    // makes each mail a file of its own
    spoolJournalRecover(&spool, dir.c_str());
    EXPECT_EQ(spoolPending(dir.c_str()), 2 * kThreads * kMails * kRounds);
    std::vector<std::string> bodies;
    std::unique_ptr<DIR, int (*)(DIR *)> folder(opendir(dir.c_str()), &closedir);
    ASSERT_NE(folder, nullptr);
    for (struct dirent *e; (e = readdir(folder.get())) != nullptr;) {
        if (strstr(e->d_name, SPOOL_SUFFIX) == nullptr) continue;
        SpoolEntry entry;
        ASSERT_EQ(spoolClaim((dir + "/" + e->d_name).c_str(), &entry), 0) << e->d_name;
        const char *body = strstr(entry.text, "mail ");
        ASSERT_NE(body, nullptr) << e->d_name;
        bodies.emplace_back(body, strcspn(body, "\r\n"));
        spoolRelease(&entry);
    }
    std::sort(bodies.begin(), bodies.end());
    EXPECT_EQ(bodies.size(), 2u * kThreads * kMails * kRounds);
    EXPECT_EQ(std::adjacent_find(bodies.begin(), bodies.end()), bodies.end()) << "each once";
}

// The names in folder that end with suffix, sorted.
std::vector<std::string> namesIn(const std::string &folder, const std::string &suffix)
{
    std::vector<std::string> names;
    std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(folder.c_str()), &closedir);
    for (struct dirent *e; d != nullptr && (e = readdir(d.get())) != nullptr;) {
        std::string name = e->d_name;
        if (name[0] != '.' && name.size() > suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

class SpoolJournals : public SpoolFiles
{
  protected:
    static constexpr int kMails = 3;
    std::vector<MailMessage *> messages;
    SpoolEntry entries[kMails];

    // A batch of three mails published: one journal, no file of its own yet.
    void publishBatch()
    {
        for (int i = 0; i < kMails; i++) {
            messages.push_back(newMail("mail " + std::to_string(i) + "\n"));
            ASSERT_EQ(spoolWrite(&spool, messages.back(), &entries[i]), 0);
        }
        spoolPublish(&spool, entries, kMails);
        for (const SpoolEntry &e : entries)
            ASSERT_TRUE(e.written && e.journal != nullptr) << "in the journal";
        ASSERT_EQ(namesIn(dir, SPOOL_JOURNAL_SUFFIX).size(), 1u);
        ASSERT_TRUE(namesIn(dir, SPOOL_SUFFIX).empty());
        ASSERT_EQ(spoolPending(dir.c_str()), kMails);
    }
    void settle(int i, int state, const char *reply)
    {
        messages[(size_t)i]->deliveryStatus = state;
        if (reply != nullptr) messages[(size_t)i]->deliveryText = strdup(reply);
        spoolSettle(&spool, &entries[i], messages[(size_t)i]);
    }
    std::string body(const std::string &path)
    {
        SpoolEntry entry;
        if (spoolClaim(path.c_str(), &entry) != 0) return "";
        const char *text = strstr(entry.text, "mail ");
        std::string found = text != nullptr ? std::string(text, strcspn(text, "\r\n")) : "";
        spoolRelease(&entry);
        return found;
    }
    std::string journal() { return dir + "/" + namesIn(dir, SPOOL_JOURNAL_SUFFIX).at(0); }
    // Passes from now on: each mail they offer is named in *offered ("mail N") and accepted.
    void acceptEveryPass(std::vector<std::string> *offered)
    {
        spool.log = nullptr;
        spool.context = offered;
        spool.rebuild = [](void *context, const SpoolEntry *e) {
            const char *body = strstr(e->text, "mail ");
            static_cast<std::vector<std::string> *>(context)->emplace_back(body, 6);
            return newMail("again\n");
        };
        spool.send = [](void *, MailBatch *batch, SpoolEntry *) {
            for (int i = 0; i < batch->count; i++)
                batch->messages[i]->deliveryStatus = MAIL_DELIVERY_ACCEPTED;
        };
    }
    void TearDown() override
    {
        for (SpoolEntry &e : entries)
            spoolRelease(&e);
        for (MailMessage *&m : messages)
            mailFree(&m);
        SpoolFiles::TearDown();
    }
};

// Accepted, deferred and refused in one batch: when the last settles, the deferred mail is a
// file of its own due at its next attempt, the refused one lies in failed/ with its reply, the
// accepted one is nowhere, and the journal is gone.
TEST_F(SpoolJournals, ABatchSettledLeavesOnlyItsUnsettledMails)
{
    publishBatch();
    std::string deferredName = entries[1].name, failedName = entries[2].name;
    settle(0, MAIL_DELIVERY_ACCEPTED, nullptr);
    settle(2, MAIL_DELIVERY_FAILED, "550 no such user");
    EXPECT_EQ(spoolPending(dir.c_str()), 1) << "the accepted mail stops waiting at once";
    time_t before = time(nullptr);
    settle(1, MAIL_DELIVERY_DEFERRED, "451 later");
    EXPECT_TRUE(namesIn(dir, SPOOL_JOURNAL_SUFFIX).empty());
    EXPECT_EQ(namesIn(dir, SPOOL_SUFFIX), std::vector<std::string>{deferredName});
    EXPECT_EQ(body(dir + "/" + deferredName), "mail 1");
    struct stat info;
    ASSERT_EQ(stat((dir + "/" + deferredName).c_str(), &info), 0);
    EXPECT_GE(info.st_mtime, before + spool.retryMinimum) << "stamped with its next attempt";
    std::string failed = dir + "/" SPOOL_FAILED_FOLDER "/" + failedName;
    EXPECT_EQ(body(failed), "mail 2");
    char *reply = nullptr;
    ASSERT_GT(fileReadAll((failed + ".reply").c_str(), &reply), 0);
    EXPECT_STREQ(reply, "550 no such user\n");
    free(reply);
    EXPECT_TRUE(namesIn(dir + "/" SPOOL_WORK_FOLDER, "").empty()) << "nothing left in tmp/";
}

// Mails a batch deferred stay together in a new journal whose time is their first next
// attempt: passes before it leave the journal unread, and a pass that finds some of its mails
// not yet due stamps it with the first of those. A flush sends them all from it.
TEST_F(SpoolJournals, AJournalOfDeferredMailsIsDueAtItsFirstNextAttempt)
{
    publishBatch();
    time_t before = time(nullptr);
    for (int i = 0; i < kMails; i++)
        settle(i, MAIL_DELIVERY_DEFERRED, "451 later");
    ASSERT_EQ(namesIn(dir, SPOOL_JOURNAL_SUFFIX).size(), 1u);
    auto stamp = [this] {
        struct stat info;
        return stat(journal().c_str(), &info) == 0 ? (long long)info.st_mtime : -1;
    };
    long long due = stamp();
    EXPECT_GE(due, before + spool.retryMinimum) << "stamped with the first next attempt";
    EXPECT_LE(due, time(nullptr) + spool.retryMinimum);
    std::vector<std::string> offered;
    acceptEveryPass(&offered);
    // read anyway (as a writer that stamped nothing leaves it), nothing is due: stamped again
    int held = open(journal().c_str(), O_RDONLY | O_CLOEXEC);
    spoolStampNext(held, 0);
    close(held);
    spoolPass(&spool, nullptr, 0, 0);
    EXPECT_TRUE(offered.empty());
    EXPECT_EQ(stamp(), due);
    spoolPass(&spool, nullptr, 1, 0);
    EXPECT_EQ(offered, (std::vector<std::string>{"mail 0", "mail 1", "mail 2"}));
    EXPECT_EQ(spoolPending(dir.c_str()), 0);
}

// A journal done with is kept for the next batch and written over; one whose spool was removed
// meanwhile is dropped, not written into: the next batch still reaches the disk.
TEST_F(SpoolJournals, AJournalKeptForReuseNeverHidesABatch)
{
    for (const char *what : {"reused", "spool made anew"}) {
        SCOPED_TRACE(what);
        publishBatch();
        for (int i = 0; i < kMails; i++)
            settle(i, MAIL_DELIVERY_ACCEPTED, nullptr);
        EXPECT_EQ(namesIn(dir + "/" SPOOL_SPARE_FOLDER, SPOOL_JOURNAL_SUFFIX).size(), 1u);
        EXPECT_EQ(spoolPending(dir.c_str()), 0);
        for (MailMessage *&m : messages)
            mailFree(&m);
        messages.clear();
        if (std::string(what) == "spool made anew") peers::removeTree(dir);
    }
    publishBatch();
    EXPECT_TRUE(lines.seen.empty()) << lines.seen[0];
    spoolJournalsClose(dir.c_str());
}

// A process that stops mid-batch leaves its journal: no pass splits it while it is held, the
// next one after makes each mail not yet accepted a file of its own, never the accepted one.
TEST_F(SpoolJournals, AJournalLeftBehindIsSplitWithoutItsAcceptedMails)
{
    publishBatch();
    std::string names[] = {entries[0].name, entries[1].name, entries[2].name};
    settle(1, MAIL_DELIVERY_ACCEPTED, nullptr);
    spoolJournalRecover(&spool, dir.c_str());
    EXPECT_TRUE(namesIn(dir, SPOOL_SUFFIX).empty()) << "held by its batch: not split";
    Spool other = spool;
    other.owner = "Others";
    for (SpoolEntry &e : entries)
        spoolRelease(&e); // as the process stopping
    spoolJournalRecover(&other, dir.c_str());
    EXPECT_TRUE(namesIn(dir, SPOOL_SUFFIX).empty()) << "another owner's passes leave it";
    EXPECT_EQ(spoolPending(dir.c_str()), 2);
    spoolJournalRecover(&spool, dir.c_str());
    EXPECT_EQ(namesIn(dir, SPOOL_SUFFIX), (std::vector<std::string>{names[0], names[2]}));
    EXPECT_EQ(body(dir + "/" + names[2]), "mail 2");
    EXPECT_TRUE(namesIn(dir, SPOOL_JOURNAL_SUFFIX).empty());
    EXPECT_EQ(spoolPending(dir.c_str()), 2);
    ASSERT_EQ(lines.seen.size(), 1u);
    EXPECT_NE(lines.seen[0].find("split into 2 spool files"), std::string::npos) << lines.seen[0];
}

// A pass sends a journal its writer left as one batch under the journal's one lock, no more
// mails than the pass may send, the rest left waiting in it; a mail accepted before the stop
// is never offered again, and a journal with nothing left leaves the spool. What an earlier,
// longer batch left after the last mail is never read as one.
TEST_F(SpoolJournals, APassSendsFromTheJournalWithinItsLimit)
{
    // a longer batch before: its journal, kept for reuse, is written over and keeps its length
    std::vector<SpoolEntry> longer(5);
    std::vector<MailMessage *> longerMails;
    for (SpoolEntry &e : longer) {
        longerMails.push_back(newMail(std::string(4000, 'x') + "\n"));
        ASSERT_EQ(spoolWrite(&spool, longerMails.back(), &e), 0);
    }
    spoolPublish(&spool, longer.data(), (int)longer.size());
    for (size_t i = 0; i < longer.size(); i++) {
        longerMails[i]->deliveryStatus = MAIL_DELIVERY_ACCEPTED;
        spoolSettle(&spool, &longer[i], longerMails[i]);
        mailFree(&longerMails[i]);
    }
    publishBatch();
    settle(0, MAIL_DELIVERY_ACCEPTED, nullptr);
    for (SpoolEntry &e : entries)
        spoolRelease(&e); // as the process stopping
    std::vector<std::string> offered;
    acceptEveryPass(&offered);
    spoolPass(&spool, nullptr, 1, 1);
    EXPECT_EQ(offered, std::vector<std::string>{"mail 1"});
    EXPECT_EQ(spoolPending(dir.c_str()), 1);
    spoolPass(&spool, nullptr, 1, 0);
    EXPECT_EQ(offered, (std::vector<std::string>{"mail 1", "mail 2"}));
    EXPECT_EQ(spoolPending(dir.c_str()), 0);
    EXPECT_TRUE(namesIn(dir, SPOOL_JOURNAL_SUFFIX).empty());
    EXPECT_TRUE(namesIn(dir, SPOOL_SUFFIX).empty()) << "sent from the journal, no file made";
}

// A journal damaged on disk: a record whose text no longer reads goes to failed/ with why, the
// others become files; a journal cut inside a record is kept in failed/ once its whole records
// are out.
TEST_F(SpoolJournals, ADamagedJournalLosesNoReadableMail)
{
    struct Case {
        const char *what;
        bool cut; // else one byte of the second mail changed
        std::vector<int> files, failed;
    } cases[] = {{"a changed byte", false, {0, 2}, {1}}, {"cut in its last record", true, {0, 1}, {}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        publishBatch();
        std::string names[] = {entries[0].name, entries[1].name, entries[2].name};
        std::string path = journal();
        for (SpoolEntry &e : entries)
            spoolRelease(&e);
        char *text = nullptr;
        int length = fileReadAll(path.c_str(), &text);
        ASSERT_GT(length, 0);
        std::string content(text, (size_t)length);
        free(text);
        if (c.cut) content.resize(content.size() - 5);
        else content[content.find("mail 1")] = 'M';
        ASSERT_TRUE(fileWriteAll(path.c_str(), content.data(), (int)content.size()));
        spoolJournalRecover(&spool, dir.c_str());
        std::vector<std::string> files, failed;
        for (int i : c.files)
            files.push_back(names[i]);
        for (int i : c.failed)
            failed.push_back(names[i]);
        std::sort(files.begin(), files.end());
        EXPECT_EQ(namesIn(dir, SPOOL_SUFFIX), files);
        EXPECT_EQ(namesIn(dir + "/" SPOOL_FAILED_FOLDER, SPOOL_SUFFIX), failed);
        EXPECT_EQ(namesIn(dir + "/" SPOOL_FAILED_FOLDER, SPOOL_JOURNAL_SUFFIX).size(),
                  c.cut ? 1u : 0u);
        EXPECT_TRUE(namesIn(dir, SPOOL_JOURNAL_SUFFIX).empty());
        peers::removeTree(dir);
        for (MailMessage *&m : messages)
            mailFree(&m);
        messages.clear();
    }
}

// Only published mails wait: the work folder, failed mails and their replies do not count.
TEST_F(SpoolFiles, PendingCountsThePublishedMailsOnly)
{
    EXPECT_EQ(spoolPending(dir.c_str()), 0);
    spoolOne();
    spoolOne();
    std::string stray[] = {dir + "/" SPOOL_FAILED_FOLDER "/1-1-1" SPOOL_SUFFIX,
                           dir + "/" SPOOL_FAILED_FOLDER "/1-1-1" SPOOL_SUFFIX ".reply",
                           dir + "/" SPOOL_WORK_FOLDER "/2-2-2" SPOOL_SUFFIX,
                           dir + "/.hidden" SPOOL_SUFFIX, dir + "/notes.txt"};
    for (const std::string &path : stray)
        ASSERT_TRUE(fileWriteAll(path.c_str(), "x", 1)) << path;
    EXPECT_EQ(spoolPending(dir.c_str()), 2);
    EXPECT_EQ(spoolPending((dir + "/missing").c_str()), 0);
}

// The claim's read goes to the end of the file or fails: a text cut by a read error is never
// taken for a whole mail, even when what arrived already parses as one. The file's bytes come
// through a local socket, whose read fails after its wait once they are in.
TEST_F(SpoolFiles, AReadErrorIsNeverAShortFile)
{
    const std::string head = "task: Alerts\nfrom: alerts@example.org\nto: ann@example.org\n"
                             "attempts: 0\nfirst: 1\nnext: 1\nstate: new\n\n";
    struct Case {
        const char *what;
        std::string sent;
        bool peerCloses; // the end of the text is seen; else the next read fails
        int expected;
    } cases[] = {
        {"whole", head + "Subject: Oil\r\n\r\nOil prices rose.\r\n", true, 0},
        {"cut by a read error", head + "Subject: Oil\r\n\r\nOil pri", false, -1},
        {"read error before any byte", "", false, -1},
        {"no blank line", "task: Alerts\nfrom: alerts@example.org\n", true, SPOOL_DAMAGED},
    };
    for (const Case &c : cases) {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        struct timeval wait = {0, 100 * 1000};
        ASSERT_EQ(setsockopt(pair[0], SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait), 0);
        ASSERT_EQ(write(pair[1], c.sent.data(), c.sent.size()), (ssize_t)c.sent.size());
        if (c.peerCloses) close(pair[1]);
        SpoolEntry entry;
        EXPECT_EQ(spoolReadHeld(pair[0], (dir + "/1-1-1.msg").c_str(), &entry), c.expected)
            << c.what;
        if (c.expected == 0) {
            EXPECT_EQ(entry.fd, pair[0]) << c.what << ": the entry holds the file";
            EXPECT_STREQ(entry.name, "1-1-1.msg");
            EXPECT_NE(strstr(entry.text, "Oil prices rose."), nullptr);
        } else if (c.expected == SPOOL_DAMAGED) {
            EXPECT_EQ(entry.fd, pair[0]) << c.what << ": held until it is set aside";
            EXPECT_STREQ(entry.damage, "the header is cut") << c.what;
            EXPECT_EQ(entry.text, nullptr) << c.what;
        } else {
            EXPECT_EQ(entry.fd, -1) << c.what << ": the descriptor is closed";
            EXPECT_EQ(entry.text, nullptr) << c.what;
        }
        spoolRelease(&entry);
        if (!c.peerCloses) close(pair[1]);
    }
}

} // namespace

namespace
{

// A file as the writer leaves it, then edited: each damage is named, and nothing of the entry
// is kept; the file of the format before (no version, length or checksum) still reads when its
// fields do.
// The processor's sum and the table's agree at every length and alignment: a file written
// on one machine reads on another.
TEST(SpoolFormat, TheChecksumIsTheSameWithAndWithoutTheProcessorsInstructions)
{
    EXPECT_EQ(spoolChecksum("123456789", 9), 0xE3069283u) << "CRC-32C check value";
    EXPECT_EQ(spoolChecksumPortable("123456789", 9), 0xE3069283u);
    char bytes[64];
    for (size_t i = 0; i < sizeof bytes; i++)
        bytes[i] = (char)(i * 151 + 7);
    for (size_t start = 0; start < 8; start++)
        for (size_t length = 0; start + length <= sizeof bytes; length++)
            ASSERT_EQ(spoolChecksum(bytes + start, length),
                      spoolChecksumPortable(bytes + start, length))
                << "from " << start << ", " << length << " bytes";
}

TEST(SpoolFormat, EveryDamageIsNamedAndLeavesNoPartialEntry)
{
    SpoolEntry written{};
    written.fd = -1;
    written.task = strdup("Alerts");
    written.from = strdup("alerts@example.org");
    written.to = stringListCreate(1);
    ASSERT_EQ(stringListAddCopy(written.to, "ann@example.org"), STRBUF_OK);
    ASSERT_EQ(stringListAddCopy(written.to, "bob@example.org"), STRBUF_OK);
    written.attempts = 2;
    written.first = 1700000000;
    written.next = 1700000120;
    written.state = MAIL_DELIVERY_DEFERRED;
    written.text = strdup("Subject: Oil\r\n\r\nOil prices rose.\r\n");
    size_t length = 0;
    char *formatted = spoolFormat(&written, &length);
    ASSERT_NE(formatted, nullptr);
    const std::string file(formatted, length);
    free(formatted);
    const std::string legacy = file.substr(file.find("task: "));
    auto replaced = [&](const std::string &from, const std::string &to) {
        std::string edited = file;
        return edited.replace(edited.find(from), from.size(), to);
    };
    std::string flipped = file;
    flipped[flipped.size() - 5] ^= 0x20;
    struct Case {
        const char *what;
        std::string text;
        const char *why; // null: reads as written
    } cases[] = {
        {"as written", file, nullptr},
        {"the older format", legacy, nullptr},
        {"cut inside the header", file.substr(0, file.find("attempts")), "the file is cut short"},
        {"cut in the body", file.substr(0, file.size() - 6), "the file is cut short"},
        {"an added to: line", replaced("to: bob", "to: eve@example.org\nto: bob"),
         "the file is longer than it says"},
        {"a sender with a parameter",
         replaced("alerts@example.org", "a@example.org NOTIFY=SUCCESS"),
         "the file is longer than it says"},
        {"a flipped byte", flipped, "the checksum does not match"},
        {"a wrong version", replaced("version: 2", "version: 3"),
         "the format version is not known"},
        {"a length mismatch", replaced("length: ", "length: 1"), "the file is cut short"},
        {"garbage",
         "\x7f"
         "ELF\x02\x01\x01",
         "not a spool file"},
        {"empty", "", "not a spool file"},
        {"a NUL byte", replaced("Oil prices", std::string("Oil\0prices", 10)),
         "the file holds a NUL byte"},
        {"older: a sender with a parameter",
         "task: Alerts\nfrom: a@example.org NOTIFY=SUCCESS\nto: ann@example.org\nattempts: 0\n"
         "first: 1\nnext: 1\nstate: new\n\nSubject: x\r\n\r\nx\r\n",
         "the sender is not a plain mail address"},
        {"older: two recipients in one line",
         "task: Alerts\nfrom: a@example.org\nto: ann@example.org, eve@example.org\nattempts: 0\n"
         "first: 1\nnext: 1\nstate: new\n\nSubject: x\r\n\r\nx\r\n",
         "a recipient is not a plain mail address"},
        {"older: an added to: line after the state",
         "task: Alerts\nfrom: a@example.org\nto: ann@example.org\nattempts: 0\nfirst: 1\nnext: "
         "1\nstate: new\nto: eve@example.org\n\nSubject: x\r\n\r\nx\r\n",
         "a field given twice or out of its place"},
        {"older: cut inside the header", legacy.substr(0, legacy.find("first")),
         "the header is cut"},
        {"older: no recipient",
         "task: Alerts\nfrom: a@example.org\nattempts: 0\nfirst: 1\nnext: 1\nstate: new\n\nx",
         "a field is missing"},
        {"older: attempts past the range",
         "task: Alerts\nfrom: a@example.org\nto: ann@example.org\nattempts: 99999999999\nfirst: "
         "1\nnext: 1\nstate: new\n\nx",
         "the attempts are no number"},
    };
    for (const Case &c : cases) {
        SpoolEntry entry{};
        entry.fd = -1;
        char *why = nullptr;
        int result = spoolParse(c.text.data(), c.text.size(), &entry, &why);
        if (c.why == nullptr) {
            EXPECT_EQ(result, 0) << c.what << ": " << (why ? why : "");
            EXPECT_STREQ(entry.from, "alerts@example.org") << c.what;
            ASSERT_NE(entry.to, nullptr) << c.what;
            EXPECT_EQ(entry.to->count, 2) << c.what;
            EXPECT_EQ(entry.attempts, 2) << c.what;
            EXPECT_EQ(entry.next, 1700000120) << c.what;
            EXPECT_EQ(entry.state, MAIL_DELIVERY_DEFERRED) << c.what;
            EXPECT_STREQ(entry.text, written.text) << c.what;
            char *again = spoolFormat(&entry, &length);
            EXPECT_EQ(std::string(again, length), file) << c.what << ": rewritten as written";
            free(again);
        } else {
            EXPECT_EQ(result, SPOOL_DAMAGED) << c.what;
            EXPECT_STREQ(why, c.why) << c.what;
            EXPECT_TRUE(entry.task == nullptr && entry.from == nullptr && entry.to == nullptr &&
                        entry.text == nullptr)
                << c.what << ": no partial entry";
        }
        free(why);
        spoolRelease(&entry);
    }
    spoolRelease(&written);
}

} // namespace
