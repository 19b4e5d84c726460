/* digest_test.cpp - held alerts on real engines: the held items' store (a SQLite file and a
 * redis-server of the test's own) with claims by two processes, and the whole road with
 * digests, quiet hours, an urgent agent, the item cap and a mail limit, the due digests sent
 * by alerthost --send-due under a clock moved from outside (faketime). */
#include "delivery/held.h"
#include "redis_server.h"
#include "road.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

using nlohmann::json;

namespace
{

constexpr long long kBound = 600; // the reservation bound a claim outlives

LedgerSettings heldSettings()
{
    LedgerSettings settings = {};
    settings.retentionSeconds = 30 * 86400;
    settings.reservationSeconds = kBound;
    settings.busyMilliseconds = 2000;
    settings.connectMilliseconds = 1000;
    return settings;
}

Ledger *openLedger(const std::string &location)
{
    Ledger *ledger = nullptr;
    LedgerSettings settings = heldSettings();
    char *why = nullptr;
    EXPECT_EQ(ledgerOpen(&ledger, location.c_str(), &settings, &why), LEDGER_OK) << why;
    free(why);
    if (ledger != nullptr) {
        EXPECT_EQ(ledgerHeldPrepare(ledger), LEDGER_OK);
    }
    return ledger;
}

std::set<std::string> dueAt(Ledger *ledger, long long now)
{
    char **addresses = nullptr;
    int count = 0;
    EXPECT_EQ(ledgerHeldDue(ledger, "Alerts", now, &addresses, &count), LEDGER_OK);
    std::set<std::string> due;
    for (int i = 0; i < count; i++) {
        due.insert(addresses[i]);
        free(addresses[i]);
    }
    free(addresses);
    return due;
}

void hold(Ledger *ledger, const char *address, const char *text, long long due, int reason)
{
    HeldItem item = {"Alerts", address, "ann", "Ann Archer", text, 100, due, reason};
    EXPECT_EQ(ledgerHold(ledger, &item), LEDGER_OK) << ledgerLastError(ledger);
}

long long heldCount(Ledger *ledger)
{
    long long count = -1;
    EXPECT_EQ(ledgerHeldCount(ledger, "Alerts", &count), LEDGER_OK);
    return count;
}

class HeldStore : public ::testing::TestWithParam<const char *>
{
  protected:
    TempDir dir;
    RedisServer redis;
    std::string location;
    void SetUp() override
    {
        bool usesRedis = std::string(GetParam()) == "redis";
        if (usesRedis) {
            ASSERT_TRUE(redis.start(false));
        }
        location = usesRedis ? redis.url("alerts") : dir.file("ledger.db");
    }
    // Claims the address in a process of its own, which ends without letting go: the number
    // of items it got.
    int claimElsewhere(const char *address, long long now)
    {
        pid_t child = fork();
        if (child == 0) {
            Ledger *ledger = nullptr;
            LedgerSettings settings = heldSettings();
            HeldClaim claim = {};
            if (ledgerOpen(&ledger, location.c_str(), &settings, nullptr) != LEDGER_OK ||
                ledgerHeldClaim(ledger, "Alerts", address, now, &claim) != LEDGER_OK)
                _exit(99);
            _exit(claim.count);
        }
        int status = 0;
        waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

// What is due when, a claim held by another process until the bound, the items a digest
// takes in the order they were held, items held meanwhile kept, and a digest not sent
// giving its items back.
TEST_P(HeldStore, DueClaimedTakenAndGivenBack)
{
    Ledger *ledger = openLedger(location);
    ASSERT_NE(ledger, nullptr);
    hold(ledger, "ann@example.org", "first\n", 1000, HELD_DIGEST);
    hold(ledger, "ann@example.org", "second\n", 5000, HELD_LIMIT);
    hold(ledger, "bob@example.org", "bob's\n", 3000, HELD_QUIET);
    EXPECT_EQ(heldCount(ledger), 3);
    EXPECT_EQ(dueAt(ledger, 999), std::set<std::string>{});
    EXPECT_EQ(dueAt(ledger, 1000), std::set<std::string>{"ann@example.org"});
    EXPECT_EQ(dueAt(ledger, 3000), (std::set<std::string>{"ann@example.org", "bob@example.org"}));

    EXPECT_EQ(claimElsewhere("ann@example.org", 1000), 2);
    HeldClaim claim = {};
    ASSERT_EQ(ledgerHeldClaim(ledger, "Alerts", "ann@example.org", 1001, &claim), LEDGER_OK);
    EXPECT_EQ(claim.count, 0) << "another sender's claim is left to it";
    long long later = 1000 + kBound + 1;
    if (std::string(GetParam()) == "redis") {
        // the claim key expires by the server's own clock
        redis.command({"DEL", "alerts:claim:6:Alerts:15:ann@example.org"});
    }
    ASSERT_EQ(ledgerHeldClaim(ledger, "Alerts", "ann@example.org", later, &claim), LEDGER_OK);
    ASSERT_EQ(claim.count, 2);
    EXPECT_STREQ(claim.texts[0], "first\n");
    EXPECT_STREQ(claim.texts[1], "second\n");
    EXPECT_EQ(claim.reasons[1], HELD_LIMIT);
    EXPECT_STREQ(claim.user, "ann");
    EXPECT_STREQ(claim.agentName, "Ann Archer");

    hold(ledger, "ann@example.org", "third\n", 9000, HELD_DIGEST);
    EXPECT_EQ(ledgerHeldDone(ledger, "Alerts", "ann@example.org", &claim, 1), LEDGER_OK);
    ledgerHeldClaimFree(&claim);
    EXPECT_EQ(heldCount(ledger), 2);
    ASSERT_EQ(ledgerHeldClaim(ledger, "Alerts", "ann@example.org", later, &claim), LEDGER_OK);
    ASSERT_EQ(claim.count, 1);
    EXPECT_STREQ(claim.texts[0], "third\n");
    EXPECT_EQ(ledgerHeldDone(ledger, "Alerts", "ann@example.org", &claim, 0), LEDGER_OK);
    ledgerHeldClaimFree(&claim);
    ASSERT_EQ(ledgerHeldClaim(ledger, "Alerts", "ann@example.org", later, &claim), LEDGER_OK);
    EXPECT_EQ(claim.count, 1) << "a digest not sent gives its items back";
    ledgerHeldClaimFree(&claim);
    ledgerClose(&ledger);
}

// Mails counted per address over a window, the first of them, and a day's forgetting.
TEST_P(HeldStore, MailsCountedPerAddress)
{
    Ledger *ledger = openLedger(location);
    ASSERT_NE(ledger, nullptr);
    for (long long when : {100LL, 200LL, 4000LL})
        EXPECT_EQ(ledgerNoteMail(ledger, "Alerts", "ann@example.org", when), LEDGER_OK);
    EXPECT_EQ(ledgerNoteMail(ledger, "Alerts", "bob@example.org", 150), LEDGER_OK);
    struct Case {
        long long since;
        int count;
        long long first;
    } cases[] = {{50, 3, 100}, {150, 2, 200}, {4000, 0, 0}};
    for (const Case &c : cases) {
        int count = -1;
        long long first = -1;
        EXPECT_EQ(ledgerMailsSince(ledger, "Alerts", "ann@example.org", c.since, &count, &first),
                  LEDGER_OK);
        EXPECT_EQ(count, c.count) << c.since;
        EXPECT_EQ(first, c.first) << c.since;
    }
    EXPECT_EQ(ledgerNoteMail(ledger, "Alerts", "ann@example.org", 100 + 86400 + 1), LEDGER_OK);
    int count = -1;
    long long first = -1;
    EXPECT_EQ(ledgerMailsSince(ledger, "Alerts", "ann@example.org", 0, &count, &first), LEDGER_OK);
    EXPECT_EQ(count, 3) << "the mail of more than a day ago is forgotten";
    EXPECT_EQ(first, 200);
    ledgerClose(&ledger);
}

INSTANTIATE_TEST_SUITE_P(Engines, HeldStore, ::testing::Values("sqlite", "redis"));

// alerthost's clock moved by seconds from outside while it lives (libfaketime), the
// monotonic clock of its time-outs left alone.
class ShiftedClock
{
  public:
    explicit ShiftedClock(long long seconds)
    {
        const char *asan = getenv("ASAN_OPTIONS");
        saved = asan != nullptr ? asan : "";
        hadAsan = asan != nullptr;
        setenv("LD_PRELOAD", "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1", 1);
        setenv("FAKETIME", ((seconds < 0 ? "" : "+") + std::to_string(seconds)).c_str(), 1);
        setenv("FAKETIME_DONT_FAKE_MONOTONIC", "1", 1);
        // LeakSanitizer's tracer at exit crashes now and then with the clock library preloaded
        // (signal 11 in the tracer, seen on a fresh CI machine): leaks are left to the runs
        // without it
        setenv("ASAN_OPTIONS",
               (saved + (saved.empty() ? "" : ":") + "verify_asan_link_order=0:detect_leaks=0")
                   .c_str(),
               1);
    }
    ~ShiftedClock()
    {
        unsetenv("LD_PRELOAD");
        unsetenv("FAKETIME");
        unsetenv("FAKETIME_DONT_FAKE_MONOTONIC");
        if (hadAsan)
            setenv("ASAN_OPTIONS", saved.c_str(), 1);
        else
            unsetenv("ASAN_OPTIONS");
    }

  private:
    std::string saved;
    bool hadAsan = false;
};

constexpr int kDocuments = 10;

// Ten documents every agent matches, each with a title of its own.
std::string writeMatchingDocuments(const Road &road)
{
    std::string text;
    for (int n = 1; n <= kDocuments; n++)
        text += json{{"reference", "http://example.org/solar-" + std::to_string(n)},
                     {"title", "Solar report " + std::to_string(n)},
                     {"content", "solar panels report number " + std::to_string(n)}}
                    .dump() +
                "\n";
    std::string path = road.dir.file("solar.jsonl");
    writeFile(path, text);
    return path;
}

struct Agent {
    const char *user;
    json fields;
};

std::string writeAgents(const Road &road, const std::vector<Agent> &agents)
{
    json list = json::array();
    for (const Agent &agent : agents)
        list.push_back({{"username", agent.user},
                        {"email", std::string(agent.user) + "@example.org"},
                        {"name", agent.user},
                        {"training", "solar panels ~[retrained]"},
                        {"fields", agent.fields}});
    std::string path = road.dir.file("agents.json");
    writeFile(path, list.dump());
    return path;
}

// The task alone, its ledger the SQLite file of the road's folder unless extra names one.
std::string writeSoloConfig(const Road &road, const std::string &extra)
{
    std::string ledger = extra.find("LEDGER=") == std::string::npos
                             ? "LEDGERFILE=" + road.dir.file("ledger.db") + "\n"
                             : "";
    return road.writeSoloConfig("Alert: ZNETITLE", ledger + extra);
}

// Mails per recipient, split into alerts and digests.
struct Arrived {
    std::map<std::string, int> alerts;
    std::map<std::string, std::vector<std::string>> digests; // bodies
};

Arrived arrived(const Road &road)
{
    Arrived seen;
    for (const StoredMail &mail : road.mails())
        for (const std::string &to : mail.to) {
            if (mail.headers.at("Subject").rfind("Alerts:", 0) == 0)
                seen.digests[to].push_back(mail.body);
            else
                seen.alerts[to]++;
        }
    return seen;
}

long long statistic(const HostRun &run, const char *name)
{
    json stats = json::parse(run.statsJson, nullptr, false);
    if (stats.is_discarded() || !stats["tasks"]["Alerts"].contains(name)) return -1;
    return stats["tasks"]["Alerts"][name].get<long long>();
}

// QUIETHOURS around the present UTC minute, across midnight: quiet from four minutes after
// now round to three minutes after now.
std::string quietAroundNow()
{
    int minute = (int)((time(nullptr) / 60) % 1440);
    auto clock = [](int m) {
        char text[8];
        snprintf(text, sizeof text, "%02d:%02d", (m % 1440) / 60, (m % 1440) % 60);
        return std::string(text);
    };
    return clock(minute + 4) + "-" + clock(minute + 3);
}

} // namespace

// Each case: the task's keys and agents, the alerts mailed at once, the items held, and the
// digests --send-due sends with the clock moved on (and none before they are due).
TEST(DigestRoad, HeldAlertsGoOutAsOneDigestWhenDue)
{
    struct Case {
        const char *what;
        std::string keys;
        std::vector<Agent> agents;
        std::map<std::string, int> alertsNow;
        int held;
        long long shift; // seconds the clock moves on before --send-due
        std::map<std::string, std::vector<std::string>> digestHolds; // texts in each digest
        std::vector<std::string> warnings;
        bool redis; // the ledger in a redis-server of the test's own
    } cases[] = {
        {"a limit of 2 mails an hour against 10 matches",
         "MAXIMUMMAILSPERHOUR=2\n",
         {{"ann", json::object()}},
         {{"ann@example.org", 2}},
         8,
         3700,
         {{"ann@example.org",
           {"8 alerts for ann (mail limit)", "Solar report 3\n", "Solar report 10\n",
            "had reached its mail limit"}}},
         {},
         false},
        {"hourly digests",
         "DIGEST=hourly\nDIGESTTIME=00:00\n",
         {{"ann", json::object()}},
         {},
         10,
         3700,
         {{"ann@example.org", {"10 alerts for ann (digest)", "Solar report 1\n"}}},
         {},
         false},
        {"hourly digests held in Redis",
         "DIGEST=hourly\nDIGESTTIME=00:00\n",
         {{"ann", json::object()}},
         {},
         10,
         3700,
         {{"ann@example.org", {"10 alerts for ann (digest)", "Solar report 10\n"}}},
         {},
         true},
        {"a weekly digest capped at 3 items",
         "DIGEST=weekly\nDIGESTDAY=sunday\nDIGESTMAXIMUMITEMS=3\nTIMEZONE=Asia/Tokyo\n",
         {{"ann", json::object()}},
         {},
         10,
         8 * 86400,
         {{"ann@example.org", {"Solar report 3\n", "and 7 more\n"}}},
         {},
         false},
        {"quiet hours across midnight, an urgent agent passes them",
         "QUIETHOURS=" + quietAroundNow() + "\n",
         {{"ann", json::object()}, {"bob", {{"URGENT", "yes"}}}},
         {{"bob@example.org", 10}},
         10,
         600,
         {{"ann@example.org", {"10 alerts for ann (quiet hours)"}}},
         {},
         false},
        {"agents' own fields: daily in their zone, and two that cannot be read",
         "DIGEST=off\n",
         {{"ann", {{"DIGEST", "daily"}, {"TIMEZONE", "America/New_York"}}},
          {"bob", {{"DIGEST", "sometimes"}}},
          {"carla", {{"DIGEST", "hourly"}, {"TIMEZONE", "Mars/Olympus"}}}},
         {{"bob@example.org", 10}},
         20,
         86400 + 60,
         {{"ann@example.org", {"10 alerts for ann (digest)"}},
          {"carla@example.org", {"10 alerts for carla (digest)"}}},
         {"agent bob: DIGEST 'sometimes' is not understood",
          "agent carla: TIMEZONE 'Mars/Olympus' is not understood"},
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Road road;
        RedisServer redis;
        std::string why;
        ASSERT_TRUE(road.startSearch({"--agents", writeAgents(road, c.agents)}, &why)) << why;
        ASSERT_TRUE(road.startSink({}, &why)) << why;
        std::string keys = c.keys;
        if (c.redis) {
            ASSERT_TRUE(redis.start(false));
            keys += "LEDGER=" + redis.url("alerts") + "\n";
        }
        std::string config = writeSoloConfig(road, keys);
        HostRun run = road.runHost(config, {writeMatchingDocuments(road)});
        ASSERT_EQ(run.exitCode, 0) << run.output << run.log;
        Arrived now = arrived(road);
        EXPECT_EQ(now.alerts, c.alertsNow);
        EXPECT_TRUE(now.digests.empty());
        EXPECT_EQ(statistic(run, "AlertItemsHeld"), c.held);
        EXPECT_EQ(statistic(run, "AlertDigestsSent"), 0);
        for (const std::string &warning : c.warnings)
            EXPECT_EQ(countOf(run.log, warning), 1u) << warning << "\n" << run.log;
        removeMails(road);

        HostRun early = road.runHost(config, {}, {"--send-due"});
        EXPECT_EQ(early.exitCode, 0) << early.output;
        EXPECT_TRUE(road.mails().empty()) << "nothing is due yet";

        HostRun due;
        {
            ShiftedClock shifted(c.shift);
            due = road.runHost(config, {}, {"--send-due"});
        }
        EXPECT_EQ(due.exitCode, 0) << due.output << due.log;
        Arrived later = arrived(road);
        EXPECT_TRUE(later.alerts.empty());
        EXPECT_EQ(later.digests.size(), c.digestHolds.size());
        for (const auto &expected : c.digestHolds) {
            ASSERT_EQ(later.digests[expected.first].size(), 1u) << expected.first;
            const std::string &body = later.digests[expected.first][0];
            for (const std::string &part : expected.second)
                EXPECT_NE(body.find(part), std::string::npos) << part << "\n" << body;
        }
        EXPECT_EQ(statistic(due, "AlertDigestsSent"), (long long)c.digestHolds.size());
        removeMails(road);
        HostRun again;
        {
            ShiftedClock shifted(c.shift);
            again = road.runHost(config, {}, {"--send-due"});
        }
        EXPECT_EQ(again.exitCode, 0);
        EXPECT_TRUE(road.mails().empty()) << "a digest goes once";
    }
}

// A task without the new keys reports as before; DIGEST without a ledger, or a schedule that
// cannot be read, stops the task with the key named.
TEST(DigestRoad, ScheduleKeysThatCannotBeReadFailTheTask)
{
    Road road;
    std::string why;
    ASSERT_TRUE(road.startSearch({}, &why)) << why;
    ASSERT_TRUE(road.startSink({}, &why)) << why;
    std::string documents = road.writeDocuments(2);
    HostRun plain = road.runHost(road.writeConfig(), {documents});
    ASSERT_EQ(plain.exitCode, 0) << plain.output;
    EXPECT_EQ(plain.statsJson.find("AlertItemsHeld"), std::string::npos);
    EXPECT_EQ(plain.output.find(" held"), std::string::npos) << plain.output;
    struct Case {
        std::string keys;
        std::string said;
    } cases[] = {
        {"DIGEST=daily\n", "set LEDGERFILE or LEDGER"},
        {"LEDGERFILE=" + road.dir.file("l.db") + "\nDIGEST=sometimes\n", "Parameter DIGEST"},
        {"LEDGERFILE=" + road.dir.file("l.db") + "\nDIGEST=daily\nTIMEZONE=Mars/Olympus\n",
         "Parameter TIMEZONE"},
        {"LEDGERFILE=" + road.dir.file("l.db") + "\nQUIETHOURS=22-7\n", "Parameter QUIETHOURS"},
        {"LEDGERFILE=" + road.dir.file("l.db") + "\nDIGEST=daily\nDIGESTTIME=8am\n",
         "Parameter DIGESTTIME"},
    };
    for (const Case &c : cases) {
        HostRun run = road.runHost(road.writeConfig(c.keys), {documents});
        EXPECT_EQ(run.exitCode, 2) << c.keys << run.output;
        EXPECT_NE(run.log.find(c.said), std::string::npos) << c.keys << run.log;
    }
}
