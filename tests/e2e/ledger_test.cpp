/* ledger_test.cpp - the recipient ledger on real engines: its two back ends (a SQLite file and
 * a redis-server of the test's own) through the one interface, and the whole road run twice,
 * with changed documents, by two hosts sharing Redis, and with ledgers that cannot be opened. */
#include "delivery/ledger.h"
#include "redis_server.h"
#include "road.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <csignal>
#include <map>
#include <random>
#include <regex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using nlohmann::json;

namespace
{

constexpr long long kDay = 86400;

LedgerSettings settingsWith(int alertOnUpdate, const std::string &spool = "")
{
    LedgerSettings settings = {};
    settings.retentionSeconds = 30 * kDay;
    settings.alertOnUpdate = alertOnUpdate;
    settings.reservationSeconds = 600;
    settings.spoolDirectory = spool.empty() ? nullptr : spool.c_str();
    settings.busyMilliseconds = 200;
    settings.connectMilliseconds = 1000;
    return settings;
}

std::string hostName()
{
    char name[256] = "";
    gethostname(name, sizeof name - 1);
    return name;
}

// A process id that no process has any more.
long deadPid()
{
    pid_t child = fork();
    if (child == 0) _exit(0);
    waitpid(child, nullptr, 0);
    return child;
}

class LedgerStore : public ::testing::TestWithParam<const char *>
{
  protected:
    TempDir dir;
    RedisServer redis;
    std::string location;
    std::vector<Ledger *> opened;

    bool usesRedis() const { return std::string(GetParam()) == "redis"; }
    void SetUp() override
    {
        if (usesRedis()) {
            ASSERT_TRUE(redis.start(false));
        }
        location = usesRedis() ? redis.url("alerts") : dir.file("ledger.db");
    }
    void TearDown() override
    {
        for (Ledger *ledger : opened)
            ledgerClose(&ledger);
    }
    Ledger *open(const LedgerSettings &settings)
    {
        Ledger *ledger = nullptr;
        char *why = nullptr;
        EXPECT_EQ(ledgerOpen(&ledger, location.c_str(), &settings, &why), LEDGER_OK) << why;
        free(why);
        opened.push_back(ledger);
        return ledger;
    }
    // A record as another sender left it, written straight into the engine.
    void plant(const LedgerEntry &entry, int state, long long time, const std::string &owner,
               const std::string &spool)
    {
        if (usesRedis()) {
            std::string key = "alerts:ledger";
            for (const char *part : {entry.task, entry.user, entry.document})
                key += ":" + std::to_string(strlen(part)) + ":" + part;
            redis.command({"SET", key,
                           std::to_string(state) + "\t" + entry.fingerprint + "\t" +
                               std::to_string(time) + "\t" + owner + "\t" + spool});
            return;
        }
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(location.c_str(), &db), SQLITE_OK);
        sqlite3_stmt *insert = nullptr;
        sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO ledger VALUES(?, ?, ?, ?, ?, ?, ?, ?)", -1,
                           &insert, nullptr);
        const char *texts[] = {entry.task, entry.user, entry.document, entry.fingerprint};
        for (int i = 0; i < 4; i++)
            sqlite3_bind_text(insert, i + 1, texts[i], -1, SQLITE_STATIC);
        sqlite3_bind_int64(insert, 5, time);
        sqlite3_bind_int(insert, 6, state);
        sqlite3_bind_text(insert, 7, owner.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 8, spool.c_str(), -1, SQLITE_STATIC);
        EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE) << sqlite3_errmsg(db);
        sqlite3_finalize(insert);
        sqlite3_close(db);
    }
};

int reserve(Ledger *ledger, const LedgerEntry &entry, long long now)
{
    int verdict = -1;
    EXPECT_EQ(ledgerBegin(ledger), LEDGER_OK);
    EXPECT_EQ(ledgerReserve(ledger, &entry, now, &verdict), LEDGER_OK) << ledgerLastError(ledger);
    EXPECT_EQ(ledgerEnd(ledger), LEDGER_OK);
    return verdict;
}

