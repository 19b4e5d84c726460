/* held_internal.h - what the two stores of held items share: the operations each fills and
 * the item as read back. */
#ifndef ALERT_DELIVERY_HELD_INTERNAL_H
#define ALERT_DELIVERY_HELD_INTERNAL_H

#include "delivery/held.h"
#include "delivery/ledger_internal.h"

#include <string>
#include <vector>

struct HeldRow {
    std::string user;
    std::string agentName;
    std::string text;
    int reason = HELD_DIGEST;
};

struct HeldOps {
    int (*prepare)(Ledger *ledger);
    int (*hold)(Ledger *ledger, const HeldItem *item);
    int (*due)(Ledger *ledger, const char *task, long long now, std::vector<std::string> *out);
    int (*claim)(Ledger *ledger, const char *task, const char *address, long long now,
                 std::vector<HeldRow> *out);
    int (*done)(Ledger *ledger, const char *task, const char *address, int claimed, int sent);
    int (*count)(Ledger *ledger, const char *task, long long *count);
    int (*mailsSince)(Ledger *ledger, const char *task, const char *address, long long since,
                      int *count, long long *first);
    int (*noteMail)(Ledger *ledger, const char *task, const char *address, long long now);
};

extern const HeldOps kHeldSqliteOps;
extern const HeldOps kHeldRedisOps;

// A day: the longest window a mail limit counts over.
constexpr long long kHeldMailWindow = 86400;

#endif
