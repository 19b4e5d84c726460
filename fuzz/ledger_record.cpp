// libFuzzer target: any byte string as a recipient ledger record stored in Redis (the SQLite
// back end keeps its rows in SQLite's own format). A value that reads is exactly the text the
// ledger writes for the record read; one that does not read leaves the record untouched.
#include "delivery/ledger_internal.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string value(reinterpret_cast<const char *>(data), size);
    LedgerRow row;
    row.fingerprint = "untouched";
    row.time = -7;
    if (!ledgerRecordRead(value, &row)) {
        if (row.fingerprint != "untouched" || row.time != -7 || !row.owner.empty()) std::abort();
        return 0;
    }
    if (ledgerRecordText(row) != value || row.time < 0 || row.state < LEDGER_STATE_RESERVED ||
        row.state > LEDGER_STATE_UNCERTAIN)
        std::abort();
    LedgerRow again;
    if (!ledgerRecordRead(ledgerRecordText(row), &again) || again.fingerprint != row.fingerprint ||
        again.owner != row.owner || again.spool != row.spool || again.time != row.time ||
        again.state != row.state)
        std::abort();
    return 0;
}
