/* ledger_record.cpp - a recipient ledger record as the Redis back end stores it, one text
 * "state TAB fingerprint TAB time TAB owner TAB spool", written and read back strictly: a
 * value this ledger did not write reads as no record at all, never as half of one. */
#include "delivery/ledger_internal.h"
#include "delivery/record_count.h"

#include <climits>

namespace
{

constexpr int kParts = 5;
constexpr int kHighestState = LEDGER_STATE_UNCERTAIN;

} // namespace

std::string ledgerRecordText(const LedgerRow &row)
{
    return std::to_string(row.state) + "\t" + row.fingerprint + "\t" + std::to_string(row.time) +
           "\t" + row.owner + "\t" + row.spool;
}

bool ledgerRecordRead(const std::string &text, LedgerRow *row)
{
    std::string parts[kParts];
    size_t start = 0;
    for (int i = 0; i < kParts; i++) {
        size_t tab = text.find('\t', start);
        bool last = i == kParts - 1;
        // four tabs exactly: a fifth would make one of the texts hold a tab
        if ((tab == std::string::npos) != last) return false;
        parts[i] = text.substr(start, last ? std::string::npos : tab - start);
        start = tab + 1;
    }
    long long state = 0, time = 0;
    if (!deliveryReadCount(parts[0], kHighestState, &state) ||
        !deliveryReadCount(parts[2], LLONG_MAX, &time))
        return false;
    row->state = (int)state;
    row->fingerprint = parts[1];
    row->time = time;
    row->owner = parts[3];
    row->spool = parts[4];
    return true;
}
