/* smtp_engine.h - inside the SMTP engine: the slot (a connection and the transaction on it, with
 * its queue of replies due), the states with their names, the limits (the test seam for the long
 * time-outs) and what the engine's files share: dialogue steps, message text, TLS and I/O. */
#ifndef ALERT_MAIL_SMTP_ENGINE_H
#define ALERT_MAIL_SMTP_ENGINE_H

#include <stddef.h>

#include "mail/mail.h"
#include "mail/smtp.h"
#include "support/clock.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Odd states send, even states wait for a reply; 17 to 28 belong to the authenticated
 * dialogue, 29 and above to sessions that carry several messages. What each state does is in
 * the one table of smtp_states.cpp. */
typedef enum SmtpState {
    SMTP_IDLE = -1,
    SMTP_CONNECT = 1,
    SMTP_AWAIT_GREETING = 2,
    SMTP_SEND_HELO = 3,
    SMTP_AWAIT_HELO = 4,
    SMTP_SEND_MAIL_FROM = 5,
    SMTP_AWAIT_MAIL_FROM = 6,
    SMTP_SEND_RCPT_TO = 7,
    SMTP_AWAIT_RCPT_TO = 8,
    SMTP_SEND_DATA = 9,
    SMTP_AWAIT_DATA = 10,
    SMTP_SEND_MESSAGE = 11,
    SMTP_AWAIT_MESSAGE = 12,
    SMTP_SEND_QUIT = 13,
    SMTP_AWAIT_QUIT = 14,
    SMTP_DONE = 15,
    SMTP_SEND_EHLO = 17,
    SMTP_AWAIT_EHLO = 18,
    SMTP_SEND_STARTTLS = 19,
    SMTP_AWAIT_STARTTLS = 20,
    SMTP_SEND_AUTH = 21,
    SMTP_AWAIT_AUTH = 22,
    SMTP_SEND_AUTH_USER = 23,
    SMTP_AWAIT_AUTH_USER = 24,
    SMTP_SEND_AUTH_PASSWORD = 25,
    SMTP_AWAIT_AUTH_PASSWORD = 26,
    SMTP_TLS_HANDSHAKE = 28,
    SMTP_SEND_RSET = 29,
    SMTP_AWAIT_RSET = 30,
    SMTP_NEXT_MESSAGE = 31, /* the message is settled; the batch loop chains the next or QUITs */
    SMTP_AWAIT_PREVIOUS_MESSAGE = 32, /* the held message's end-of-data reply, read before the
                                         replies to the envelope sent after it */
    SMTP_STATE_LIMIT = 33
} SmtpState;

/* The number of states above, Idle included. */
#define SMTP_STATE_COUNT 31
/* A next state the dialogue decides from the reply or the message (recipients, TLS, AUTH). */
#define SMTP_DECIDED (-2)

/* What the poll watches a slot's socket for in a state. */
typedef enum SmtpWatch {
    SMTP_WATCH_NONE = 0,
    SMTP_WATCH_READ = 1,
    SMTP_WATCH_WRITE = 2,
    SMTP_WATCH_HANDSHAKE = 3 /* read or write, as the TLS handshake asks */
} SmtpWatch;

/* Which time limit holds in a state. A message's dialogue, from its connection (or from when a
 * session takes it) to the reply to DATA, is bounded as a whole; the reply to the end of data
 * has its own wait; the text's send and QUIT are bounded step by step. */
typedef enum SmtpClock {
    SMTP_CLOCK_NONE = 0,
    SMTP_CLOCK_DIALOGUE = 1, /* the dialogue limit since the message's dialogue began */
    SMTP_CLOCK_FINAL = 2,    /* the wait for the reply to the end of data */
    SMTP_CLOCK_STEP = 3      /* the write wait for a send, the dialogue limit for a reply */
} SmtpClock;

/* One row of the engine's state table. */
typedef struct SmtpStateInfo {
    int state;
    const char *name; /* for traces and time-out texts ("AwaitRcptToReply") */
    const char *step; /* what failure texts call it ("RCPT TO") */
    int watch;        /* SmtpWatch */
    char digit;       /* first digit of a good reply; 0 takes any reply, even none */
    int next;         /* the state after a good reply or a complete send; SMTP_DECIDED */
    int clock;        /* SmtpClock */
} SmtpStateInfo;

