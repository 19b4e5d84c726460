/* mail.h - one mail under construction (envelope, headers, body, attached files), its rendering
 * into the text of the SMTP DATA phase, and the batch that gathers the mails of one document.
 * Sending a batch is in smtp.h; the codes below are shared by both. */
#ifndef ALERT_MAIL_MAIL_H
#define ALERT_MAIL_MAIL_H

#include "support/strops.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MAIL_NODISCARD __attribute__((warn_unused_result))

/* Result codes of the mail operations (texts through mailErrorText). */
#define MAIL_OK 0
#define MAIL_OUT_OF_MEMORY (-1)
#define MAIL_EPARAM (-2)
#define MAIL_ENOTIMPL (-3)
#define MAIL_ECONNECT (-4)
#define MAIL_ENORECIPIENT (-5)
#define MAIL_EFILE (-6) /* a file could not be encoded: its work file failed (see the problem) */

/* The boundary of multipart messages; a message whose parts hold it gets it with a suffix. */
#define MAIL_BOUNDARY "QUILLON_BOUNDARY_MARKER_NUMBER"
/* The boundary between a body and its HTML alternative; no prefix of it is MAIL_BOUNDARY, so
 * the two never meet in a reader that matches boundaries by their start. */
#define MAIL_ALTERNATIVE_BOUNDARY "QUILLON_ALTERNATIVE_PARTS"

/* How a message with credentials protects them (mailSetSecurity). */
#define MAIL_SECURITY_STARTTLS                                                                     \
    0                        /* upgrade with STARTTLS; no STARTTLS offered: fail, send nothing */
#define MAIL_SECURITY_TLS 1  /* TLS from the first byte (always so on port 465) */
#define MAIL_SECURITY_NONE 2 /* STARTTLS when offered, else credentials in clear */

/* What mailBatchSend learned about one message. */
#define MAIL_DELIVERY_NOT_SENT 0  /* not (yet) offered to a server */
#define MAIL_DELIVERY_ACCEPTED 1  /* the server accepted the message's data (2xx) */
#define MAIL_DELIVERY_FAILED 2    /* refused for good (5xx), or nothing a retry could mend */
#define MAIL_DELIVERY_DEFERRED 3  /* not accepted, safe to offer again later (4xx, no
                                     connection, a time-out before the end of data) */
#define MAIL_DELIVERY_UNCERTAIN 4 /* the end of data went out and no reply came: the server
                                     may hold the message; offering it again may double it */

struct MailMessage;

/* Where and how a message goes: the relay, the greeting and the credentials with their
 * protection. Messages with the same settings in one batch share one record (mailBatchAdd), so
 * an SMTP session that carries several of them compares one pointer. All texts are heap
 * strings owned by the record; null means absent. Change it only through the mail setters. */
typedef struct MailRelay {
    int references; /* messages and batches holding it */
    char *server;
    int port;
    char *greetingHost;
    char *userName;
    char *password;
    int security;   /* MAIL_SECURITY_* */
    int verifyPeer; /* 1: check the server certificate and name (the default) */
    char *caFile;   /* trusted certificates; null: the system store */
    char unreachable[128]; /* why no try could reach the server ("connection refused", "no
                              answer within 2 s", ...): set by a send that marks relays, or by
                              the caller; "" while nothing says so. Never copied. */
} MailRelay;

/* One attached file: its rendered part and the name shown as its file name. */
typedef struct MailPart {
    struct MailMessage *message;
    char *name;
} MailPart;

