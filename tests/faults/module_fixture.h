// module_fixture.h - the alert module driven in-process for the fault tests: a recording host,
// a task built from keys, a fresh working directory (downloads land there) and helpers that
// count what an SMTP peer received and what the module logged.
#ifndef ALERT_TESTS_FAULTS_MODULE_FIXTURE_H
#define ALERT_TESTS_FAULTS_MODULE_FIXTURE_H

#include "alert/alert.h"
#include "config/config.h"
#include "peers/process_peer.h"
#include "peers/smtp_peer.h"
#include "peers/tcp_peer.h"
#include "support/files.h"
#include "search_server.h"
#include "test_host.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace faults
{

// Each test gets a fresh temporary working directory with two template files, a started host and a
// document record; create() builds the task from keys, process() feeds the document, and TearDown
// destroys the task, returns to the starting directory and removes the temporary tree, in that
// order.
class ModuleFixture : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The starting directory is saved because SetUp then changes into the temporary one, and
        // TearDown must change back before removing it.
        char here[4096];
        ASSERT_NE(getcwd(here, sizeof here), nullptr);
        home = here;
        dir = peers::makeTempDirectory("alert-faults");
        ASSERT_FALSE(dir.empty());
        ASSERT_EQ(chdir(dir.c_str()), 0);
        write("mail.txt", "Dear USERNAME (AGENTNAME): ZNETITLE at ZNEREFERENCE\nZNECONTENT\n");
        write("attach.txt", "Attached for USERNAME: ZNETITLE\n");
        // Every later module call goes through the entry table returned here, so a null table ends
        // the test.
        table = host.start();
        ASSERT_NE(table, nullptr);
        host.recorder().fields["TITLE"] = {"oil"};
        // The record points at the fixture's own buffers, so a test that writes a new URL into
        // reference changes what the next process() feeds without rebuilding the record.
        document.title = title;
        document.reference = reference;
        document.content = content;
    }
    void TearDown() override
    {
        destroy();
        if (chdir(home.c_str()) != 0) ADD_FAILURE() << "cannot return to " << home;
        peers::removeTree(dir);
    }
    void write(const std::string &name, const std::string &text)
    {
        fileWriteAll((dir + "/" + name).c_str(), text.data(), (int)text.size());
    }
    // Creates the task from the default keys with changes (an empty value removes a key).
    int create(int searchPort, int smtpPort, std::map<std::string, std::string> changes = {})
    {
        // Any earlier task is destroyed first, so a test may call create() repeatedly and only the
        // newest task is live.
        destroy();
        std::map<std::string, std::string> keys = {
            {"KOVASERVER", "127.0.0.1:" + std::to_string(searchPort)},
            {"SMTPSERVER", "127.0.0.1"},
            {"SMTPPORT", std::to_string(smtpPort)},
            {"SMTPSENDFROM", "alerts@example.org"},
            {"SMTPSUBJECT", "Alert USERNAME: ZNETITLE"},
            {"Template", dir + "/mail.txt"},
            {"ATTACHMENTTemplate", dir + "/attach.txt"},
            {"FIELDS", "TITLE"},
            {"FIELDMAPPINGS", "DRETITLE"},
            {"KOVATIMEOUT", "400"},
            {"KOVARETRIES", "1"},
            {"ALERTRETRAINEDAGENTSONLY", "no"},
            {"NextTask", "Next"},
        };
        // Changes override the defaults, and an empty value erases the key: {"NextTask", ""} drops
        // NextTask, and process() then fails its check for "Next".
        for (auto &change : changes) {
            if (change.second.empty())
                keys.erase(change.first);
            else
                keys[change.first] = change.second;
        }
        // The keys form one [Task] section in std::map order, which is sorted, so
        // ATTACHMENTTemplate is written before FIELDMAPPINGS.
        std::string text = "[Task]\n";
        for (auto &key : keys)
            text += key.first + "=" + key.second + "\n";
        ConfigFile *config = testhost::makeConfig(text);
        int result = table->createTask(host.context(), &task, "Task", config);
        configRelease(&config);
        // Lines logged while the task was being created are dropped, so the counting helpers see
        // only what processing logged.
        host.clearLines();
        return result;
    }
    void destroy()
    {
        if (task != nullptr) table->destroyTask(host.context(), &task);
    }
    void process()
    {
        // The same record is fed on every call; a failed ASSERT here leaves only this helper, not
        // the calling test.
        IndexCommand command = {HOST_COMMAND_PROCESS, &document};
        ProcessResult result = {};
        ASSERT_EQ(table->process(host.context(), task, &command, &result), 0);
        EXPECT_STREQ(result.nextTask, "Next");
    }
    // The cast lets tests read the counters the module keeps on its task.
    AlertTask *alertTask() { return static_cast<AlertTask *>(task); }
    std::vector<std::string> documentLines() { return host.lines(4); }
    // Lines of the processing slot that begin with prefix.
    int countStartingWith(const std::string &prefix)
    {
        int n = 0;
        for (const testhost::LogLine &line : host.recorder().lines)
            n += line.slot == 4 && line.text.rfind(prefix, 0) == 0;
        return n;
    }
    int undeliveredLines(const std::string &address)
    {
        return countStartingWith("Error, alert mail to " + address + " not delivered");
    }
    // Messages of the peer whose envelope names address.
    static int messagesTo(const peers::SmtpPeer &smtp, const std::string &address)
    {
        int n = 0;
        for (const std::vector<std::string> &recipients : smtp.recipients())
            for (const std::string &r : recipients)
                n += r == "<" + address + ">";
        return n;
    }

    // Copies of each Message-ID line the peer received.
    static std::map<std::string, int> byMessageId(const peers::SmtpPeer &smtp)
    {
        std::map<std::string, int> copies;
        for (const std::string &m : smtp.messages()) {
            size_t at = m.find("Message-ID: ");
            // The key runs from "Message-ID: " to the next CR or LF; every message without that
            // header is counted under the empty key.
            copies[at == std::string::npos ? "" : m.substr(at, m.find_first_of("\r\n", at) - at)]++;
        }
        return copies;
    }

    testhost::TestHost host;
    ModuleEntryTable *table = nullptr;
    void *task = nullptr;
    std::string home, dir;
    char title[256] = "Oil prices rise";
    // The larger buffer leaves room for the long URLs tests write into it with snprintf.
    char reference[8192] = "http://docs.example.org/news/oil.html";
    char content[256] = "Crude oil rose sharply.";
    DocumentRecord document = {};
};

} // namespace faults

#endif
