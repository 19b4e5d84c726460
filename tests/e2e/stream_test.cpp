/* stream_test.cpp - hosts consuming a Redis Stream (a real redis-server on loopback) on the
 * whole road: several hosts share the entries, a killed host's entries are claimed by the
 * others, poison entries land in the dead-letter stream, and a Redis restart is survived. */
#include "redis_server.h"
#include "road.h"

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using nlohmann::json;

namespace
{

// The example documents repeated up to count lines, each title made unique by " #n".
std::string manyDocuments(Road *road, int count)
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
    return text;
}

// The offset just after the first count lines of text.
size_t afterLines(const std::string &text, int count)
{
    size_t at = 0;
    for (int lines = 0; lines < count; ++lines)
        at = text.find('\n', at) + 1;
    return at;
}

// Digest mails per document number (titles end in " #n"): one per processing.
std::map<int, int> digestsPerDocument(const Road &road)
{
    std::map<int, int> seen;
    for (const StoredMail &mail : road.mails()) {
        const std::string &subject = mail.headers.at("Subject");
        if (subject.rfind("Digest: ", 0) != 0) continue;
        size_t hash = subject.rfind(" #");
        ++seen[atoi(subject.c_str() + hash + 2)];
    }
    return seen;
}

// A host of the test's own: one an assertion leaves running is killed when the test ends, so
// that a failure cannot hang the run behind a process nobody stops.
struct StreamHost {
    pid_t pid = -1;
    std::string stats;

    StreamHost() = default;
    StreamHost(StreamHost &&other) noexcept : pid(other.pid), stats(std::move(other.stats))
    {
        other.pid = -1;
    }
    StreamHost &operator=(StreamHost &&) = delete;
    ~StreamHost()
    {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
};

StreamHost startHost(Road *road, const std::string &config, const std::string &url, int n,
                     const std::vector<std::string> &extra = {})
{
    StreamHost host;
    host.stats = road->dir.file("stats-" + std::to_string(n) + ".json");
    std::vector<std::string> args = {"--config", config, "--no-progress", "--workers", "2",
                                     "--source", url, "--consumer", "host" + std::to_string(n),
                                     "--stats-json", host.stats};
    args.insert(args.end(), extra.begin(), extra.end());
    char previous[4096];
    if (!getcwd(previous, sizeof previous) || chdir(road->dir.path.c_str()) != 0) return host;
    host.pid = startProcess(ALERTHOST_PATH, args, road->dir.file("host-" + std::to_string(n)));
    if (chdir(previous) != 0) host.pid = -1;
    return host;
}

// Waits for the host to end by itself (killed after timeoutMs): its exit code, else -1.
int finishHost(StreamHost *host, int timeoutMs)
{
    int code = finishProcess(host->pid, timeoutMs);
    host->pid = -1;
    return code;
}

int stopHost(StreamHost *host)
{
    kill(host->pid, SIGTERM);
    return finishHost(host, 30000);
}

// Milliseconds since start, for the progress lines of the longer tests: a run cut off by its
// time-out then shows which wait it was in.
long long since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now() - start)
        .count();
}

long long alertInputs(const StreamHost &host)
{
    json stats = json::parse(readFile(host.stats), nullptr, false);
    if (stats.is_discarded()) return -1;
    return stats["tasks"]["Alerts"]["AlertDocumentInputs"].get<long long>();
}

class Streams : public ::testing::Test
{
  protected:
    Road road;
    RedisServer redis;
    std::string config;

    void SetUp() override
    {
        std::string why;
        ASSERT_TRUE(road.startSearch({}, &why)) << why;
        ASSERT_TRUE(road.startSink({}, &why)) << why;
        config = road.writeConfig();
    }
};