/* All texts are heap strings owned by the message; null means absent (not the same as ""). */
typedef struct MailMessage {
    char *to;
    char *cc;
    char *from;
    char *subject;
    char *body;
    char *contentType;
    char *transferEncoding;
    StringList *recipients;
    int recipientCursor; /* next recipient to name in RCPT TO */
    MailRelay *relay;    /* where and how it is sent; never null once created */
    MailPart *parts;
    int partCount;
    int partCapacity;
    StringList *refused;        /* recipients the server refused for good (5xx to RCPT TO) */
    StringList *refusedReasons; /* the server's reply for each of them */
    StringList *deferred;       /* recipients kept from a mail the server took for the others
                                   (a 4xx to RCPT TO, or a later transaction that failed) */
    StringList *deferredReasons; /* why, for each of them */
    int recipientCopy;  /* a copy for recipients a server deferred or refused while it took the
                           mail for the others (carried through the spool, for the figures) */
    int deliveryStatus; /* MAIL_DELIVERY_* */
    char *deliveryText; /* why the last try failed; null when nothing failed */
    int bodyWrapped;    /* the body has been rewrapped since it was set: wrapping again could
                           move its breaks, so later renderings leave it as it is */
    int greetOnly;      /* 1: the dialogue greets (and authenticates when it has credentials),
                           then QUITs without MAIL FROM; "accepted" then means "greeted" */
    int greetedTls;     /* set when a greeting ended: the connection spoke TLS */
    int greetedAuth;    /* set when a greeting ended: the server accepted the credentials */
    char *sendText;     /* the text the DATA phase carries, fixed once (date and message id
                           included); null: rendered when sent */
    StringList *headers; /* further header lines ("Name: value") after To and Cc; null: none */
    char *htmlBody;      /* the text/html alternative of the body; null: none */
    char *idSeed;        /* what the message id is derived from (the same seed, the same id);
                            null: a random id */
    char *envelopeFrom;  /* MAIL FROM when it is not the From address; null: from */
} MailMessage;

/* The mails of one document, sent together; the batch owns its messages. */
typedef struct MailBatch {
    int count;
    int capacity;
    MailMessage **messages;
    MailRelay **relays; /* the distinct relays of its messages, one reference each */
    int relayCount;
} MailBatch;

/* 1 when text holds a byte below 0x20 or 0x7F (so it could end a header line or an SMTP
 * command), else 0; null gives 0. The mail operations refuse such addresses with -2. */
int mailHasControlByte(const char *text);

/* 1 when text is one plain mailbox (RFC 5321: a dot-atom local part of at most 64 octets, "@",
 * a domain or an address literal in brackets; UTF-8 allowed; 254 octets at most), else 0.
 * Blanks, commas, angle brackets, quotes and anything after the address give 0; null gives
 * 0. */
int mailIsMailbox(const char *text);

/* New heap string with the text of a mail result code ("Unknown Error." for codes without one
 * of their own); null only when memory is exhausted. */
char *mailErrorText(int code);

/* New message in *message with copies of from, server and greeting host (may be null), the
 * port, to (when not empty) and cc ("" when null); every comma field of to, then of cc, trimmed,
 * becomes a recipient. kind is not used (callers pass 1). -2 for a null out reference, from or
 * server null or empty, port < 0, or an address holding a control byte (CR, LF, ...); -1 when
 * memory is exhausted; *message is set only on success. */
MAIL_NODISCARD int mailCreate(MailMessage **message, int kind, const char *from, const char *to,
                              const char *cc, const char *server, int port,
                              const char *greetingHost);
/* Releases the message, its parts and texts, and sets *message to null; -2 when there is
 * none. */
int mailFree(MailMessage **message);

/* Adds every field of a comma list (double-quoted fields may hold commas), trimmed, as a
 * recipient; duplicates and empty fields stay. -2 for a null message or list, an empty list, or
 * a field holding a control byte (nothing is added then); -1 when memory is exhausted. */
MAIL_NODISCARD int mailAddRecipients(MailMessage *message, const char *list);
/* Turns every CR and LF of the caller's text into a blank IN PLACE and stores a copy as the
 * subject. -2 when either is null, -1 when the copy fails (the old subject stays). */
MAIL_NODISCARD int mailSetSubject(MailMessage *message, char *text);
/* Replaces the body by a copy of text. -2 when either is null, -1 when the copy fails. */
MAIL_NODISCARD int mailSetBody(MailMessage *message, const char *text);
/* Stores a copy of type, "text/plain" for null. -2 without a message, -1 on no memory. */
MAIL_NODISCARD int mailSetContentType(MailMessage *message, const char *type);
/* Sets the envelope sender (MAIL FROM) apart from the From header; MAIL_EPARAM for an
 * address that is not a plain mailbox (nothing changed). */
MAIL_NODISCARD int mailSetEnvelopeSender(MailMessage *message, const char *address);
/* The address MAIL FROM names: the envelope sender when set, else From. */
const char *mailEnvelopeSender(const MailMessage *message);
/* Stores a copy of name, "7BIT" for null. -2 without a message, -1 on no memory. */
MAIL_NODISCARD int mailSetTransferEncoding(MailMessage *message, const char *name);
/* Stores copies of the SMTP credentials; once set, sending authenticates (see smtp.h).
 * -2 when any argument is null, -1 on no memory (the old credentials stay). */
