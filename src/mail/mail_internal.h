/* mail_internal.h - what the message, rendering and engine files share and the seams tests use:
 * address checks, rendering with the sending headers (date, message id), and a settable stamp
 * source so that rendered mails can be compared byte for byte. Not part of the public API. */
#ifndef ALERT_MAIL_MAIL_INTERNAL_H
#define ALERT_MAIL_MAIL_INTERNAL_H

#include "mail/mail.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Date and message id of a mail about to be sent. when: seconds since the epoch (UTC). */
typedef struct MailStamp {
    long long when;
    char id[128]; /* without the angle brackets */
} MailStamp;

/* Fills *stamp for message; the default takes the clock and a random id. */
typedef void (*MailStampSource)(const MailMessage *message, MailStamp *stamp, void *context);
/* Replaces the stamp source process-wide (null restores the default). For tests. */
void mailSetStampSource(MailStampSource source, void *context);
/* The stamp the current source gives for message. */
void mailMakeStamp(const MailMessage *message, MailStamp *stamp);

/* mailRender; with a stamp, a message that renders headers carries "Date:", "Message-ID:" and
 * "MIME-Version: 1.0" right after the "Reply-to:" line (parts never do). */
MAIL_NODISCARD int mailRenderStamped(MailMessage *message, char **out, const MailStamp *stamp);
/* The whole message as it is sent, stamped by the current source, into *out (to free). A
 * rendering that failed is no mail at all, never an empty one: MAIL_OUT_OF_MEMORY, *out null. */
MAIL_NODISCARD int mailRenderWhole(MailMessage *message, char **out);

/* The value of a header whose "Name: " takes nameLength characters, as it is written: ASCII
 * folded with CR LF before a blank where a line would pass 78 characters (a longer word stays
 * whole), else RFC 2047 encoded words (UTF-8) folded with CR LF and a blank so that no line
 * passes 78 characters. Null for a null value or no memory; the caller frees. */
char *mailEncodeHeaderValue(const char *value, int nameLength);
/* The file name parameter that follows "Content-Disposition: attachment;": ' filename="name"'
 * for an ASCII name, else RFC 2231 ' filename*=UTF-8''...' (in numbered sections on lines of
 * their own when one line would pass 78 characters). Null for a null name or no memory. */
char *mailFileNameParameter(const char *name);

/* New text with the name to greet with: host (fallback when it is null or empty), turned into
 * an address literal when it is an IPv4 or IPv6 address. Null only when memory runs out. */
char *mailGreetingName(const char *host, const char *fallback);

/* Records a failed try's reason on the message (replacing the previous one), with the
 * message's credentials masked (mailRedactCredentials). */
void mailSetDeliveryText(MailMessage *message, const char *text);

/* Records address as refused for good (refused) or deferred (not refused), with why masked
 * like a delivery text; 0, or -1 on no memory (nothing recorded). mailForgetDeferred drops
 * every deferred recipient. */
int mailNoteRecipient(MailMessage *message, const char *address, const char *why, int refused);
void mailForgetDeferred(MailMessage *message);

/* New heap string: text with every form of the credentials (user:password whole; the
 * password and the base64 of AUTH PLAIN, of AUTH LOGIN's password and of the Basic form,
 * whole or any run of four characters or more of them) replaced by "***", one per stretch. A copy
 * of text when password is null or empty; null for a null text or on no memory. */
char *mailRedactCredentials(const char *text, const char *user, const char *password);

/* New relay record (one reference) with copies of server and greetingHost (may be null), the
 * port, STARTTLS and the certificate check; null on no memory. */
MailRelay *mailRelayCreate(const char *server, int port, const char *greetingHost);
/* New record (one reference) with copies of every field of from but its references and
 * unreachable mark; null on no memory. */
MailRelay *mailRelayCopy(const MailRelay *from);
/* Drops one reference and sets *relay to null; the last one wipes the password and frees the
 * record. A null holder or record is ignored. */
void mailRelayRelease(MailRelay **relay);
/* The message's relay made its own (copied when it is shared) so that a setter may change it;
 * null on no memory (the message keeps the shared one). */
MailRelay *mailRelayOwn(MailMessage *message);
/* 1 when both records send the same way: server, port, security, certificate check, greeting
 * host and credentials. */
int mailRelaySame(const MailRelay *a, const MailRelay *b);
/* Points the message at the batch's record equal to its relay, or makes its relay one of the
 * batch's; -1 on no memory (nothing changed). */
int mailBatchShareRelay(MailBatch *batch, MailMessage *message);
/* Drops the batch's references to its relays. */
void mailBatchReleaseRelays(MailBatch *batch);

#ifdef __cplusplus
}
#endif

#endif
