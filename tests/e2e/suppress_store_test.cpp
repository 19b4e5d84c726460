/* suppress_store_test.cpp - the suppression list on both ledger back ends through the one
 * interface: per-task unsubscriptions and every-task bounces, letter case, the list, the
 * window of temporary bounces, taking an address off, and a store that never held one. */
#include "delivery/suppress.h"
#include "redis_server.h"
#include "road.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace
{

class SuppressStore : public ::testing::TestWithParam<const char *>
{
  protected:
    TempDir dir;
    RedisServer redis;
    Ledger *ledger = nullptr;

    void SetUp() override
    {
        // Any parameter other than "redis" falls back to a SQLite file in the per-test temporary
        // directory, so each instance starts from an empty store.
        bool useRedis = std::string(GetParam()) == "redis";
        if (useRedis) {
            // The Redis server is started only for the redis parameter; if it fails, the ASSERT
            // ends SetUp before ledgerOpen is reached.
            ASSERT_TRUE(redis.start(false));
        }
        std::string location = useRedis ? redis.url("alerts") : dir.file("ledger.db");
        LedgerSettings settings = {};
        settings.retentionSeconds = 86400;
        settings.reservationSeconds = 600;
        settings.busyMilliseconds = 200;
        settings.connectMilliseconds = 1000;
        char *why = nullptr;
        // On failure, why receives the error text, which is streamed into the assertion message;
        // free(why) afterwards also accepts the null left by a successful open.
        ASSERT_EQ(ledgerOpen(&ledger, location.c_str(), &settings, &why), LEDGER_OK) << why;
        free(why);
    }
    void TearDown() override { ledgerClose(&ledger); }

    int suppressed(const char *task, const char *address)
    {
        // The value starts at -1 so that a call which never fills it cannot pass for 0, which
        // means not suppressed.
        int reason = -1;
        EXPECT_EQ(ledgerSuppressed(ledger, task, address, &reason), LEDGER_OK)
            << ledgerLastError(ledger);
        return reason;
    }
    std::vector<std::string> listed()
    {
        SuppressionRow *rows = nullptr;
        int count = 0;
        EXPECT_EQ(ledgerListSuppressed(ledger, &rows, &count), LEDGER_OK);
        std::vector<std::string> lines;
        for (int i = 0; i < count; i++)
            lines.push_back(std::string(rows[i].address) + " " + rows[i].task + " " +
                            std::to_string(rows[i].reason) + " " + std::to_string(rows[i].time) +
                            " " + rows[i].note);
        // Rows are formatted as address, task, reason, time and note in the order the store
        // returns them, and the expected vectors in the test depend on that order.
        ledgerSuppressionRowsFree(&rows, count);
        return lines;
    }
    int soft(const char *address, long long now)
    {
        int count = -1;
        // The 10 acts as the window in seconds. At 1016 the marks at 1000 and 1005 are more than
        // 10 old, so only 1009 and 1016 remain and the count drops from 3 to 2.
        EXPECT_EQ(ledgerNoteSoftBounce(ledger, address, now, 10, &count), LEDGER_OK);
        return count;
    }
};

TEST_P(SuppressStore, UnsubscribesBouncesAndTheirRemoval)
{
    // nothing was ever suppressed: the read paths make nothing and find nothing
    EXPECT_EQ(suppressed("Alerts", "ann@example.org"), 0);
    EXPECT_TRUE(listed().empty());
    int removed = -1;
    // Removing from an empty store succeeds and reports 0 removed rather than an error.
    EXPECT_EQ(ledgerUnsuppress(ledger, "ann@example.org", &removed), LEDGER_OK);
    EXPECT_EQ(removed, 0);

    // The address is stored in mixed case. Later lookups in other cases match, and the listed row
    // shows it lowercased.
    ASSERT_EQ(
        ledgerSuppress(ledger, "Alerts", "Ann@Example.ORG", SUPPRESS_UNSUBSCRIBED, "ann", 100),
        LEDGER_OK);
    // An every-task suppression matches under any task name and lists its task as "*".
    ASSERT_EQ(ledgerSuppress(ledger, SUPPRESS_EVERY_TASK, "bob@example.org", SUPPRESS_BOUNCED,
                             "5.1.1", 200),
              LEDGER_OK);
    // Digest for ann shows that an unsubscription binds to one task. joann shows that matching is
    // on the whole address, not on a substring.
    struct Case {
        const char *task, *address;
        int reason;
    } cases[] = {
        {"Alerts", "ann@example.org", SUPPRESS_UNSUBSCRIBED},
        {"Alerts", "ANN@example.org", SUPPRESS_UNSUBSCRIBED},
        {"Digest", "ann@example.org", 0},
        {"Digest", "bob@example.org", SUPPRESS_BOUNCED},
        {"Alerts", "bob@example.org", SUPPRESS_BOUNCED},
        {"Alerts", "joann@example.org", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(suppressed(c.task, c.address), c.reason) << c.task << " " << c.address;
    EXPECT_EQ(listed(), (std::vector<std::string>{"ann@example.org Alerts 1 100 ann",
                                                  "bob@example.org * 2 200 5.1.1"}));

    // temporary bounces count within their window only
    EXPECT_EQ(soft("carla@example.org", 1000), 1);
    EXPECT_EQ(soft("Carla@example.org", 1005), 2);
    EXPECT_EQ(soft("carla@example.org", 1009), 3);
    EXPECT_EQ(soft("carla@example.org", 1016), 2);
    EXPECT_EQ(soft("dev@example.org", 1016), 1);

    // An uppercase address removes the lowercase row, so removal also ignores case.
    EXPECT_EQ(ledgerUnsuppress(ledger, "ANN@example.org", &removed), LEDGER_OK);
    EXPECT_EQ(removed, 1);
    EXPECT_EQ(suppressed("Alerts", "ann@example.org"), 0);
    // Soft-bounce marks are not suppression rows, so removed stays 0. Yet the next mark at 1017
    // counts 1 although 1009 and 1016 lie within 10, so this removal also cleared carla's marks.
    EXPECT_EQ(ledgerUnsuppress(ledger, "carla@example.org", &removed), LEDGER_OK);
    EXPECT_EQ(removed, 0);
    EXPECT_EQ(soft("carla@example.org", 1017), 1);
    EXPECT_EQ(listed(), (std::vector<std::string>{"bob@example.org * 2 200 5.1.1"}));
}

// Every test in the suite runs once per back end, named by its parameter.
INSTANTIATE_TEST_SUITE_P(Backends, SuppressStore, ::testing::Values("sqlite", "redis"));

} // namespace
