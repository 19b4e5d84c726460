/* headers_c.c - the ledger's header compiles as C, and a C caller can open a ledger file,
 * reserve an agent's document twice in one batch and close it. */
#include "delivery/ledger.h"

#include <stdlib.h>

int ledgerTwiceFromC(const char *path, int verdicts[2]);

/* The two verdicts in verdicts; 0, or the first failing code. */
int ledgerTwiceFromC(const char *path, int verdicts[2])
{
    LedgerSettings settings = {0};
    Ledger *ledger = 0;
    LedgerEntry entry = {"Alerts", "ann", "doc-1", "aaaa"};
    int code;
    settings.retentionSeconds = 86400;
    settings.reservationSeconds = 600;
    settings.busyMilliseconds = 100;
    settings.connectMilliseconds = 100;
    code = ledgerOpen(&ledger, path, &settings, 0);
    if (code != LEDGER_OK) return code;
    code = ledgerBegin(ledger);
    if (code == LEDGER_OK) code = ledgerReserve(ledger, &entry, 1000, &verdicts[0]);
    if (code == LEDGER_OK) code = ledgerRecord(ledger, &entry, LEDGER_STATE_ACCEPTED);
    if (code == LEDGER_OK) code = ledgerReserve(ledger, &entry, 1001, &verdicts[1]);
    if (code == LEDGER_OK) code = ledgerEnd(ledger);
    ledgerClose(&ledger);
    ledgerClose(&ledger);
    return code;
}
