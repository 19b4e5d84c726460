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
#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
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
    // writeDocuments writes the example documents into the work folder and returns their path;
    // each of its lines is one JSON document that the loop below reuses in turn.
    std::istringstream in(readFile(road->writeDocuments()));
    for (std::string line; std::getline(in, line);)
        examples.push_back(line);
    std::string text;
    for (int n = 0; n < count; ++n) {
        // The modulo cycles through the examples, so with count 250 every example appears several
        // times, and n keeps each copy distinct: a title "X" at n = 7 becomes "X #7".
        json document = json::parse(examples[static_cast<size_t>(n) % examples.size()]);
        document["title"] = document["title"].get<std::string>() + " #" + std::to_string(n);
        text += document.dump() + "\n";
    }
    // The file is written inside the road's own folder, so it goes away with the TempDir.
    std::string path = road->dir.file("many.jsonl");
    writeFile(path, text);
    return path;
}

// Digest mails per document title ("Digest: TITLE (REFERENCE)"): one per processing.
std::map<std::string, int> digestsPerTitle(const Road &road)
{
    std::map<std::string, int> seen;
    for (const StoredMail &mail : road.mails()) {
        // at() throws std::out_of_range for a stored mail with no Subject header, which fails the
        // calling test.
        const std::string &subject = mail.headers.at("Subject");
        if (subject.rfind("Digest: ", 0) != 0) continue;
        ++seen[subject.substr(8, subject.rfind(" (") - 8)];
    }
    return seen;
}

// True when the folder still holds any file whose name begins with "alert-download-", the prefix
// the check treats as a reference the module fetched.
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

    // The 240 s limit leaves room for 250 documents on a single worker.
    HostRun one = road.runHost(config, {documents}, {"--workers", "1"}, 240000);
    ASSERT_EQ(one.exitCode, 0) << one.output;
    std::multiset<std::string> oneMails = mailKeys(road);
    // The stored mails of the single-worker run are cleared here, so the eight-worker keys below
    // come from that run alone.
    removeMails(road);
    HostRun eight = road.runHost(config, {documents}, {"--workers", "8"}, 240000);
    ASSERT_EQ(eight.exitCode, 0) << eight.output;
    std::multiset<std::string> eightMails = mailKeys(road);

    json a = json::parse(one.statsJson), b = json::parse(eight.statsJson);
    EXPECT_EQ(a["documents"], 250);
    // The whole statistics objects must match, every task figure included, not just the document
    // count.
    EXPECT_EQ(a, b);
    // More mails than documents: the run is expected to send more than one mail per document on
    // average.
    EXPECT_GT(oneMails.size(), 250u);
    EXPECT_TRUE(oneMails == eightMails) << oneMails.size() << " mails against " << eightMails.size();
    // Documents of one reference ran side by side; each mail still carries its document.
    int attached = 0;
    for (const StoredMail &mail : road.mails()) {
        if (mail.attachmentName.empty()) continue;
        ++attached;
        // The attachment's bytes must equal the example file of the same name, which shows no
        // worker attached another document's download.
        EXPECT_EQ(mail.attachment, exampleFile("docs/" + mail.attachmentName)) << mail.file;
    }
    EXPECT_GT(attached, 20);
    // Every temporary download must be gone once the host exits, however many workers shared them.
    EXPECT_FALSE(leftoverDownloads(road.dir.path));
}

