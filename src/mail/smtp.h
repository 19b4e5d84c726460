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
 * starts again on a new connection, at most three times; a message whose data the server
 * accepted is never sent twice; each connection's dialogue must end within 60 seconds.
 * Each message's outcome is left in its delivery status (mailGetDeliveryStatus).
 * -2 for a null batch or sessions < 1; -1 when the sessions cannot be allocated; otherwise the
 * result of the last polling cycle: -4 when the last connection attempt in it failed, else 0
 * (also for an empty batch, which opens no socket). 0 does not mean the mails were accepted. */
MAIL_NODISCARD int mailBatchSend(MailBatch *batch, int sessions);

#ifdef __cplusplus
}
#endif

#endif