MAIL_NODISCARD int mailSetCredentials(MailMessage *message, const char *userName,
                                      const char *password);
/* How credentials are protected: security is a MAIL_SECURITY_* mode, verifyPeer 1 checks the
 * server's certificate and name against caFile (null: the system store), 0 accepts any.
 * -2 for a null message or an unknown mode, -1 on no memory (the settings stay). */
MAIL_NODISCARD int mailSetSecurity(MailMessage *message, int security, int verifyPeer,
                                   const char *caFile);

/* Appends a part built from the file at path: encoding "BASE64" or "QUOTED-PRINTABLE" (any
 * case) encodes the file, any other or none takes its text up to the first NUL byte; type (when
 * not empty) becomes the part's content type; name (the path when null or empty) is its file
 * name and subject. An unreadable file gives a part without body and still 0. -2 for a null
 * message, a null or empty path, or a name holding a control byte or a double quote; -1 when
 * memory is exhausted; -6 when the base64 work file (in the temporary folder) could not be made
 * or written whole. On failure no part is added. */
MAIL_NODISCARD int mailAddAttachment(MailMessage *message, const char *path, const char *name,
                                     const char *type, const char *encoding);
/* mailAddAttachment that says why: with -6, *problem (when problem is not null) is a new
 * string naming the work file and the system's reason, else null; the caller frees it. */
MAIL_NODISCARD int mailAddAttachmentWhy(MailMessage *message, const char *path, const char *name,
                                        const char *type, const char *encoding, char **problem);

/* Appends the message's text to the heap string at *out (strAppend). Stores "text/plain" as the
 * content type when none is set and may rewrap the body at 75 columns in place; a second call
 * gives the same text. 0; -2 when either is null (nothing happens); -1 when memory runs out:
 * *out is then released and null (the text is never handed out with a piece missing). */
MAIL_NODISCARD int mailRender(MailMessage *message, char **out);

/* New heap string in *out with the message as a server receives it: rendered with the sending
 * headers (date, message id, MIME version), or its send text once that is fixed (signed, say),
 * every line end as CR LF, the last line ended.
 * -2 for a null argument, -1 when memory is exhausted (*out untouched). */
MAIL_NODISCARD int mailRenderForSending(MailMessage *message, char **out);

/* Fixes the text the message is sent as: renders it with its date and message id (unless it
 * is fixed already) and hands a new copy to *text when text is not null. Every later send
 * carries exactly this text, so a copy sent again is the same mail. -2 for a null message,
 * -1 on no memory. */
MAIL_NODISCARD int mailFixSendText(MailMessage *message, char **text);
/* The message id is derived from a copy of seed: a mail built again from the same seed
 * carries the same id, so a receiver (or a ledger) can tell it is the same mail. -2 when either
 * is null, -1 on no memory (the id stays random). */
MAIL_NODISCARD int mailSetIdSeed(MailMessage *message, const char *seed);
/* Fixes a copy of text (as a spool kept it) as the text the message is sent as. -2 when either
 * is null, -1 on no memory (the old text stays). */
MAIL_NODISCARD int mailSetSendText(MailMessage *message, const char *text);

/* Adds the header line "name: value" after the To and Cc lines of a message that renders
 * headers (in the order added), the value folded as a subject is. -2 for a null argument, an
 * empty name, a name that is not printable ASCII without a colon or blank, or a value holding
 * a control byte; -1 on no memory (nothing is added). */
MAIL_NODISCARD int mailAddHeader(MailMessage *message, const char *name, const char *value);
/* Stores a copy of html as a text/html alternative of the body: the mail then renders as
 * multipart/alternative (plain text first), inside multipart/mixed when it has parts. The
 * HTML goes out quoted-printable with charset=utf-8 and is never wrapped. Null removes it.
 * -2 without a message, -1 on no memory (the old one stays). */
MAIL_NODISCARD int mailSetHtmlBody(MailMessage *message, const char *html);

/* A DKIM signing key with the domain and selector it signs for (RSA of 2048 bits or more, or
 * Ed25519). Opaque; one may sign from several threads. */