// Starts the host over documents with a state file, kills it with SIGKILL after a random
// moment; true when it was still running then.
bool killMidRun(Road *road, const std::string &config, const std::string &documents,
                const std::string &state, int delayMs)
{
    // Four workers here set the bound below: at most four documents can be in flight when the kill
    // lands.
    std::vector<std::string> args = {"--config", config, "--no-progress", "--workers", "4",
                                     "--state", state, "--state-interval", "0", documents};
    pid_t pid = road->startHost(args, "killed.out");
    if (pid <= 0) return false;
    // The delay is a sleep from start, so it may outlast the whole run; the check below tells
    // which happened.
    usleep(static_cast<useconds_t>(delayMs) * 1000);
    // WNOHANG returns 0 only while the child has not yet exited, so a host that had already
    // finished is not counted as a kill.
    bool running = waitpid(pid, nullptr, WNOHANG) == 0;
    kill(pid, SIGKILL);
    // Reaping the killed child keeps a zombie from piling up across the five rounds.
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

    // A fixed seed makes the five delays the same on every run; each is 200 + (0..599), so 200 to
    // 799 ms.
    std::mt19937 random(20261214);
    int kills = 0;
    for (int i = 0; i < 5; ++i)
        kills += killMidRun(&road, config, documents, state, 200 + static_cast<int>(random() % 600));
    // The last run resumes from the state the kills left and must finish the file.
    HostRun last = road.runHost(config, {documents},
                                {"--workers", "4", "--state", state, "--state-interval", "0"},
                                240000);
    ASSERT_EQ(last.exitCode, 0) << last.output << last.log;
    EXPECT_NE(access((state + ".tmp").c_str(), F_OK), 0) << "a finished run leaves no spare";

    std::map<std::string, int> digests = digestsPerTitle(road);
    int repeated = 0;
    for (int n = 0; n < count; ++n) {
        std::string suffix = " #" + std::to_string(n);
        int seen = 0;
        // The leading space in the suffix keeps " #1" from matching "Title #11", whose last three
        // characters are "#11".
        for (const auto &digest : digests)
            if (digest.first.size() > suffix.size() &&
                digest.first.compare(digest.first.size() - suffix.size(), suffix.size(), suffix) ==
                    0)
                seen = digest.second;
        EXPECT_GE(seen, 1) << "document " << n << " was skipped";
        // Every processing beyond the first of a document counts as one repeat.
        repeated += seen > 1 ? seen - 1 : 0;
    }
    // Each kill can repeat at most the four documents its workers held, so five landed kills allow
    // up to 20 repeats.
    EXPECT_LE(repeated, 4 * kills) << "only documents in flight at a kill run again";
    EXPECT_GE(kills, 1) << "no kill landed while the host ran";

    // A finished file is not processed again; a shorter file is refused without --restart.
    removeMails(road);
    // The same file, already finished in the state, must yield no processed document.
    HostRun again = road.runHost(config, {documents}, {"--state", state});
    EXPECT_EQ(again.exitCode, 0);
    EXPECT_EQ(json::parse(again.statsJson)["documents"], 0);
    // A file that grew goes on where it stopped.
    std::string text = readFile(documents);
    // The appended text is the copy's first lines up to the first newline at or after offset 1000,
    // so whole lines are added.
    std::string grown = text + text.substr(0, text.find('\n', 1000) + 1);
    // Counting the newlines of the appended part gives the number of added documents that the
    // resumed run must process alone.
    int added = static_cast<int>(std::count(grown.begin() + static_cast<long>(text.size()),
                                            grown.end(), '\n'));
    // Append mode keeps the recorded prefix byte for byte, so the state still fits the file.
    FILE *append = fopen(documents.c_str(), "a");
    ASSERT_NE(append, nullptr);
    fputs(grown.c_str() + text.size(), append);
    fclose(append);
    HostRun longer = road.runHost(config, {documents}, {"--state", state});
    EXPECT_EQ(longer.exitCode, 0) << longer.log;
    EXPECT_EQ(json::parse(longer.statsJson)["documents"], added);
    // Cutting the file down to those first lines makes it shorter than the state recorded, which
    // the host refuses with exit 1.
    writeFile(documents, text.substr(0, text.find('\n', 1000) + 1));
    HostRun shorter = road.runHost(config, {documents}, {"--state", state});
    EXPECT_EQ(shorter.exitCode, 1);
    EXPECT_NE(shorter.log.find("changed since the state was written"), std::string::npos)
        << shorter.log;
    // --restart discards the recorded position, so the short file is processed again from its
    // start.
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
    // The trailing malformed line is meant to be skipped, which sets the exit code 3 and the
    // skipped count of 1 checked below.
    std::string documents = readFile(writeManyDocuments(&road, count)) + "not json\n";
    std::string fifo = road.dir.file("input");
    // A FIFO keeps the host waiting for more input after the documents, so the metrics are read
    // while it still runs.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string stats = road.dir.file("stats.json");
    pid_t host = startProcess(ALERTHOST_PATH,
                              {"--config", config, "--no-progress", "--metrics", "127.0.0.1:0",
                               "--stats-json", stats, fifo},
                              road.dir.file("host.out"));
    ASSERT_GT(host, 0);
    // A blocking open for writing returns only once the host has opened the FIFO for reading.
    int writer = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(write(writer, documents.data(), documents.size()),
              static_cast<ssize_t>(documents.size()));
    int port = 0;
    std::map<std::string, double> samples;
    for (int waited = 0; waited < 60000; waited += 200) {
        // The port is read from the log once and then kept; until the line appears no scrape is
        // tried.
        port = port ? port : metricsPort(readFile(road.dir.file("alerthost.log")));
        if (port) samples = scrapeMetrics(port);
        // operator[] yields 0 for a missing series, so the loop waits until all 120 documents are
        // counted or 60 s pass.
        if (samples["alerthost_documents_total{}"] == count) break;
        usleep(200000);
    }
    // Scraped while the host still waits for more input.
    close(writer);
    // Closing the writer gives the host end of input, after which it exits.
    EXPECT_EQ(finishProcess(host, 60000), 3) << "the malformed line was skipped";
    ASSERT_NE(port, 0);
    json end = json::parse(readFile(stats));
    // The last scrape must agree with the final statistics file, so nothing was counted after it.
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
    // The +Inf bucket holds every observation, so it must equal the histogram's count.
    EXPECT_EQ(samples["alerthost_document_duration_seconds_bucket{le=+Inf}"], count);
    // No --workers is passed in this run, so the figure is the host's worker count without that
    // option.
    EXPECT_EQ(samples["alerthost_workers{}"], 4);
    EXPECT_EQ(samples.count("alerthost_workers_busy{}"), 1u);
}

