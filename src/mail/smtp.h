/* smtp.h - sending a batch of mails: up to a given number of SMTP sessions at once, all served
 * from the caller's thread by one polling loop, each message over its own connection with up
 * to three retries; authentication over TLS for messages that carry credentials. */
#ifndef ALERT_MAIL_SMTP_H
#define ALERT_MAIL_SMTP_H

#include "mail/mail.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sends every message of the batch, in batch order, over at most sessions connections at once,
 * and returns when each has ended. A message without credentials goes through the plain
 * dialogue (HELO, MAIL FROM, one RCPT TO per recipient, DATA, the text, QUIT); one with
 * credentials says EHLO, upgrades with STARTTLS (or speaks TLS from the start: security mode
 * TLS or port 465) and authenticates with AUTH PLAIN or LOGIN first, and never sends the
 * credentials unencrypted unless its security mode is MAIL_SECURITY_NONE. A try that fails
 * starts again on a new connection, at most three times, unless the end of the data was sent
 * on it: whatever the server then answers, or if it answers nothing, the message is not sent
 * again in this call. A message's dialogue, from its connection (or, on a session that carries
 * several, from when the session takes it) up to the reply to DATA, may take 60 seconds in
 * all; the reply to the end of data is awaited 600; a send that moves no byte for 100 seconds
 * fails. Sends never wait: a server that stops reading holds only its own session. Each
 * message's outcome is left in its delivery status (mailGetDeliveryStatus): accepted,
 * deferred, failed or uncertain. A message whose relay record is marked unreachable
 * (mailBatchMarkUnreachable) is not tried: it is settled deferred at once, its text naming the
 * cause.
 * -2 for a null batch or sessions < 1; -1 when the sessions cannot be allocated; otherwise the
 * result of the last polling cycle: -4 when the last connection attempt in it failed, else 0
 * (also for an empty batch, which opens no socket). 0 does not mean the mails were accepted. */
MAIL_NODISCARD int mailBatchSend(MailBatch *batch, int sessions);

/* Told once per message, as soon as its state is final for this batch (messages[index]'s
 * delivery status says which), while the others may still be on their way. */
typedef void (*MailSettledFn)(void *context, int index, MailMessage *message);

/* How long mailBatchSendLimited waits and how often it tries again; a field of 0 or less
 * (retries: below 0) keeps the default. */
typedef struct MailSendLimits {
    int replySeconds;      /* a message's whole dialogue up to the reply to DATA (60) */
    int finalReplySeconds; /* the wait for the reply to the end of data (600) */
    int retries;           /* new connections after a failed try (3) */
    int sessionMessages;   /* messages one connection may carry in turn (1; 0 reads as 1) */
    int spareUnreachable;  /* 1: a relay that the last try of a message could not reach
                              (refused, no greeting in time, TLS failed) is marked unreachable,
                              so that the batch's messages for it not yet begun are not tried,
                              and a try of another message that fails to reach it is not
                              repeated (0: every message tries on its own) */
    int untriedStatus;     /* what a message not tried becomes: MAIL_DELIVERY_FAILED, else
                              (0) MAIL_DELIVERY_DEFERRED */
    MailSettledFn settled; /* null: nobody is told before the batch returns */
    void *settledContext;
    int connectionCache;    /* 1: sessions still good when the batch ends are parked for the
                               next batch of any thread to the same relay (identity: server,
                               port, security, certificate check, greeting host, credentials)
                               instead of QUIT; needs sessionMessages above 1 */
    int maximumConnections; /* with the cache: connections of all such batches together (32) */
} MailSendLimits;

/* mailBatchSend with the waits and retries of limits (null: the defaults). */
MAIL_NODISCARD int mailBatchSendLimited(MailBatch *batch, int sessions,
                                        const MailSendLimits *limits);

/* Ends every session the connection cache holds (QUIT, then closed); the next batch that
 * uses the cache starts afresh. For the end of the process or the module's unload, when no
 * batch is being sent. */
void mailConnectionCacheClose(void);

/* Marks every relay record of the batch unreachable for cause (copied, cut to fit): the next
 * send tries none of their messages. Nothing for a null batch or an empty cause. */
void mailBatchMarkUnreachable(MailBatch *batch, const char *cause);
/* The cause of the first relay record of the batch marked unreachable (by a send or by the
 * caller), borrowed from the batch; null when none is. */
const char *mailBatchUnreachable(const MailBatch *batch);

#ifdef __cplusplus
}
#endif

#endif
