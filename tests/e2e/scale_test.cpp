/* scale_test.cpp - the host at scale on the whole road: several workers give the same mails
 * as one, and a run killed with SIGKILL and resumed from its state file loses no document
 * and repeats only those that were in flight. */
#include "road.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <map>
#include <random>
#include <sstream>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using nlohmann::json;

namespace
{

// The example documents repeated up to count lines, each title made unique by " #n".
std::string writeManyDocuments(Road *road, int count)
{
    std::vector<std::string> examples;
    std::istringstream in(readFile(road->writeDocuments()));
    for (std::string line; std::getline(in, line);)
        examples.push_back(line);
    std::string text;
    for (int n = 0; n < count; ++n) {
        json document = json::parse(examples[static_cast<size_t>(n) % examples.size()]);
        document["title"] = document["title"].get<std::string>() + " #" + std::to_string(n);
        text += document.dump() + "\n";
    }
    std::string path = road->dir.file("many.jsonl");
    writeFile(path, text);
    return path;
}

// Digest mails per document title ("Digest: TITLE (REFERENCE)"): one per processing.
std::map<std::string, int> digestsPerTitle(const Road &road)
{
    std::map<std::string, int> seen;
    for (const StoredMail &mail : road.mails()) {
        const std::string &subject = mail.headers.at("Subject");
        if (subject.rfind("Digest: ", 0) != 0) continue;
        ++seen[subject.substr(8, subject.rfind(" (") - 8)];
    }
    return seen;
}

bool leftoverDownloads(const std::string &directory)
{
    for (const std::string &name : listFiles(directory))
        if (name.rfind("alert-download-", 0) == 0) return true;
    return false;
}

TEST(Scale, EightWorkersGiveTheSameStatisticsAndMailsAsOne)
{
    Road road;
    std::string why;
    ASSERT_TRUE(road.startSearch({}, &why)) << why;
    ASSERT_TRUE(road.startSink({}, &why)) << why;
    std::string config = road.writeConfig();
    std::string documents = writeManyDocuments(&road, 250);

    HostRun one = road.runHost(config, {documents}, {"--workers", "1"}, 240000);
    ASSERT_EQ(one.exitCode, 0) << one.output;
    std::multiset<std::string> oneMails = mailKeys(road);
    removeMails(road);
    HostRun eight = road.runHost(config, {documents}, {"--workers", "8"}, 240000);
    ASSERT_EQ(eight.exitCode, 0) << eight.output;
    std::multiset<std::string> eightMails = mailKeys(road);

    json a = json::parse(one.statsJson), b = json::parse(eight.statsJson);
    EXPECT_EQ(a["documents"], 250);
    EXPECT_EQ(a, b);
    EXPECT_GT(oneMails.size(), 250u);
    EXPECT_TRUE(oneMails == eightMails) << oneMails.size() << " mails against " << eightMails.size();
    // Documents of one reference ran side by side; each mail still carries its document.
    int attached = 0;
    for (const StoredMail &mail : road.mails()) {
        if (mail.attachmentName.empty()) continue;
        ++attached;
        EXPECT_EQ(mail.attachment, exampleFile("docs/" + mail.attachmentName)) << mail.file;
    }
    EXPECT_GT(attached, 20);
    EXPECT_FALSE(leftoverDownloads(road.dir.path));
}

// Starts the host over documents with a state file, kills it with SIGKILL after a random
// moment; true when it was still running then.
bool killMidRun(Road *road, const std::string &config, const std::string &documents,
                const std::string &state, int delayMs)
{
    std::vector<std::string> args = {"--config", config, "--no-progress", "--workers", "4",
                                     "--state", state, "--state-interval", "0", documents};
    pid_t pid = road->startHost(args, "killed.out");
    if (pid <= 0) return false;
    usleep(static_cast<useconds_t>(delayMs) * 1000);
    bool running = waitpid(pid, nullptr, WNOHANG) == 0;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return running;
}

TEST(Scale, KilledRunsResumeWithoutLosingOrRepeatingFinishedDocuments)
{
    Road road;
    std::string why;
    ASSERT_TRUE(road.startSearch({}, &why)) << why;
    ASSERT_TRUE(road.startSink({}, &why)) << why;
    std::string config = road.writeConfig();
    const int count = 300;
    std::string documents = writeManyDocuments(&road, count);
    std::string state = road.dir.file("state.json");

    std::mt19937 random(20261214);
    int kills = 0;
    for (int i = 0; i < 5; ++i)
        kills += killMidRun(&road, config, documents, state, 200 + static_cast<int>(random() % 600));
    HostRun last = road.runHost(config, {documents},
                                {"--workers", "4", "--state", state, "--state-interval", "0"},
                                240000);
    ASSERT_EQ(last.exitCode, 0) << last.output << last.log;

    std::map<std::string, int> digests = digestsPerTitle(road);
    int repeated = 0;
    for (int n = 0; n < count; ++n) {
        std::string suffix = " #" + std::to_string(n);
        int seen = 0;
        for (const auto &digest : digests)
            if (digest.first.size() > suffix.size() &&
                digest.first.compare(digest.first.size() - suffix.size(), suffix.size(), suffix) ==
                    0)
                seen = digest.second;
        EXPECT_GE(seen, 1) << "document " << n << " was skipped";
        repeated += seen > 1 ? seen - 1 : 0;
    }
    EXPECT_LE(repeated, 4 * kills) << "only documents in flight at a kill run again";
    EXPECT_GE(kills, 1) << "no kill landed while the host ran";

    // A finished file is not processed again; a shorter file is refused without --restart.
    removeMails(road);
    HostRun again = road.runHost(config, {documents}, {"--state", state});
    EXPECT_EQ(again.exitCode, 0);
    EXPECT_EQ(json::parse(again.statsJson)["documents"], 0);
    // A file that grew goes on where it stopped.
    std::string text = readFile(documents);
    std::string grown = text + text.substr(0, text.find('\n', 1000) + 1);
    int added = static_cast<int>(std::count(grown.begin() + static_cast<long>(text.size()),
                                            grown.end(), '\n'));
    FILE *append = fopen(documents.c_str(), "a");
    ASSERT_NE(append, nullptr);
    fputs(grown.c_str() + text.size(), append);
    fclose(append);
    HostRun longer = road.runHost(config, {documents}, {"--state", state});
    EXPECT_EQ(longer.exitCode, 0) << longer.log;
    EXPECT_EQ(json::parse(longer.statsJson)["documents"], added);
    writeFile(documents, text.substr(0, text.find('\n', 1000) + 1));
    HostRun shorter = road.runHost(config, {documents}, {"--state", state});
    EXPECT_EQ(shorter.exitCode, 1);
    EXPECT_NE(shorter.log.find("changed since the state was written"), std::string::npos)
        << shorter.log;
    HostRun restarted = road.runHost(config, {documents}, {"--state", state, "--restart"});
    EXPECT_EQ(restarted.exitCode, 0) << restarted.log;
    EXPECT_GT(json::parse(restarted.statsJson)["documents"], 0);
}

} // namespace