// One agent and document through reservations, records and releases, with and without
// updates mailed, past the retention, and against a second sender holding it.
TEST_P(LedgerStore, RepeatsChangesReleasesAndRetention)
{
    Ledger *plain = open(settingsWith(0));
    Ledger *updates = open(settingsWith(1));
    enum Op { RESERVE, RECORD, RELEASE };
    struct Step {
        Ledger *ledger;
        Op op;
        const char *document;
        const char *fingerprint;
        long long time;
        int expected; // verdict of a reservation
    } steps[] = {
        {plain, RESERVE, "doc-1", "aaaa", 1000, LEDGER_SEND},
        {plain, RECORD, "doc-1", "aaaa", 0, 0},
        {plain, RESERVE, "doc-1", "aaaa", 1001, LEDGER_REPEAT},
        {plain, RESERVE, "doc-1", "bbbb", 1002, LEDGER_REPEAT},   // changed, updates not wanted
        {updates, RESERVE, "doc-1", "aaaa", 1003, LEDGER_REPEAT}, // unchanged
        {updates, RESERVE, "doc-1", "bbbb", 1004, LEDGER_SEND},   // changed
        {updates, RECORD, "doc-1", "bbbb", 0, 0},
        {plain, RESERVE, "doc-1", "bbbb", 1005, LEDGER_REPEAT},
        {plain, RESERVE, "doc-1", "bbbb", 1004 + 30 * kDay, LEDGER_SEND}, // forgotten
        {plain, RESERVE, "doc-2", "cccc", 2000, LEDGER_SEND},
        {plain, RELEASE, "doc-2", "cccc", 0, 0},
        {updates, RESERVE, "doc-2", "cccc", 2001, LEDGER_SEND}, // released: mailed again
        {plain, RESERVE, "doc-2", "cccc", 2002, LEDGER_HELD},   // reserved, not yet recorded
    };
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; i++) {
        const Step &step = steps[i];
        LedgerEntry entry = {"Alerts", "ann", step.document, step.fingerprint};
        if (step.op == RESERVE)
            EXPECT_EQ(reserve(step.ledger, entry, step.time), step.expected) << "step " << i;
        else if (step.op == RECORD)
            EXPECT_EQ(ledgerRecord(step.ledger, &entry, LEDGER_STATE_ACCEPTED), LEDGER_OK);
        else
            EXPECT_EQ(ledgerRelease(step.ledger, &entry), LEDGER_OK);
    }
}

