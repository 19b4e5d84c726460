/* suppress_internal.h - the suppression list's operations table, one per ledger back end; the
 * public calls (ledger_suppress.cpp) check the arguments and fold the address first. */
#ifndef ALERT_DELIVERY_SUPPRESS_INTERNAL_H
#define ALERT_DELIVERY_SUPPRESS_INTERNAL_H

#include "delivery/ledger_internal.h"
#include "delivery/suppress.h"

#include <string>
#include <vector>

struct Suppression {
    std::string address;
    std::string task;
    int reason = 0;
    long long time = 0;
    std::string note;
};

struct SuppressOps {
    int (*suppress)(Ledger *ledger, const Suppression &row);
    int (*suppressed)(Ledger *ledger, const std::string &task, const std::string &address,
                      int *reason);
    int (*unsuppress)(Ledger *ledger, const std::string &address, int *removed);
    int (*list)(Ledger *ledger, std::vector<Suppression> *rows);
    int (*softBounce)(Ledger *ledger, const std::string &address, long long now,
                      long long windowSeconds, int *count);
};

extern const SuppressOps kSqliteSuppression;
extern const SuppressOps kRedisSuppression;

#endif