/* The state's row, or null for a number that is no state. */
const SmtpStateInfo *smtpStateInfo(int state);
/* Reports an engine state that has no row or no way on; stops the process in debug builds
 * (the tests), so such a fault cannot pass as a delivery failure. */
void smtpInvariantFailed(const char *what, int state);

/* Capabilities an EHLO reply announced. */
#define SMTP_CAP_STARTTLS 1
#define SMTP_CAP_AUTH_PLAIN 2
#define SMTP_CAP_AUTH_LOGIN 4
#define SMTP_CAP_PIPELINING 8

#define SMTP_REPLY_SIZE 4096
#define SMTP_REPLY_COMPLETE 2048 /* a reply this long is judged as it is */
#define SMTP_READ_SIZE 2047
#define SMTP_SEND_CHUNK 4096
#define SMTP_MAX_TRIES 3

typedef struct SmtpTls SmtpTls;

/* One reply a transaction waits for; replies come in the order their commands went out. */
typedef struct SmtpReplyDue {
    int state;     /* the waiting state that reads it */
    int recipient; /* for RCPT TO, the recipient it answers; else -1 */
    int drained;   /* it answers an envelope already refused: read, not judged */
} SmtpReplyDue;

/* One connection to a relay, kept while a session carries message after message. */
typedef struct SmtpConnection {
    int socket;
    SmtpTls *tls;           /* null while the connection is plain */
    const MailRelay *relay; /* where it goes; messages with the same record may follow */
    int connected;          /* the connection is known to be established */
    int down;               /* closed by the server or failed: it carries no further message */
    int authenticated;      /* the dialogue with credentials (EHLO, TLS, AUTH) */
    int capabilities;       /* SMTP_CAP_* of the last EHLO reply */
    int useLogin;           /* AUTH LOGIN instead of PLAIN */
    int afterHandshake;     /* state to enter once TLS is up */
    int wantWrite;          /* the handshake waits for a writable socket */
    long long startMs;      /* when the connection was made */
    int sessionLimit;       /* messages it may carry (1: QUIT after each) */
    int carried;            /* messages it has carried, the current one included */
    int envelopeOpen;       /* a refused message left its MAIL FROM open: RSET before the next */
    int sessionsFault; /* a failure now is the session's, not the message's, and costs it no
                          try: a session taken from the cache with no live reply read on it yet
                          (the server closed it while parked), or one that ended before the
                          reply to the message held ahead of this one */
    int received;           /* bytes of the current reply held */
    int skipLine; /* the last reply was cut at its size limit: drop the rest of its line */
    char reply[SMTP_REPLY_SIZE];
    char *command;       /* the command being sent (may hold credentials: wiped when done) */
    const char *pending; /* what the current sending state sends: text or command */
    int pendingLength;
    int pendingSent;   /* bytes of it already sent; the send resumes here */
    int sendWantsRead; /* TLS must read before the send can go on */
    int noDelay;       /* small writes leave at once (set when messages are pipelined) */
} SmtpConnection;

/* One message in flight: its tries, how it ended, and the replies it still waits for. */
typedef struct SmtpTransaction {
    MailMessage *message;
    int messageIndex;
    int tries;
    int maxTries;
    long long firstMs;         /* when the message's first try began */
    long long dialogueStartMs; /* when this try's dialogue began: its connection, or when the
                                  session it joined took it */
    int accepted;              /* the server accepted the data: never send it again */
    int dataSent;              /* the end of data went out: never sent again in this call */
    int abandoned;             /* ended for a reason no retry can mend */
    char failClass;            /* '4' or '5' when the failed try ended with such a reply, else 0 */
    int takenRecipients;       /* recipients this transaction's server accepted with RCPT TO */
    int deferredHere;          /* recipients of this transaction a 4xx kept back */
    unsigned char *recipientStates; /* SmtpRecipientState per recipient; null: all open */
    char unreached[96]; /* why this try could not reach the relay (the cause words of
                           MailRelay.unreachable); "" once it did or while it may */
    char *text;          /* the message text with its end marker, built once per message */
    int textLength;
    SmtpReplyDue *due; /* the replies due, oldest first from dueHead */
    int dueHead;
    int dueCount;
    int dueCapacity;
} SmtpTransaction;