// A loopback connection to port, or -1.
int connectTo(int port)
{
    // A failed socket() leaves fd negative; connect is then skipped and -1 returned.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
        return fd;
    if (fd >= 0) close(fd);
    return -1;
}

// One whole scrape on its own connection: the answer and how long it took (-1 when none came
// within 10 s).
double timedScrape(int port, std::string *answer)
{
    // The clock starts before connect, so a slow accept counts toward the scrape's time.
    auto start = std::chrono::steady_clock::now();
    int fd = connectTo(port);
    if (fd < 0) return -1;
    timeval wait{10, 0};
    // The 10 s receive limit makes recv fail after that much silence, which ends the loop below.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    // HTTP/1.0 asks the server to close after its answer, so recv returning 0 marks the end of the
    // reply.
    const std::string request = "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE killing the test.
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) answer->clear();
    char buffer[4096];
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;)
        answer->append(buffer, static_cast<size_t>(n));
    close(fd);
    // A reply without the documents series, an empty one included, counts as no answer.
    if (answer->find("alerthost_documents_total") == std::string::npos) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Clients that send half a request, or nothing, and keep their connection open never keep a
// scrape from its answer, however many of them (up to what the endpoint queues) hold on.
TEST(Scale, SlowAndIdleClientsDoNotStarveAScrape)
{
    Road road;
    std::string why;
    ASSERT_TRUE(road.startSearch({}, &why)) << why;
    ASSERT_TRUE(road.startSink({}, &why)) << why;
    std::string config = road.writeConfig();
    std::string fifo = road.dir.file("input");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    pid_t host = startProcess(
        ALERTHOST_PATH, {"--config", config, "--no-progress", "--metrics", "127.0.0.1:0", fifo},
        road.dir.file("host.out"));
    ASSERT_GT(host, 0);
    // Without a reader the open fails at once: a host that did not start never blocks the test.
    int writer = -1;
    // The open is retried every 100 ms for up to 20 s.
    for (int waited = 0; waited < 20000 && writer < 0; waited += 100) {
        writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer < 0) usleep(100000);
    }
    ASSERT_GE(writer, 0) << readFile(road.dir.file("host.out"));
    int port = 0;
    // The metrics port appears in the log once the endpoint is listening; polled the same way.
    for (int waited = 0; waited < 20000 && port == 0; waited += 100) {
        port = metricsPort(readFile(road.dir.file("alerthost.log")));
        if (port == 0) usleep(100000);
    }
    ASSERT_NE(port, 0);
    const struct {
        const char *name;
        int clients;
        const char *sent; // what each client sends before it falls silent
    } cases[] = {
        {"nobody else", 0, ""},
        {"two half-sent requests", 2, "GET /metrics HTTP/1.1\r\nHost: 127"},
        {"eight half-sent requests", 8, "GET /metr"},
        {"six idle connections", 6, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> held;
        for (int i = 0; i < c.clients; ++i) {
            int fd = connectTo(port);
            ASSERT_GE(fd, 0);
            // An empty sent string leaves the connection open and silent, the idle clients.
            if (*c.sent) {
                ASSERT_GT(send(fd, c.sent, strlen(c.sent), MSG_NOSIGNAL), 0);
            }
            held.push_back(fd);
        }
        usleep(100000); // the stalled clients are in before the scrape
        // Three scrapes per case show that the answer does not depend on a slot freeing by chance.
        for (int scrape = 0; scrape < 3; ++scrape) {
            std::string answer;
            double seconds = timedScrape(port, &answer);
            EXPECT_GE(seconds, 0) << answer;
            // Each scrape must finish in under 2 s, well below the 10 s receive limit, while the
            // held clients stay connected.
            EXPECT_LT(seconds, 2.0) << "scrape " << scrape;
        }
        // The held connections are closed before the next case, so cases do not add up.
        for (int fd : held)
            close(fd);
    }
    close(writer);
    // The host read no document, so closing the writer ends it with 0.
    EXPECT_EQ(finishProcess(host, 30000), 0);
}

} // namespace

