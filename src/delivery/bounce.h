/* bounce.h - what a returned mail says: the recipient that failed, the status code and the
 * return-path token it came back to, read from an RFC 3464 delivery report or from the
 * common plain-text bounce forms. The message is parsed with GMime. */
#ifndef ALERT_DELIVERY_BOUNCE_H
#define ALERT_DELIVERY_BOUNCE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BOUNCE_OK 0
#define BOUNCE_ENOMEM (-1)
#define BOUNCE_EUNREADABLE (-2) /* no mail message could be read from the bytes */
#define BOUNCE_ENOTBOUNCE (-3)  /* a message, but it reports no delivery status */

/* The most addresses a report lists. */
#define BOUNCE_MAXIMUM_ADDRESSES 64

/* The largest message read; a larger one is not read at all. */
#define BOUNCE_MAXIMUM_SIZE (10 * 1024 * 1024)

/* Texts are heap strings owned by the report; null when the message does not say. */
typedef struct BounceReport {
    char *recipient;  /* the failed recipient the report names */
    char **addresses; /* every address the message names, the report's recipient first:
                         the return token tells which one the mail went to */
    int addressCount;
    char *status;   /* "D.D.D" with D a class 2, 4 or 5 and numbers of 1 to 3 digits */
    char *token;    /* what follows "LOCAL+" in the address the bounce was returned to */
    int structured; /* 1 when it came from an RFC 3464 delivery-status part */
} BounceReport;

/* Reads the message in data (length bytes) returned to returnAddress ("local@domain"): its
 * token from the first Delivered-To, X-Original-To, Envelope-To or To address of the form
 * local+TOKEN@domain, the status and recipient from the report. BOUNCE_OK with *report
 * filled (status set, recipient possibly null), or a code with *report empty but for the
 * token, which is kept whenever one was found. */
int bounceRead(const char *data, size_t length, const char *returnAddress, BounceReport *report);
/* Frees the report's texts and clears it; accepts null. */
void bounceReportFree(BounceReport *report);

#ifdef __cplusplus
}
#endif

#endif
