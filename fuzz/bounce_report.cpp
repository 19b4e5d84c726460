// libFuzzer target: any byte string as a returned mail read by the bounce reader (GMime's
// parse, then the recipient, status and return token taken from it). What must hold: a read
// report has a well-formed status (class 2, 4 or 5, three numbers of one to three digits), its
// addresses are single addresses (an '@', no blank, bracket or comma, at most 64 of them, the
// recipient first); a report that is not read carries nothing but the token; a token holds no
// letters, digits and dashes only.
#include "delivery/bounce.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace
{

void checkStatus(const char *status)
{
    if (status == nullptr || (status[0] != '2' && status[0] != '4' && status[0] != '5') ||
        status[1] != '.')
        std::abort();
    int dots = 0, digits = 0;
    for (const char *c = status + 2; *c != '\0'; c++) {
        if (*c == '.') {
            if (digits == 0 || ++dots > 1) std::abort();
            digits = 0;
        } else if (!isdigit((unsigned char)*c) || ++digits > 3) {
            std::abort();
        }
    }
    if (dots != 1 || digits == 0) std::abort();
}

void checkAddress(const char *address)
{
    if (address == nullptr || strchr(address, '@') == nullptr) std::abort();
    for (const char *c = address; *c != '\0'; c++)
        if ((unsigned char)*c <= ' ' || *c == 0x7F || strchr("<>,", *c) != nullptr) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    BounceReport report;
    int code =
        bounceRead(reinterpret_cast<const char *>(data), size, "bounces@example.test", &report);
    if (report.token != nullptr) {
        if (report.token[0] == '\0') std::abort();
        for (const char *c = report.token; *c != '\0'; c++)
            if (!isalnum((unsigned char)*c) && *c != '-') std::abort();
    }
    if (code == BOUNCE_OK) {
        checkStatus(report.status);
        if (report.addressCount > BOUNCE_MAXIMUM_ADDRESSES) std::abort();
        for (int i = 0; i < report.addressCount; i++)
            checkAddress(report.addresses[i]);
        if (report.recipient != nullptr &&
            (report.addressCount == 0 || strcmp(report.recipient, report.addresses[0]) != 0))
            std::abort();
    } else if (report.status != nullptr || report.recipient != nullptr ||
               report.addressCount != 0) {
        std::abort();
    }
    bounceReportFree(&report);
    return 0;
}
