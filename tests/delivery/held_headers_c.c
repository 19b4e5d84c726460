/* held_headers_c.c - the held items' and the digest schedule's headers compile as C, like
 * every header the libraries publish. Nothing here runs. */
#include "delivery/digest.h"
#include "delivery/held.h"

int heldHeadersCompileAsC(void);

int heldHeadersCompileAsC(void)
{
    DigestPlan plan = {DIGEST_DAILY, "UTC", 480, 1, DIGEST_NO_QUIET, DIGEST_NO_QUIET};
    HeldClaim claim = {0};
    long long due = 0;
    ledgerHeldClaimFree(&claim);
    return digestNextDue(&plan, 0, &due);
}
