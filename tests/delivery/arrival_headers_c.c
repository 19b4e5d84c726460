/* arrival_headers_c.c - the headers of mail that arrives (tokens, bounces, the suppression
 * list) compile as C, and a C caller can issue and check a token. */
#include "delivery/bounce.h"
#include "delivery/suppress.h"
#include "delivery/token.h"

#include <stdlib.h>

int tokenRoundTripFromC(void);

/* 0 when a token issued from C checks back to its address. */
int tokenRoundTripFromC(void)
{
    char *token = 0;
    TokenClaim claim = {0};
    int code = tokenIssue("0123456789abcdef", TOKEN_UNSUBSCRIBE, "Alerts", "ann", "ann@x.org",
                          20000, &token);
    if (code == TOKEN_OK)
        code = tokenCheck("0123456789abcdef", TOKEN_UNSUBSCRIBE, token, 20000, 90, &claim);
    free(token);
    tokenClaimFree(&claim);
    return code;
}
