// The spool's files on their own: a mail written and published, claimed by one holder at a
// time, counted while it waits, and refused when its file cannot be read whole.
#include "delivery/spool.h"
#include "peers/process_peer.h"

#include "support/files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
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
        MailMessage *message = nullptr;
        EXPECT_EQ(mailCreate(&message, 1, "alerts@example.org", "ann@example.org,bob@example.org",
                             nullptr, "127.0.0.1", 25, "localhost"),
                  MAIL_OK);
        char subject[] = "Oil", body[] = "Oil prices rose.\n";
        EXPECT_EQ(mailSetSubject(message, subject), MAIL_OK);
        EXPECT_EQ(mailSetBody(message, body), MAIL_OK);
        SpoolEntry entry;
        EXPECT_EQ(spoolWrite(&spool, message, &entry, 0), 0);
        spoolPublish(&spool, &entry, 1);
        std::string path = entry.path != nullptr ? entry.path : "";
        spoolRelease(&entry);
        mailFree(&message);
        return path;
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
        {"no blank line", "task: Alerts\nfrom: alerts@example.org\n", true, -1},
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
        } else {
            EXPECT_EQ(entry.fd, -1) << c.what << ": the descriptor is closed";
            EXPECT_EQ(entry.text, nullptr) << c.what;
        }
        spoolRelease(&entry);
        if (!c.peerCloses) close(pair[1]);
    }
}

} // namespace
