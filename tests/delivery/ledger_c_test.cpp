/* ledger_c_test.cpp - the ledger as a C caller uses it: the second reservation of one agent
 * and document in a fresh SQLite file is a repeat, and a second close is harmless. */
#include "delivery/ledger.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string>
#include <unistd.h>

extern "C" int ledgerTwiceFromC(const char *path, int verdicts[2]);

TEST(LedgerFromC, SecondReservationIsARepeat)
{
    char folder[] = "/tmp/ledger-c-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    std::string path = std::string(folder) + "/ledger.db";
    int verdicts[2] = {-1, -1};
    EXPECT_EQ(ledgerTwiceFromC(path.c_str(), verdicts), LEDGER_OK);
    EXPECT_EQ(verdicts[0], LEDGER_SEND);
    EXPECT_EQ(verdicts[1], LEDGER_REPEAT);
    for (const char *suffix : {"", "-wal", "-shm"})
        unlink((path + suffix).c_str());
    rmdir(folder);
}