typedef struct MailDkim MailDkim;
/* Loads the PEM private key in keyFile into a new signer in *signer. -2 for a null or empty
 * argument or a domain or selector that is not a plain DNS label list; -6 when the file cannot
 * be read, holds no unencrypted PEM private key, or the key is RSA below 2048 bits or of
 * another type: *problem (when not null) is then a new text saying why, naming the file;
 * -1 on no memory. */
MAIL_NODISCARD int mailDkimLoad(MailDkim **signer, const char *domain, const char *selector,
                                const char *keyFile, char **problem);
/* Releases the signer (the key wiped) and sets *signer to null; a null holder is ignored. */
void mailDkimFree(MailDkim **signer);
/* Signs the message: fixes its send text (mailFixSendText, every line end CR LF) and puts a
 * DKIM-Signature header (relaxed/relaxed, over From, Sender, Reply-To, To, Cc, Subject, Date,
 * Message-ID, MIME-Version, Content-Type, Auto-Submitted, List-Id, List-Unsubscribe and
 * List-Unsubscribe-Post when present) in front of it, so that every later send, and a spool
 * that keeps the text, carries the same signed bytes. A message signed already stays as it
 * is. -2 for a null argument, -1 on no memory, -3 when the signing library refuses (the
 * message keeps its fixed text unsigned). */
MAIL_NODISCARD int mailDkimSign(MailMessage *message, MailDkim *signer);

/* New empty batch in *batch with room for capacity messages. -2 for a null out reference or a
 * capacity below 1, -1 when memory is exhausted. */
MAIL_NODISCARD int mailBatchCreate(MailBatch **batch, int capacity);
/* Hands the message to the batch, which grows when it is nearly full; a message whose relay
 * settings equal those of one already in the batch shares that message's relay record from
 * then on. -2 when either is null; -5 when the message has no recipient, or only empty ones
 * (the caller keeps it); -1 when the batch cannot grow (the caller keeps it). */
MAIL_NODISCARD int mailBatchAdd(MailBatch *batch, MailMessage *message);
/* Releases every message and the batch and sets *batch to null; -2 when there is none. */
int mailBatchFree(MailBatch **batch);

/* The delivery status of a message (MAIL_DELIVERY_*) in *status and, when text is not null, a
 * new heap string in *text saying why its last try failed (null when nothing failed). Never
 * holds a password. -2 for a null message or status, -1 on no memory. */
MAIL_NODISCARD int mailGetDeliveryStatus(const MailMessage *message, int *status, char **text);
/* As mailGetDeliveryStatus for the message at index in the batch; -2 for an index outside
 * it. */
MAIL_NODISCARD int mailBatchGetDeliveryStatus(const MailBatch *batch, int index, int *status,
                                              char **text);
/* Recipients the server refused for good (a 5xx reply to RCPT TO) while the others were still
 * offered the message: *count of them, and for index the address and the server's reply
 * (borrowed, valid while the message lives). -2 for a null message or an index outside. */
MAIL_NODISCARD int mailGetRefusedRecipient(const MailMessage *message, int index,
                                           const char **address, const char **reply);
int mailRefusedCount(const MailMessage *message);
/* Recipients of a message the server accepted for others that did not get it yet (a 4xx to
 * RCPT TO, or a later transaction that did not end): *count of them, and for index the address
 * and why (borrowed, valid while the message lives). Empty unless the message was accepted.
 * -2 for a null message or an index outside. */
MAIL_NODISCARD int mailGetDeferredRecipient(const MailMessage *message, int index,
                                            const char **address, const char **reply);
int mailDeferredCount(const MailMessage *message);
/* New message in *copy for some recipients of message: the same sender, relay (credentials
 * included) and fixed text, so it is the same mail, addressed to the count addresses given and
 * marked as a recipient copy, with status (MAIL_DELIVERY_*) and why (may be null) as its last
 * outcome, so that a spool can settle it at once. -2 for a null argument, no address, an
 * address holding a control byte or a message whose text is not fixed (mailFixSendText); -1
 * on no memory. */
MAIL_NODISCARD int mailCopyForRecipients(const MailMessage *message, const char *const *addresses,
                                         int count, int status, const char *why,
                                         MailMessage **copy);

#ifdef __cplusplus
}
#endif

#endif