// A reservation whose sender is gone is settled from the spool: kept while its mail waits
// there or after the spool let it go, taken over when it failed or never reached the spool;
// a live sender's stays until it is older than the bound.
TEST_P(LedgerStore, ReservationsLeftBehindAreSettledFromTheSpool)
{
    std::string spool = dir.file("spool");
    mkdir(spool.c_str(), 0700);
    mkdir((spool + "/failed").c_str(), 0700);
    writeFile(spool + "/waiting.msg", "x");
    writeFile(spool + "/failed/refused.msg", "x");
    Ledger *ledger = open(settingsWith(0, spool));
    std::string dead = hostName() + ":" + std::to_string(deadPid());
    std::string alive = hostName() + ":" + std::to_string((long)getppid());
    struct Case {
        std::string owner;
        long long age;
        const char *spool;
        int expected;
    } cases[] = {
        {dead, 10, "", LEDGER_SEND},
        {dead, 10, "waiting.msg", LEDGER_REPEAT},
        {dead, 10, "refused.msg", LEDGER_SEND},
        {dead, 10, "accepted.msg", LEDGER_REPEAT},
        {alive, 10, "", LEDGER_HELD},
        {alive, 700, "", LEDGER_SEND},
        {"elsewhere:1", 10, "", LEDGER_HELD},
        {"elsewhere:1", 700, "", LEDGER_SEND},
    };
    long long now = 100000;
    int n = 0;
    for (const Case &c : cases) {
        std::string document = "doc-" + std::to_string(n++);
        LedgerEntry entry = {"Alerts", "bob", document.c_str(), "ffff"};
        plant(entry, LEDGER_STATE_RESERVED, now - c.age, c.owner, c.spool);
        EXPECT_EQ(reserve(ledger, entry, now), c.expected)
            << c.owner << " " << c.age << " " << c.spool;
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, LedgerStore, ::testing::Values("sqlite", "redis"));

TEST(LedgerOpen, StoresThatCannotBeOpenedSayWhyAndStayAsTheyWere)
{
    TempDir dir;
    std::string junk = dir.file("junk.db");
    std::string junkText(4096, 'x');
    writeFile(junk, junkText);
    // a rollback-journal database held by an exclusive lock longer than the busy bound
    std::string locked = dir.file("locked.db");
    sqlite3 *holder = nullptr;
    ASSERT_EQ(sqlite3_open(locked.c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "CREATE TABLE t(x); BEGIN EXCLUSIVE; INSERT INTO t VALUES(1)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    int closed = closedPort();
    std::string refused = "redis://127.0.0.1:" + std::to_string(closed) + "/alerts";
    struct Case {
        std::string location;
        std::vector<std::string> said;
    } cases[] = {
        {junk, {junk, "file is not a database"}},
        {locked, {locked, "database is locked"}},
        {dir.file("missing/ledger.db"), {"missing/ledger.db", "unable to open"}},
        {refused, {"127.0.0.1:" + std::to_string(closed), "refused"}},
        {"redis://user:secret@127.0.0.1/alerts", {"redis://[USER:PASSWORD@]HOST:PORT/PREFIX"}},
    };
    for (const Case &c : cases) {
        Ledger *ledger = nullptr;
        char *why = nullptr;
        LedgerSettings settings = settingsWith(0);
        EXPECT_EQ(ledgerOpen(&ledger, c.location.c_str(), &settings, &why), LEDGER_EOPEN)
            << c.location;
        EXPECT_EQ(ledger, nullptr);
        std::string text = why ? why : "";
        free(why);
        for (const std::string &part : c.said)
            EXPECT_NE(text.find(part), std::string::npos) << text;
        EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    }
    EXPECT_EQ(readFile(junk), junkText);
    sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
}

// A Redis ledger that loses its server answers that it cannot tell (the mail goes) and finds
// the server again once it is back.
TEST(LedgerOpen, RedisLostWhileRunningIsFoundAgain)
{
    RedisServer redis;
    ASSERT_TRUE(redis.start(false));
    std::string url = redis.url("alerts");
    LedgerSettings settings = settingsWith(0);
    Ledger *ledger = nullptr;
    ASSERT_EQ(ledgerOpen(&ledger, url.c_str(), &settings, nullptr), LEDGER_OK);
    LedgerEntry entry = {"Alerts", "ann", "doc-1", "aaaa"};
    redis.stop();
    int verdict = -1;
    EXPECT_EQ(ledgerReserve(ledger, &entry, 1000, &verdict), LEDGER_ESTORE);
    EXPECT_EQ(verdict, LEDGER_SEND);
    ASSERT_TRUE(redis.start(false));
    int code = LEDGER_ESTORE;
    for (int waited = 0; waited < 5000 && code != LEDGER_OK; waited += 200) {
        usleep(200000);
        code = ledgerReserve(ledger, &entry, 1000, &verdict);
    }
    EXPECT_EQ(code, LEDGER_OK) << ledgerLastError(ledger);
    EXPECT_EQ(verdict, LEDGER_SEND);
    ledgerClose(&ledger);
}

long long figure(const HostRun &run, const char *task, const char *name)
{
    json stats = json::parse(run.statsJson, nullptr, false);
    if (stats.is_discarded() || !stats["tasks"][task].contains(name)) return -1;
    return stats["tasks"][task][name].get<long long>();
}

// The example documents with the titles of the first count changed.
std::string retitled(Road *road, int count)
{
    std::istringstream in(readFile(road->writeDocuments()));
    std::string text;
    int n = 0;
    for (std::string line; std::getline(in, line); n++) {
        json document = json::parse(line);
        if (n < count) document["title"] = document["title"].get<std::string>() + " (updated)";
        text += document.dump() + "\n";
    }
    std::string path = road->dir.file("retitled.jsonl");
    writeFile(path, text);
    return path;
}

// One key per recipient of each mail: what a person got, however the list mails were split.
std::multiset<std::string> personKeys(const Road &road)
{
    // a list mail sent in parts counts the recipients of its own part
    static const std::regex counts("went to [0-9]+ of the [0-9]+ readers");
    std::multiset<std::string> keys;
    for (const StoredMail &mail : road.mails()) {
        std::string body = std::regex_replace(mail.body, counts, "went to N of the M readers");
        for (const std::string &to : mail.to)
            keys.insert(to + "\n" + mail.headers.at("Subject") + "\n" + body + "\n" +
                        mail.attachmentName + "\n" + mail.attachment);
    }
    return keys;
}

class LedgerRoad : public ::testing::Test
{
  protected:
    Road road;
    void SetUp() override
    {
        std::string why;
        ASSERT_TRUE(road.startSearch({}, &why)) << why;
        ASSERT_TRUE(road.startSink({}, &why)) << why;
    }
};

// The same documents fed again send nothing; with ALERTONUPDATE only the changed ones go
// again, and each of them exactly as the first time.
TEST_F(LedgerRoad, DocumentsFedAgainAreMailedOnlyWhenChanged)
{
    std::string ledger = "LEDGERFILE=" + road.dir.file("ledger.db") + "\n";
    std::string config = road.writeConfig(ledger);
    std::string documents = road.writeDocuments();
    HostRun first = road.runHost(config, {documents});
    ASSERT_EQ(first.exitCode, 0) << first.output;
    size_t firstMails = road.mails().size();
    ASSERT_GT(firstMails, 0u);
    EXPECT_EQ(figure(first, "Alerts", "AlertMailsSuppressed"), 0);
    EXPECT_NE(first.output.find(", 0 suppressed"), std::string::npos) << first.output;
    removeMails(road);

    HostRun second = road.runHost(config, {documents});
    ASSERT_EQ(second.exitCode, 0) << second.output;
    EXPECT_EQ(road.mails().size(), 0u);
    EXPECT_EQ(figure(second, "Alerts", "AlertMailsSuppressed"),
              figure(first, "Alerts", "AlertMailsAccepted"));
    EXPECT_GT(figure(second, "Digest", "AlertMailsSuppressed"), 0);
    EXPECT_NE(second.log.find("already mailed."), std::string::npos);

    // what the changed documents send without a ledger
    std::string changed = retitled(&road, 5);
    HostRun unledgered = road.runHost(road.writeConfig(), {changed});
    ASSERT_EQ(unledgered.exitCode, 0) << unledgered.output;
    std::multiset<std::string> expected;
    for (const std::string &key : mailKeys(road))
        if (key.find("(updated)") != std::string::npos) expected.insert(key);
    ASSERT_FALSE(expected.empty());
    removeMails(road);

    // (each configuration is written to the same file)
    HostRun unchanged = road.runHost(road.writeConfig(ledger), {changed});
    ASSERT_EQ(unchanged.exitCode, 0) << unchanged.output;
    EXPECT_EQ(road.mails().size(), 0u) << "a changed title is no new alert without ALERTONUPDATE";

    HostRun third = road.runHost(road.writeConfig(ledger + "ALERTONUPDATE=on\n"), {changed});
    ASSERT_EQ(third.exitCode, 0) << third.output;
    EXPECT_TRUE(mailKeys(road) == expected)
        << road.mails().size() << " mails, " << expected.size() << " expected";
}

// Two hosts fed the same documents at the same time, sharing the Redis ledger: every alert
// a host alone would send reaches its person once.
TEST_F(LedgerRoad, TwoHostsSharingRedisMailEachPersonOnce)
{
    RedisServer redis;
    ASSERT_TRUE(redis.start(false));
    std::string documents = road.writeDocuments();
    HostRun alone = road.runHost(road.writeConfig(), {documents});
    ASSERT_EQ(alone.exitCode, 0) << alone.output;
    std::multiset<std::string> expected = personKeys(road);
    ASSERT_FALSE(expected.empty());
    removeMails(road);

    std::string config = road.writeConfig("LEDGER=" + redis.url("alerts") + "\n");
    std::vector<pid_t> hosts;
    for (int n = 0; n < 2; n++) {
        std::string name = "host-" + std::to_string(n);
        hosts.push_back(road.startHost({"--config", config, "--no-progress", "--workers", "2",
                                        "--stats-json", road.dir.file(name + ".json"), documents},
                                       name + ".out"));
    }
    for (pid_t host : hosts)
        EXPECT_EQ(finishProcess(host, 120000), 0);
    // a list mail may go out in parts, each host mailing the agents it reserved
    EXPECT_TRUE(personKeys(road) == expected)
        << personKeys(road).size() << " alerts, " << expected.size() << " expected";
    long long suppressed = 0;
    for (int n = 0; n < 2; n++) {
        json stats = json::parse(readFile(road.dir.file("host-" + std::to_string(n) + ".json")));
        suppressed += stats["mails"]["suppressed"].get<long long>();
    }
    EXPECT_GT(suppressed, 0);
}

// Runs killed with SIGKILL at random moments leave reservations behind; the next run settles
// them from the spool and, with a flush, every alert has arrived, a few at most twice (those
// whose end of data was in flight at a kill).
TEST_F(LedgerRoad, KilledRunsLoseNoAlert)
{
    std::string documents = road.writeDocuments();
    HostRun alone = road.runHost(road.writeConfig(), {documents});
    ASSERT_EQ(alone.exitCode, 0) << alone.output;
    std::multiset<std::string> expected = personKeys(road);
    removeMails(road);

    std::string config = road.writeConfig("LEDGERFILE=" + road.dir.file("ledger.db") + "\n");
    std::mt19937 random(20261214);
    int kills = 0;
    for (int i = 0; i < 4; ++i) {
        pid_t host = road.startHost(
            {"--config", config, "--no-progress", "--workers", "4", documents}, "killed.out");
        ASSERT_GT(host, 0);
        // a kill lands while mails go out, however fast the machine: a few more mails after
        // those already in the sink, or the end of the run, whichever comes first
        size_t target = listFiles(road.mailDirectory).size() + 1 + random() % 12;
        while (waitpid(host, nullptr, WNOHANG) == 0 &&
               listFiles(road.mailDirectory).size() < target)
            usleep(2000);
        kills += kill(host, 0) == 0 && waitpid(host, nullptr, WNOHANG) == 0;
        kill(host, SIGKILL);
        waitpid(host, nullptr, 0);
    }
    HostRun last = road.runHost(config, {documents}, {"--workers", "4"});
    ASSERT_EQ(last.exitCode, 0) << last.output;
    HostRun flush = road.runHost(config, {}, {"--flush-spool", road.dir.file("spool")});
    ASSERT_EQ(flush.exitCode, 0) << flush.output;

    std::map<std::string, int> arrived;
    for (const std::string &key : personKeys(road))
        arrived[key]++;
    int copies = 0;
    for (const std::string &key : expected) {
        EXPECT_GE(arrived[key], 1) << "lost: " << key.substr(0, key.find('\n', key.find('\n') + 1));
        copies += arrived[key] > 1 ? arrived[key] - 1 : 0;
    }
    EXPECT_LE(copies, 8 * kills) << "only mails in flight at a kill may repeat";
    EXPECT_GE(kills, 1) << "no kill landed while the host ran";
}

// A ledger that cannot be opened fails the task's creation (exit 2) with a line naming it and
// the engine's message; the file is left as it was.
TEST_F(LedgerRoad, LedgerThatCannotBeOpenedStopsTheRun)
{
    std::string junk = road.dir.file("junk.db");
    writeFile(junk, "not a database at all, and longer than a header would be ......\n");
    int closed = closedPort();
    struct Case {
        std::string key;
        std::vector<std::string> said;
    } cases[] = {
        {"LEDGERFILE=" + junk,
         {"Invalid configuration - Parameter LEDGERFILE - " + junk + ": file is not a database."}},
        {"LEDGER=redis://127.0.0.1:" + std::to_string(closed) + "/alerts",
         {"Invalid configuration - Parameter LEDGER - redis://127.0.0.1:" + std::to_string(closed) +
          "/alerts: Connection refused."}},
        {"LEDGER=redis://127.0.0.1:1/a\nLEDGERFILE=" + junk,
         {"Parameters LEDGER and LEDGERFILE exclude each other."}},
    };
    for (const Case &c : cases) {
        HostRun run = road.runHost(road.writeConfig(c.key + "\n"), {road.writeDocuments(1)});
        EXPECT_EQ(run.exitCode, 2) << c.key;
        for (const std::string &line : c.said)
            EXPECT_NE(run.log.find(line), std::string::npos) << run.log;
    }
    EXPECT_EQ(readFile(junk), "not a database at all, and longer than a header would be ......\n");
    EXPECT_EQ(road.mails().size(), 0u);
}

} // namespace