/* Where each recipient of a message stands. A 4xx or 5xx to one RCPT TO concerns that
 * recipient only; "452 too many recipients" after others were taken leaves it for the next
 * transaction on the same session. */
typedef enum SmtpRecipientState {
    SMTP_RCPT_OPEN = 0,      /* to be named in this (or the next) transaction */
    SMTP_RCPT_TAKEN = 1,     /* the server took it in the transaction under way */
    SMTP_RCPT_DELIVERED = 2, /* the server accepted the data of a transaction that took it */
    SMTP_RCPT_DEFERRED = 3,  /* a 4xx kept it back; the others may still get the mail */
    SMTP_RCPT_POSTPONED = 4, /* the server had too many: named again in the next transaction */
    SMTP_RCPT_REFUSED = 5    /* refused for good */
} SmtpRecipientState;

/* A message whose end of data went out while the next message's envelope followed it on the
 * same session (with the connection cache, where the server pipelines): it waits there for
 * its reply, then for the batch loop to settle it. */
typedef enum SmtpHeld {
    SMTP_HELD_NONE = 0,
    SMTP_HELD_WAITING = 1,  /* its reply is the next one the connection gives */
    SMTP_HELD_ANSWERED = 2  /* its outcome is known (or the connection ended): settle it */
} SmtpHeld;

typedef struct SmtpSlot {
    int state;
    long long stepMs; /* when the current wait began (or the send last moved) */
    SmtpConnection conn;
    SmtpTransaction txn;
    SmtpTransaction held; /* the message before txn on this session, while holding */
    int holding;          /* SmtpHeld */
} SmtpSlot;

/* The transaction's queue of replies due. smtpExpect appends one (recipient -1 unless it
 * answers RCPT TO): 0, or -1 on no memory (the queue unchanged). smtpNextDue: the oldest, or
 * null when none is due. smtpTakeDue removes the oldest into *due: 1, or 0 when none was due.
 * smtpDrainDue marks every one still due as drained; smtpClearDue forgets them all (keeping the
 * room); smtpFreeDue releases the room. */
int smtpExpect(SmtpTransaction *txn, int state, int recipient);
const SmtpReplyDue *smtpNextDue(const SmtpTransaction *txn);
int smtpTakeDue(SmtpTransaction *txn, SmtpReplyDue *due);
void smtpDrainDue(SmtpTransaction *txn);
void smtpClearDue(SmtpTransaction *txn);
void smtpFreeDue(SmtpTransaction *txn);

/* A recipient's SmtpRecipientState (open while none was marked). smtpMarkRecipient: 0, or -1
 * on no memory. smtpRecipientsStep: every recipient in state from goes to state to; the number
 * moved. smtpResetRecipients: all open again for a new connection (refusals stay on the
 * message), nothing deferred. smtpSettleRecipients: when the message is over, the recipients of
 * an accepted message that did not get it are recorded on it as deferred (or refused, after a
 * 5xx to the end of data); 0, or -1 on no memory. smtpFreeRecipients releases the states. */
int smtpRecipientState(const SmtpTransaction *txn, int recipient);
int smtpMarkRecipient(SmtpTransaction *txn, int recipient, int state);
int smtpRecipientsStep(SmtpTransaction *txn, int from, int to);
void smtpResetRecipients(SmtpTransaction *txn);
int smtpSettleRecipients(SmtpTransaction *txn);
void smtpFreeRecipients(SmtpTransaction *txn);

/* smtpRecipientsIn: how many recipients are in state. */
int smtpRecipientsIn(const SmtpTransaction *txn, int state);

