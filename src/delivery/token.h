/* token.h - the tokens that let a receiver act on a mail without an account: the one-click
 * unsubscribe token, which names its task, user and address and the day it was issued, and
 * the short return-path (VERP) token, which only proves them; both sealed with an HMAC-SHA256
 * under the task's secret. */
#ifndef ALERT_DELIVERY_TOKEN_H
#define ALERT_DELIVERY_TOKEN_H

#ifdef __cplusplus
extern "C" {
#endif

#define TOKEN_OK 0
#define TOKEN_EPARAM (-1)  /* a null argument, a field too long, or an empty secret */
#define TOKEN_ENOMEM (-2)  /* out of memory */
#define TOKEN_EFORM (-3)   /* not a token: wrong characters, length or layout */
#define TOKEN_EFORGED (-4) /* well formed, but not sealed with this secret for this purpose */
#define TOKEN_ESTALE (-5)  /* sealed, but issued before the validity or in the future */

/* What a token is for: a token of one purpose never passes as another. */
#define TOKEN_UNSUBSCRIBE 1

/* The longest token text; a longer one is refused unread. */
#define TOKEN_MAXIMUM 600

/* What a token names; texts are heap strings owned by the claim. */
typedef struct TokenClaim {
    char *task;
    char *user;    /* "" when the token names no user */
    char *address; /* "" when the token names no address (a list mail's return path) */
    long long day; /* days since the epoch when it was issued */
} TokenClaim;

/* New token (lower-case letters, digits 2-7 and one '-', fit for a URL path and a mail local
 * part) into *token, to free. task, user and address must be texts without a NUL inside them
 * (user and address may be ""); together at most 300 bytes. TOKEN_OK or a code, *token null. */
int tokenIssue(const char *secret, int purpose, const char *task, const char *user,
               const char *address, long long day, char **token);
/* Reads what token names without checking its seal (to find the task whose secret checks
 * it). TOKEN_OK with *claim filled, or TOKEN_EFORM/TOKEN_ENOMEM with *claim empty. */
int tokenPeek(const char *token, TokenClaim *claim);
/* Checks token: sealed with secret for purpose, issued within validDays before today (a
 * day ahead is allowed for clocks apart). TOKEN_OK with *claim filled; else a code and
 * *claim empty. Only a token tokenIssue made with the same secret, purpose and fields is
 * ever accepted. */
int tokenCheck(const char *secret, int purpose, const char *token, long long today, int validDays,
               TokenClaim *claim);
/* The short token of a return path (VERP), fit for a mail's local part: 24 characters of
 * lower-case base32 holding the day and an HMAC over the day, task and address, so that
 * "bounces+TOKEN@domain" stays within 64 characters. address "" for a list mail's. */
int tokenIssueReturn(const char *secret, const char *task, const char *address, long long day,
                     char **token);
/* Checks a return token against the task and address a bounce names: TOKEN_OK when
 * tokenIssueReturn made it with the same secret, task and address within validDays before
 * today (a day ahead allowed); *day (may be null) the day it was issued. */
int tokenCheckReturn(const char *secret, const char *token, const char *task, const char *address,
                     long long today, int validDays, long long *day);
/* Frees the claim's texts and clears it; accepts null. */
void tokenClaimFree(TokenClaim *claim);
/* The code's text ("forged token", ...). */
const char *tokenErrorText(int code);

#ifdef __cplusplus
}
#endif

#endif