TEST_F(Streams, ThreeHostsShareTheEntriesAndEachMailArrivesOnce)
{
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(redis.start(false));
    const int count = 240;
    std::string documents = manyDocuments(&road, count);
    writeFile(road.dir.file("many.jsonl"), documents);
    HostRun reference = road.runHost(config, {road.dir.file("many.jsonl")}, {"--workers", "1"});
    ASSERT_EQ(reference.exitCode, 0) << reference.output;
    fprintf(stderr, "reference run done after %lld ms\n", since(start));
    std::multiset<std::string> expected = mailKeys(road);
    for (const std::string &name : listFiles(road.mailDirectory))
        unlink((road.mailDirectory + "/" + name).c_str());

    redis.publish("docs", documents);
    std::vector<StreamHost> hosts;
    for (int n = 0; n < 3; ++n)
        hosts.push_back(startHost(&road, config, redis.url("docs"), n,
                                  n == 0 ? std::vector<std::string>{"--metrics", "127.0.0.1:0"}
                                         : std::vector<std::string>{}));
    ASSERT_TRUE(redis.waitAcknowledged("docs", 120000)) << "after " << since(start) << " ms";
    fprintf(stderr, "every entry acknowledged after %lld ms\n", since(start));
    // The first host's pending entries, as its metrics tell them (refreshed every second).
    int port = metricsPort(readFile(road.dir.file("alerthost.log")));
    std::map<std::string, double> samples;
    for (int waited = 0; waited < 5000; waited += 200) {
        samples = scrapeMetrics(port);
        if (samples.count("alerthost_stream_pending_entries{}") &&
            samples["alerthost_stream_pending_entries{}"] == 0)
            break;
        usleep(200000);
    }
    EXPECT_EQ(samples.count("alerthost_stream_pending_entries{}"), 1u);
    EXPECT_EQ(samples["alerthost_stream_pending_entries{}"], 0);
    fprintf(stderr, "metrics read after %lld ms\n", since(start));
    long long inputs = 0;
    for (StreamHost &host : hosts) {
        EXPECT_EQ(stopHost(&host), 0) << "SIGTERM ends a stream host normally";
        inputs += alertInputs(host);
    }
    EXPECT_EQ(inputs, count);
    EXPECT_TRUE(mailKeys(road) == expected);
}

TEST_F(Streams, KilledHostsEntriesAreClaimedByTheOthers)
{
    ASSERT_TRUE(redis.start(false));
    const int count = 240;
    redis.publish("docs", manyDocuments(&road, count));
    std::vector<StreamHost> hosts;
    for (int n = 0; n < 3; ++n)
        hosts.push_back(startHost(&road, config, redis.url("docs"), n, {"--claim-idle", "1000"}));
    // Once the first host has mails out, it dies holding entries.
    for (int waited = 0; waited < 20000 && road.mails().size() < 60; waited += 20)
        usleep(20000);
    kill(hosts[0].pid, SIGKILL);
    finishHost(&hosts[0], 30000);
    ASSERT_TRUE(redis.waitAcknowledged("docs", 120000));
    for (int n = 1; n < 3; ++n)
        EXPECT_EQ(stopHost(&hosts[static_cast<size_t>(n)]), 0);

    std::map<int, int> digests = digestsPerDocument(road);
    int repeated = 0;
    for (int n = 0; n < count; ++n) {
        EXPECT_GE(digests[n], 1) << "document " << n << " was lost";
        repeated += digests[n] > 1 ? digests[n] - 1 : 0;
    }
    // Its two workers' documents, and those finished but not yet acknowledged.
    EXPECT_LE(repeated, 4);
    // Each takeover says so, with the count of entries taken.
    std::string log = readFile(road.dir.file("alerthost.log"));
    EXPECT_GE(countOf(log, "entries idle for more than 1000 ms"), 1u) << log;
}

TEST_F(Streams, PoisonEntriesGoToTheDeadLetterStreamWithTheirReason)
{
    ASSERT_TRUE(redis.start(false));
    redis.command({"XGROUP", "CREATE", "docs", "alerthost", "0", "MKSTREAM"});
    redis.command({"XADD", "docs", "*", "doc", "{\"title\": ", "source", "feed-7"});
    redis.command({"XADD", "docs", "*", "body", "no doc field here"});
    // An entry a vanished consumer held again and again.
    Reply added = redis.command({"XADD", "docs", "*", "doc", "{\"title\": \"cursed\"}"});
    std::string cursed = added->str;
    redis.command({"XREADGROUP", "GROUP", "alerthost", "ghost", "COUNT", "3", "STREAMS", "docs",
                   ">"});
    for (int i = 0; i < 3; ++i)
        redis.command({"XCLAIM", "docs", "alerthost", "ghost", "0", cursed});
    StreamHost host = startHost(&road, config, redis.url("docs"), 0,
                                {"--claim-idle", "100", "--max-deliveries", "3"});
    std::vector<std::map<std::string, std::string>> dead;
    for (int waited = 0; waited < 20000 && dead.size() < 3; waited += 100) {
        usleep(100000);
        dead = redis.entries("docs:dead");
    }
    ASSERT_TRUE(redis.waitAcknowledged("docs", 20000));
    EXPECT_EQ(stopHost(&host), 0);
    ASSERT_EQ(dead.size(), 3u);
    // the parser's reason with its column, so that the producer can mend the entry
    const std::string notJson = "malformed document: not valid JSON at column 11: syntax error "
                                "while parsing value - unexpected end of input";
    std::set<std::string> reasons;
    for (auto &entry : dead)
        reasons.insert(entry["reason"].rfind(notJson, 0) == 0 ? notJson : entry["reason"]);
    EXPECT_TRUE(reasons.count(notJson)) << ::testing::PrintToString(reasons);
    EXPECT_TRUE(reasons.count("malformed document: no doc field"));
    EXPECT_TRUE(reasons.count("delivered 5 times"));
    for (auto &entry : dead) {
        if (entry["reason"].rfind(notJson, 0) == 0) {
            EXPECT_EQ(entry["source"], "feed-7") << "the original fields go along";
        }
    }
    std::string log = readFile(road.dir.file("alerthost.log"));
    EXPECT_EQ(countOf(log, "moved to docs:dead"), 3u) << log;
    EXPECT_EQ(road.mails().size(), 0u);
}