/* Called whenever a slot starts a connection attempt; for tests. */
typedef void (*SmtpConnectHook)(void *context, int cycle, int slot, int messageIndex);
/* For the fuzz target: the descriptor of a connected, non-blocking socket to use in place of
 * a connection to the relay; -1 for a connection that fails. */
typedef int (*SmtpOpenHook)(void *context, const MailRelay *relay);

typedef struct SmtpLimits {
    int dialogueMs;  /* a message's dialogue up to the reply to DATA, as a whole (60 s) */
    int writeWaitMs; /* a send that moves no byte for this long fails (100 s) */
    SmtpConnectHook onConnect;
    void *hookContext;
    int finalReplyMs;    /* the wait for the reply to the end of data (600 s) */
    int retries;         /* new connections after a failed try (3) */
    int sessionMessages; /* messages one connection may carry (1) */
    int spareUnreachable; /* MailSendLimits.spareUnreachable */
    int untriedStatus;    /* MailSendLimits.untriedStatus */
    SmtpOpenHook openConnection; /* null: connections go to the relay */
    MailSettledFn settled; /* told of each message once its state is final */
    void *settledContext;
    int cacheConnections; /* above 0: sessions are taken from and parked in the process-wide
                             cache, at most this many connections in all; 0: none is kept */
} SmtpLimits;

/* The limits mailBatchSend uses, with the dialogue limit and the write wait given. */
SmtpLimits smtpLimits(int dialogueMs, int writeWaitMs);

/* mailBatchSend with explicit limits. */
int smtpBatchSend(MailBatch *batch, int sessions, const SmtpLimits *limits);

/* A relay that cannot be reached. smtpNoteUnreached: the slot's current try did not reach its
 * relay, for cause. smtpGivenUp: 1 when that try's relay is marked already (the try is not
 * repeated). smtpMarkUnreachable: a finished slot whose last try did not reach its relay marks
 * the relay record, when the limits ask for it. smtpSettleUntried: 1 when the message's relay
 * is marked, the message then settled without a try; else 0. smtpSocketCause: the cause words
 * for a socket error code. */
void smtpNoteUnreached(SmtpSlot *slot, const char *cause);
int smtpGivenUp(const SmtpSlot *slot);
void smtpMarkUnreachable(SmtpSlot *slot, const SmtpLimits *limits);
int smtpSettleUntried(MailMessage *message, const SmtpLimits *limits);
void smtpSocketCause(int error, char *cause, size_t size);

/* The process-wide connection cache: sessions parked between batches, per relay identity
 * (server, port, security, certificate check, greeting host, credentials), and the count of
 * every connection the batches that use it hold, which never passes their maximum.
 *
 * smtpLeaseOpen: a lease for a batch that could use wanted connections at once (wanted slots),
 * holding at first what the cache can give (parked sessions for the batch's relays, then room
 * within maximum in all); waits while it can give nothing, as long as other batches hold every
 * connection (each ends within its own time limits). Null on no memory (the batch then runs
 * without the cache).
 * smtpLeaseMayStart: 1 when the slot may begin a message (it holds a connection, or the lease
 * has one to give, after asking the cache for more without waiting); else 0.
 * smtpLeaseSeat: the slot, about to begin its message, takes a parked session for the
 * message's relay (1, the slot is then in RSET or MAIL FROM) or a right to connect (0).
 * smtpLeasePark: a slot whose message is settled and whose session is good leaves it parked
 * (1; the slot's connection is then empty), else 0.
 * smtpLeaseClose: returns what the batch did not park and frees the lease; null is ignored.
 * smtpCacheSetIdleMs: how long a parked session may wait (5000 ms; below 0 restores that); for
 * tests.
 * smtpCacheParked: the sessions parked now. */
typedef struct SmtpLease SmtpLease;
SmtpLease *smtpLeaseOpen(const MailBatch *batch, int wanted, int maximum);
int smtpLeaseMayStart(SmtpLease *lease, int index);
int smtpLeaseSeat(SmtpLease *lease, SmtpSlot *slot, int index, const SmtpLimits *limits);
int smtpLeasePark(SmtpLease *lease, SmtpSlot *slot, int index);
void smtpLeaseClose(SmtpLease *lease);
void smtpCacheSetIdleMs(int ms);
int smtpCacheParked(void);

