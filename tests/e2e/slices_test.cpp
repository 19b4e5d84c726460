/* slices_test.cpp - one document that matches more agents than one slice of mails: every
 * mail arrives once, each slice goes out before the next is built, and the document's
 * figures, spool and ledger come out as they would for one batch. */
#include "delivery/spool.h"
#include "road.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

using nlohmann::json;

namespace
{

constexpr int kAgents = 1500; // a whole slice of 1,000 mails and half of one
constexpr int kSlice = 1000;

std::string agentName(int n)
{
    char name[16];
    snprintf(name, sizeof name, "a%04d", n);
    return name;
}

std::string writeAgents(const Road &road)
{
    json list = json::array();
    for (int n = 0; n < kAgents; ++n)
        list.push_back({{"username", agentName(n)},
                        {"email", agentName(n) + "@example.org"},
                        {"name", agentName(n)},
                        {"training", "~[" + agentName(n) + "] storm warning coast"}});
    std::string path = road.dir.file("agents.json");
    writeFile(path, list.dump());
    return path;
}

std::string writeDocument(const Road &road)
{
    std::string path = road.dir.file("storm.jsonl");
    writeFile(path, json({{"reference", "http://example.test/storm"},
                          {"title", "Storm warning"},
                          {"content", "A storm warning was issued for the coast."}})
                            .dump() +
                        "\n");
    return path;
}

std::string writeConfig(const Road &road, const std::string &extra)
{
    return road.writeSoloConfig("Alert for USERNAME: ZNETITLE",
                                "SMTPSESSIONMESSAGES=100\nLEDGERFILE=" +
                                    road.dir.file("ledger.db") + "\n" + extra);
}

long long statistic(const HostRun &run, const char *name)
{
    json stats = json::parse(run.statsJson, nullptr, false);
    if (stats.is_discarded() || !stats["tasks"]["Alerts"].contains(name)) return -1;
    return stats["tasks"]["Alerts"][name].get<long long>();
}

// The agent's number a mail went to ("a0042@example.org" is 42), -1 for any other.
int agentOf(const StoredMail &mail)
{
    if (mail.to.size() != 1 || mail.to[0].size() < 5 || mail.to[0][0] != 'a') return -1;
    return std::stoi(mail.to[0].substr(1, 4));
}

// The agents in the order of their "Creating Alert Mail" lines.
std::vector<int> createdOrder(const std::string &log)
{
    std::vector<int> order;
    const std::string marker = "Creating Alert Mail for a";
    for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1))
        order.push_back(std::stoi(log.substr(at + marker.size(), 4)));
    return order;
}

} // namespace

// Each case: the relay's faults, the mails the document may build, and what arrives and is
// counted; the document is always done (its mails delivered or spooled).
TEST(Slices, ADocumentWithMoreAgentsThanOneSliceMailsEachOnceSliceBySlice)
{
    struct Case {
        const char *what;
        std::string keys;
        std::vector<int> deferred; // agents whose RCPT the relay answers 450
        int built;                 // mails the document builds
        int spooled;               // files left in the spool
    } cases[] = {
        {"through the spool", "SPOOLDIRECTORY=spool\n", {}, kAgents, 0},
        {"a relay that defers one agent in each slice", "SPOOLDIRECTORY=spool\n",
         {7, 1499}, kAgents, 2},
        {"a cap across slices", "MAXIMUMMAILSPERDOCUMENT=1200\n", {}, 1200, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Road road;
        std::string why;
        ASSERT_TRUE(road.startSearch({"--agents", writeAgents(road)}, &why)) << why;
        std::vector<std::string> sinkArgs;
        for (int n : c.deferred) {
            sinkArgs.push_back("--defer");
            sinkArgs.push_back(agentName(n) + "@example.org");
        }
        ASSERT_TRUE(road.startSink(sinkArgs, &why)) << why;
        std::string config = writeConfig(road, c.keys);
        std::string document = writeDocument(road);
        HostRun run = road.runHost(config, {document});
        ASSERT_EQ(run.exitCode, 0) << run.output << run.log;

        int delivered = c.built - (int)c.deferred.size();
        std::vector<StoredMail> mails = road.mails();
        ASSERT_EQ((int)mails.size(), delivered);
        std::map<int, int> arrived;
        int lastSlice = 0;
        for (const StoredMail &mail : mails) {
            int agent = agentOf(mail);
            ASSERT_GE(agent, 0) << mail.raw;
            ++arrived[agent];
            // a slice is sent whole before the next one is built
            EXPECT_GE(agent / kSlice, lastSlice) << "agent " << agent;
            lastSlice = agent / kSlice;
        }
        EXPECT_EQ((int)arrived.size(), delivered);
        for (int n : c.deferred)
            EXPECT_EQ(arrived.count(n), 0u) << n;
        std::vector<int> created = createdOrder(run.log);
        ASSERT_EQ((int)created.size(), c.built);
        for (int n = 0; n < c.built; ++n)
            ASSERT_EQ(created[(size_t)n], n);
        EXPECT_EQ(countOf(run.log, "Sending emails."), (size_t)((c.built + kSlice - 1) / kSlice));
        EXPECT_EQ(countOf(run.log, "MAXIMUMMAILSPERDOCUMENT=1200; 300 more agents get no mail"),
                  c.built < kAgents ? 1u : 0u);

        EXPECT_EQ(statistic(run, "AlertMatches"), kAgents);
        EXPECT_EQ(statistic(run, "AlertMailsAccepted"), delivered);
        EXPECT_EQ(statistic(run, "AlertMailsDeferred"), (long long)c.deferred.size());
        EXPECT_EQ(statistic(run, "AlertMailsFailed"), 0);
        EXPECT_EQ(countOf(run.output, "documents: 1 processed"), 1u) << run.output;
        EXPECT_EQ(spoolPending(road.dir.file("spool").c_str()), c.spooled);

        // the ledger kept every slice's mails: fed again, the document mails only the
        // agents the cap left out
        removeMails(road);
        HostRun again = road.runHost(config, {document});
        ASSERT_EQ(again.exitCode, 0) << again.output;
        EXPECT_EQ((int)road.mails().size(), kAgents - c.built);
        EXPECT_EQ(statistic(again, "AlertMailsSuppressed"), c.built);
    }
}