namespace
{

// The endpoint serves every series at 0 before the first document, and with --metrics-linger
// the final figures after a run over files ended; --metrics-file keeps them in the same form.
TEST(Scale, MetricsServeFromTheStartAndLingerAfterTheEnd)
{
    Road road;
    std::string why;
    ASSERT_TRUE(road.startSearch({}, &why)) << why;
    ASSERT_TRUE(road.startSink({}, &why)) << why;
    std::string config = road.writeConfig();
    std::string documents = readFile(road.writeDocuments(3));
    std::string fifo = road.dir.file("input");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string file = road.dir.file("final.prom");
    pid_t host = startProcess(ALERTHOST_PATH,
                              {"--config", config, "--no-progress", "--metrics", "127.0.0.1:0",
                               "--metrics-linger", "60", "--metrics-file", file, fifo},
                              road.dir.file("host.out"));
    ASSERT_GT(host, 0);
    int writer = open(fifo.c_str(), O_WRONLY); // the host opened its input: tasks are made
    ASSERT_GE(writer, 0);
    int port = 0;
    std::map<std::string, double> before;
    // An empty map means the endpoint did not answer yet; the loop scrapes every 100 ms for up to
    // 30 s.
    for (int waited = 0; waited < 30000 && before.empty(); waited += 100) {
        port = port ? port : metricsPort(readFile(road.dir.file("alerthost.log")));
        if (port) before = scrapeMetrics(port);
        if (before.empty()) usleep(100000);
    }
    ASSERT_NE(port, 0);
    const char *const series[] = {"alert_document_inputs",     "alert_matches",
                                  "alert_query_failures",      "alert_mails_accepted",
                                  "alert_mails_deferred",      "alert_mails_failed",
                                  "alert_mails_uncertain",     "alert_mails_previewed",
                                  "alert_recipients_deferred", "alert_recipients_failed"};
    // Both tasks of the example configuration must show every series before any document.
    for (const char *task : {"Alerts", "Digest"})
        for (const char *name : series) {
            // what waits now is a gauge; totals are counters
            bool now = strstr(name, "deferred") != nullptr || strstr(name, "uncertain") != nullptr;
            std::string key =
                std::string("alerthost_") + name + (now ? "" : "_total") + "{task=" + task + "}";
            ASSERT_EQ(before.count(key), 1u) << key << " before the first document";
            EXPECT_EQ(before[key], 0) << key;
        }
    // The unlabeled document counter must be present at 0 as well.
    EXPECT_EQ(before["alerthost_documents_total{}"], 0);

    ASSERT_EQ(write(writer, documents.data(), documents.size()),
              static_cast<ssize_t>(documents.size()));
    close(writer);
    std::map<std::string, double> after;
    for (int waited = 0; waited < 60000; waited += 200) {
        // The linger line shows the run is over and the endpoint still serves; if it never
        // appears, after stays empty and the checks below see 0.
        if (readFile(road.dir.file("alerthost.log")).find("metrics served 60 s more") !=
            std::string::npos) {
            after = scrapeMetrics(port);
            break;
        }
        usleep(200000);
    }
    EXPECT_EQ(after["alerthost_documents_total{}"], 3) << "scraped after the end of the run";
    EXPECT_EQ(after["alerthost_alert_document_inputs_total{task=Alerts}"], 3);
    const std::string written = readFile(file);
    // The file uses the text form itself: no braces on an unlabeled series and quoted label
    // values, unlike the keys of scrapeMetrics.
    EXPECT_NE(written.find("\nalerthost_documents_total 3\n"), std::string::npos) << written;
    EXPECT_NE(written.find("alerthost_alert_mails_accepted_total{task=\"Alerts\"}"),
              std::string::npos);
    // A stop signal ends the lingering at once; the run's own code stands.
    kill(host, SIGTERM);
    EXPECT_EQ(finishProcess(host, 20000), 0);
}

} // namespace