/* Name of a state for failure texts and tracing ("AwaitRcptToReply"). */
const char *smtpStateName(int state);

/* Starts the slot's connection; 0, or -4 when it failed (the retry has been applied). */
int smtpConnect(SmtpSlot *slot, const SmtpLimits *limits);
/* Sends what the slot's current sending state sends, as far as the socket takes it without
 * waiting, or reads towards its current reply. */
void smtpSendStep(SmtpSlot *slot, const SmtpLimits *limits);
void smtpReadStep(SmtpSlot *slot, const SmtpLimits *limits);
/* Advances the TLS handshake. */
void smtpHandshakeStep(SmtpSlot *slot);
/* Records why the try failed and starts a new connection when tries remain (1), or ends the
 * slot in Done (0). */
int smtpRetry(SmtpSlot *slot, const char *why);
/* Ends the slot in Done at once with why as its failure text (null keeps the text). */
void smtpFail(SmtpSlot *slot, const char *why);
/* Closes the slot's TLS session and socket. */
void smtpCloseConnection(SmtpSlot *slot);
/* Drops the command or text being sent (a command is wiped). */
void smtpDropPending(SmtpSlot *slot);
/* When the slot's current wait runs out (clock milliseconds), 0 when it has no limit. */
long long smtpDeadlineMs(const SmtpSlot *slot, const SmtpLimits *limits);
/* 1 when a message finished on this slot's connection may be followed there by next: it goes
 * through the same relay record and neither is a mere greeting. */
int smtpCanChain(const SmtpSlot *slot, const MailMessage *next);
/* Ends the current try because its wait ran out (retried when tries remain). */
void smtpTimeOut(SmtpSlot *slot, const SmtpLimits *limits, long long now);
/* 1 when the slot's message, its data just sent, may be held while the next message's envelope
 * follows it at once on the same session: the server pipelines, the session has room and is
 * not closing, and the message needs no further transaction of its own. */
int smtpCanPipelineNext(const SmtpSlot *slot);
/* The held message will get no reply on this connection (how: the words before the seconds, as
 * "waited "): it is left uncertain, ready to be settled. Nothing when none is waiting. */
void smtpHeldUnanswered(SmtpSlot *slot, const char *how);

/* The message's text made transparent, with the end-of-data line; null on no memory. */
char *smtpMessageText(MailMessage *message, int *length);
/* Dot-stuffs text and appends the end of the data; new heap string or null. */
char *smtpStuffText(const char *text, int *length);

/* SMTP_CAP_* announced by an EHLO reply. */
int smtpParseCapabilities(const char *reply, int length);
/* The command a sending state of the authenticated dialogue sends (new heap string with
 * "\r\n"), null on no memory. Holds credentials: wipe with smtpWipe before releasing. */
char *smtpAuthCommand(const SmtpSlot *slot);
void smtpWipe(char *text);

/* TLS on the slot's socket. smtpTlsStart: 0, or -1 with a failure text in why. */
int smtpTlsStart(SmtpSlot *slot, char *why, size_t whySize);
/* 1 when the handshake is complete, 0 when it must wait (*wantWrite says for what), -1 when it
 * failed (failure text in why). */
int smtpTlsHandshake(SmtpSlot *slot, int *wantWrite, char *why, size_t whySize);
void smtpTlsClose(SmtpSlot *slot);
/* 1 when decrypted bytes wait inside the TLS session (the socket may not show them). */
int smtpTlsPending(const SmtpSlot *slot);

/* Reads or writes over TLS or the plain socket. Bytes moved; 0 for a closed peer (read only);
 * -1 when it would block (*wantWrite says what to wait for); -2 on an error (its socket error
 * code in *error, 0 when it has none). */
int smtpIoRead(SmtpSlot *slot, char *buffer, int size, int *wantWrite, int *error);
int smtpIoWrite(SmtpSlot *slot, const char *data, int size, int *wantWrite, int *error);

#ifdef __cplusplus
}
#endif

#endif