TEST_F(Streams, HostsGoOnAfterRedisRestartsMidRun)
{
    ASSERT_TRUE(redis.start(true));
    const int count = 160;
    std::string documents = manyDocuments(&road, count);
    size_t half = afterLines(documents, count / 2);
    redis.publish("docs", documents.substr(0, half));
    // Entries whose delivery was cut off by the restart wait for the claim.
    StreamHost host = startHost(&road, config, redis.url("docs"), 0, {"--claim-idle", "1000"});
    for (int waited = 0; waited < 20000 && road.mails().size() < 40; waited += 20)
        usleep(20000);
    redis.stop();
    usleep(1000000); // documents in hand finish while Redis is away
    ASSERT_TRUE(redis.start(true));
    redis.publish("docs", documents.substr(half));
    ASSERT_TRUE(redis.waitAcknowledged("docs", 60000));
    EXPECT_EQ(stopHost(&host), 0);
    std::map<int, int> digests = digestsPerDocument(road);
    int repeated = 0;
    for (int n = 0; n < count; ++n) {
        EXPECT_GE(digests[n], 1) << "document " << n << " was lost";
        repeated += digests[n] > 1 ? digests[n] - 1 : 0;
    }
    EXPECT_EQ(repeated, 0) << "finished documents are acknowledged once Redis is back";
    EXPECT_EQ(alertInputs(host), count);
    std::string log = readFile(road.dir.file("alerthost.log"));
    EXPECT_EQ(countOf(log, "unreachable"), 1u) << "one line per outage\n" << log;
    EXPECT_EQ(countOf(log, "reachable again"), 1u) << log;
}

TEST_F(Streams, PasswordInTheSourceAppearsNowhere)
{
    ASSERT_TRUE(redis.start(false));
    redis.command({"CONFIG", "SET", "requirepass", "s3cret-pw"});
    redis.command({"AUTH", "s3cret-pw"});
    redis.publish("docs", manyDocuments(&road, 3));
    std::string url = "redis://:s3cret-pw@127.0.0.1:" + std::to_string(redis.port) + "/docs";
    StreamHost host = startHost(&road, config, url, 0);
    ASSERT_TRUE(redis.waitAcknowledged("docs", 20000));
    std::string cmdline = readFile("/proc/" + std::to_string(host.pid) + "/cmdline");
    EXPECT_EQ(stopHost(&host), 0);
    EXPECT_EQ(alertInputs(host), 3);
    EXPECT_EQ(cmdline.find("s3cret-pw"), std::string::npos) << "blanked in the process list";
    for (const char *file : {"alerthost.log", "host-0", "stats-0.json"})
        EXPECT_EQ(readFile(road.dir.file(file)).find("s3cret-pw"), std::string::npos) << file;
}