namespace
{

TEST(Scale, MetricsScrapedDuringARunAgreeWithTheStatistics)
{
    Road road;
    std::string why;
    ASSERT_TRUE(road.startSearch({}, &why)) << why;
    ASSERT_TRUE(road.startSink({}, &why)) << why;
    std::string config = road.writeConfig();
    const int count = 120;
    std::string documents = readFile(writeManyDocuments(&road, count)) + "not json\n";
    std::string fifo = road.dir.file("input");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string stats = road.dir.file("stats.json");
    pid_t host = startProcess(ALERTHOST_PATH,
                              {"--config", config, "--no-progress", "--metrics", "127.0.0.1:0",
                               "--stats-json", stats, fifo},
                              road.dir.file("host.out"));
    ASSERT_GT(host, 0);
    int writer = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(write(writer, documents.data(), documents.size()),
              static_cast<ssize_t>(documents.size()));
    int port = 0;
    std::map<std::string, double> samples;
    for (int waited = 0; waited < 60000; waited += 200) {
        port = port ? port : metricsPort(readFile(road.dir.file("alerthost.log")));
        if (port) samples = scrapeMetrics(port);
        if (samples["alerthost_documents_total{}"] == count) break;
        usleep(200000);
    }
    // Scraped while the host still waits for more input.
    close(writer);
    EXPECT_EQ(finishProcess(host, 60000), 3) << "the malformed line was skipped";
    ASSERT_NE(port, 0);
    json end = json::parse(readFile(stats));
    EXPECT_EQ(samples["alerthost_documents_total{}"], end["documents"].get<double>());
    EXPECT_EQ(samples["alerthost_documents_skipped_total{}"], 1);
    for (auto task = end["tasks"].begin(); task != end["tasks"].end(); ++task) {
        const std::map<std::string, std::string> names = {
            {"AlertDocumentInputs", "alerthost_alert_document_inputs_total"},
            {"AlertMatches", "alerthost_alert_matches_total"},
            {"AlertQueryFailures", "alerthost_alert_query_failures_total"}};
        for (const auto &name : names)
            EXPECT_EQ(samples[name.second + "{task=" + task.key() + "}"],
                      task.value()[name.first].get<double>())
                << name.second << " " << task.key();
    }
    EXPECT_GT(samples["alerthost_alert_matches_total{task=Alerts}"], 0);
    EXPECT_EQ(samples["alerthost_document_duration_seconds_count{}"], count);
    EXPECT_EQ(samples["alerthost_document_duration_seconds_bucket{le=+Inf}"], count);
    EXPECT_EQ(samples["alerthost_workers{}"], 4);
    EXPECT_EQ(samples.count("alerthost_workers_busy{}"), 1u);
}

} // namespace