// Credentials Redis refuses stay refused: no retry for ever, but one line with Redis's reply
// (never the password) and exit 2, whether the password is wrong or missing.
TEST_F(Streams, RefusedCredentialsEndTheHostWithTheirCause)
{
    ASSERT_TRUE(redis.start(false));
    redis.command({"CONFIG", "SET", "requirepass", "s3cret-pw"});
    redis.command({"AUTH", "s3cret-pw"});
    redis.publish("docs", manyDocuments(&road, 3));
    const std::string at = "127.0.0.1:" + std::to_string(redis.port) + "/docs";
    const struct {
        std::string url;
        const char *reply;
    } cases[] = {
        {"redis://:wrong-pw@" + at, "authentication failed: WRONGPASS"},
        {"redis://" + at, "authentication failed: NOAUTH"},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reply);
        StreamHost refused = startHost(&road, config, c.url, n++);
        EXPECT_EQ(finishHost(&refused, 15000), 2);
        std::string log = readFile(road.dir.file("alerthost.log"));
        EXPECT_EQ(countOf(log, c.reply), 1u) << log;
        EXPECT_EQ(log.find("wrong-pw"), std::string::npos);
        EXPECT_EQ(log.find("unreachable"), std::string::npos) << "not an outage: " << log;
    }
    EXPECT_EQ(road.mails().size(), 0u);
}

// A Redis restarted without persistence lost the stream and the group: the host says that the
// data was lost instead of calling the outage over, and goes on with what is published next.
TEST_F(Streams, ARedisThatLostItsDataIsAnErrorNotAReconnection)
{
    ASSERT_TRUE(redis.start(false));
    const int count = 60;
    std::string documents = manyDocuments(&road, count);
    size_t half = afterLines(documents, count / 2);
    redis.publish("docs", documents.substr(0, half));
    StreamHost host = startHost(&road, config, redis.url("docs"), 0);
    ASSERT_TRUE(redis.waitAcknowledged("docs", 60000));
    redis.stop();
    usleep(500000);
    ASSERT_TRUE(redis.start(false));
    for (int waited = 0; waited < 20000; waited += 100) {
        Reply groups = redis.command({"XINFO", "GROUPS", "docs"});
        if (groups && groups->type == REDIS_REPLY_ARRAY && groups->elements > 0) break;
        usleep(100000);
    }
    redis.publish("docs", documents.substr(half));
    ASSERT_TRUE(redis.waitAcknowledged("docs", 60000));
    EXPECT_EQ(stopHost(&host), 0);
    std::string log = readFile(road.dir.file("alerthost.log"));
    EXPECT_EQ(countOf(log, "consumer group alerthost vanished and was created again; the "
                           "stream's data was lost (no persistence?)"),
              1u)
        << log;
    EXPECT_EQ(countOf(log, "reachable again"), 0u) << log;
    EXPECT_EQ(alertInputs(host), count);
}

} // namespace

// A host whose spool cannot take mail (its work folder is a file) while the relay is away:
// the entry whose mails were neither delivered nor spooled is not acknowledged, the host
// takes no further entry and says so once; once the spool and the relay are back, another
// host claims it and every document's mails arrive.
TEST_F(Streams, AnEntryWhoseMailsCannotBeKeptStaysPending)
{
    ASSERT_TRUE(redis.start(false));
    std::string away =
        road.writeConfig("SMTPRETRIES=0\n", {{"SMTPPORT", std::to_string(closedPort())}});
    ASSERT_EQ(mkdir(road.dir.file("spool").c_str(), 0700), 0);
    writeFile(road.dir.file("spool/tmp"), "");
    redis.publish("docs", manyDocuments(&road, 3));
    StreamHost first = startHost(&road, away, redis.url("docs"), 0, {"--workers", "1"});
    bool held = false;
    for (int waited = 0; waited < 30000 && !held; waited += 100) {
        held = readFile(road.dir.file("alerthost.log")).find("spool cannot take mail (") !=
               std::string::npos;
        if (!held) usleep(100000);
    }
    EXPECT_TRUE(held) << readFile(road.dir.file("alerthost.log"));
    stopHost(&first);
    EXPECT_FALSE(redis.allAcknowledged("docs")) << "the undone entry stays pending";

    unlink(road.dir.file("spool/tmp").c_str());
    std::string back = road.writeConfig("SMTPRETRIES=0\n");
    StreamHost second = startHost(&road, back, redis.url("docs"), 1, {"--claim-idle", "100"});
    EXPECT_TRUE(redis.waitAcknowledged("docs", 60000));
    EXPECT_EQ(stopHost(&second), 0);
    std::map<int, int> digests = digestsPerDocument(road);
    for (int n = 0; n < 3; ++n)
        EXPECT_GE(digests[n], 1) << "document " << n << " was lost";
}
