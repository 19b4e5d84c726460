/* smtp_dialogue.cpp - one slot's SMTP dialogue: connecting, the command each sending state
 * sends, reading and judging replies, the transitions between states, retries on a new
 * connection and the failure text each message keeps. */
#include "mail/smtp_engine.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mail/mail_internal.h"
#include "net/net.h"
#include "support/strbuf.h"
#include "support/nothrow.h"

namespace
{

// What a reply answers or a send carries, for failure texts.
const char *stepName(int state)
{
    const SmtpStateInfo *row = smtpStateInfo(state);
    return row != nullptr ? row->step : "the dialogue";
}

// A state that sends rather than waits for a reply.
bool sendsIn(int state)
{
    const SmtpStateInfo *row = smtpStateInfo(state);
    return row != nullptr && row->watch == SMTP_WATCH_WRITE;
}

// The first character a good reply starts with; 0 accepts any reply, even none.
char expectedDigit(const SmtpSlot *slot)
{
    if (slot->state == SMTP_AWAIT_AUTH && slot->conn.useLogin) return '3';
    const SmtpStateInfo *row = smtpStateInfo(slot->state);
    return row != nullptr ? row->digit : '2';
}

bool isAuthReply(int state)
{
    return state == SMTP_AWAIT_AUTH || state == SMTP_AWAIT_AUTH_USER ||
           state == SMTP_AWAIT_AUTH_PASSWORD;
}

// Implicit TLS: asked for, or the submission port that speaks nothing else.
bool usesImplicitTls(const MailRelay *relay)
{
    return relay->security == MAIL_SECURITY_TLS || relay->port == 465;
}

// A reply to an AUTH step may echo any part of the credentials in any form: only its code
// and a fixed phrase ever reach a text.
std::string authReplyLine(const SmtpSlot *slot)
{
    std::string code;
    const SmtpConnection *conn = &slot->conn;
    for (int i = 0; i < 3 && i < conn->received && isdigit((unsigned char)conn->reply[i]); i++)
        code += conn->reply[i];
    if (conn->received == 0) return "";
    return (code.size() == 3 ? code + " " : "") + "(the server's text to AUTH is not shown)";
}

// The first line of the reply, printable and with the credentials masked (before it is cut,
// so that no part of an echoed secret survives), for a failure text.
std::string replyLine(const SmtpSlot *slot)
{
    if (isAuthReply(slot->state)) return authReplyLine(slot);
    std::string whole;
    for (int i = 0; i < slot->conn.received; i++) {
        unsigned char c = static_cast<unsigned char>(slot->conn.reply[i]);
        if (c == '\r' || c == '\n') break;
        whole += c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c);
    }
    const MailRelay *relay = slot->conn.relay;
    HeapText masked(mailRedactCredentials(whole.c_str(), relay->userName, relay->password), &free);
    std::string line = masked ? masked.get() : "(a reply that could not be shown)";
    if (line.size() > 200) line.resize(200);
    return line;
}

std::string errorText(int error)
{
    if (error == 0) return "the TLS session failed";
    char *text = netErrorText(error);
    std::string s = text != nullptr ? text : "Unknown";
    free(text);
    while (!s.empty() && (s.back() == ' ' || s.back() == '.'))
        s.pop_back();
    return s;
}

// Why a message whose end of data went out has no outcome: how the wait ended, after how long.
std::string noReplyText(const SmtpSlot *slot, const char *how)
{
    long long seconds = (clockNowMs() - slot->stepMs) / 1000;
    return "no reply after the message was sent (" + std::string(how) + std::to_string(seconds) +
           " s)";
}

// A limit as the failure texts show it: whole seconds, else milliseconds.
std::string limitText(int ms)
{
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// Whether the relay has not spoken yet on this try: no greeting read, or TLS not yet up.
bool beforeGreeting(const SmtpSlot *slot)
{
    return slot->state == SMTP_AWAIT_GREETING || slot->state == SMTP_TLS_HANDSHAKE ||
           !slot->conn.connected;
}

// Ends the dialogue politely with QUIT; nothing of the message is sent any more.
void abandon(SmtpSlot *slot, const std::string &why)
{
    mailSetDeliveryText(slot->txn.message, why.c_str());
    slot->txn.abandoned = 1;
    smtpClearDue(&slot->txn);
    slot->state = SMTP_SEND_QUIT;
}

// After a message: the batch loop may chain the next one onto a session, else QUIT.
int afterMessage(const SmtpSlot *slot)
{
    return slot->conn.sessionLimit > 1 && !slot->txn.message->greetOnly ? SMTP_NEXT_MESSAGE
                                                                        : SMTP_SEND_QUIT;
}

// The server refused the message's envelope; the connection itself is still good, so a
// session goes on with its next message after RSET.
void refuseMessage(SmtpSlot *slot, const std::string &why)
{
    mailSetDeliveryText(slot->txn.message, why.c_str());
    slot->txn.abandoned = 1;
    slot->conn.envelopeOpen = 1;
    slot->state = afterMessage(slot);
}

// Whether the server refused address for good on an earlier try or for an earlier entry.
bool wasRefused(const MailMessage *m, const char *address)
{
    int count = m->refused != nullptr ? m->refused->count : 0;
    for (int i = 0; i < count; i++) {
        if (m->refused->items[i] != nullptr && strcmp(m->refused->items[i], address) == 0)
            return true;
    }
    return false;
}

// Recipients are named from the cursor on; entries left empty by a comma list, addresses a
// server already refused for good, and those settled by an earlier transaction are skipped.
void skipEmptyRecipients(SmtpTransaction *txn)
{
    MailMessage *m = txn->message;
    const StringList *list = m->recipients;
    while (list != nullptr && m->recipientCursor < list->count &&
           (list->items[m->recipientCursor] == nullptr ||
            smtpRecipientState(txn, m->recipientCursor) != SMTP_RCPT_OPEN ||
            wasRefused(m, list->items[m->recipientCursor])))
        m->recipientCursor++;
}

int afterEnvelopeStep(SmtpTransaction *txn)
{
    skipEmptyRecipients(txn);
    MailMessage *m = txn->message;
    int count = m->recipients != nullptr ? m->recipients->count : 0;
    return m->recipientCursor < count ? SMTP_SEND_RCPT_TO : SMTP_SEND_DATA;
}

// Whether the connection sends the envelope and DATA as one group.
bool pipelines(const SmtpConnection *conn)
{
    return conn->sessionLimit > 1 && (conn->capabilities & SMTP_CAP_PIPELINING) != 0;
}

// The state that reads the next reply due, or otherwise when none is due.
int nextDueOr(const SmtpSlot *slot, int otherwise)
{
    const SmtpReplyDue *due = smtpNextDue(&slot->txn);
    return due != nullptr ? due->state : otherwise;
}

// After the reply to MAIL FROM or RCPT TO: the next reply of a pipelined group, else the next
// recipient or DATA.
int afterEnvelopeReply(SmtpSlot *slot)
{
    return slot->txn.dueCount > 0 ? nextDueOr(slot, SMTP_SEND_DATA) : afterEnvelopeStep(&slot->txn);
}

// Pipelining: every recipient's RCPT TO after MAIL FROM in the same write, DATA last; each
// command's reply is queued as due, the recipient it answers with it.
bool appendRecipients(SmtpSlot *slot, std::string *command)
{
    MailMessage *m = slot->txn.message;
    skipEmptyRecipients(&slot->txn);
    int count = m->recipients != nullptr ? m->recipients->count : 0;
    while (m->recipientCursor < count) {
        *command += std::string("RCPT TO:<") + m->recipients->items[m->recipientCursor] + ">\r\n";
        if (smtpExpect(&slot->txn, SMTP_AWAIT_RCPT_TO, m->recipientCursor) != 0) return false;
        m->recipientCursor++;
        skipEmptyRecipients(&slot->txn);
    }
    return smtpExpect(&slot->txn, SMTP_AWAIT_DATA, -1) == 0;
}

// The envelope ended and the server took nobody in it. After an accepted transaction (the
// rest after "too many recipients") the message is over and the session goes on; a 4xx among
// the refusals makes the whole message try again, as any 4xx before its data did; refusals
// for good alone fail it. A pipelined DATA already went out: its reply is read, not judged.
void envelopeTookNobody(SmtpSlot *slot, int next, const std::string &line)
{
    SmtpTransaction *txn = &slot->txn;
    bool dataOut = next == SMTP_AWAIT_DATA;
    if (txn->accepted) {
        if (dataOut) smtpDrainDue(txn);
        slot->conn.envelopeOpen = !dataOut;
        slot->state = dataOut ? next : afterMessage(slot);
        return;
    }
    if (txn->deferredHere > 0) {
        txn->failClass = '4';
        if (!dataOut) {
            smtpRetry(slot, nullptr);
            return;
        }
        smtpDrainDue(txn);
        slot->state = next;
        return;
    }
    txn->failClass = '5';
    if (!dataOut) {
        refuseMessage(slot, "Every recipient was refused: " + line);
        return;
    }
    mailSetDeliveryText(txn->message, ("Every recipient was refused: " + line).c_str());
    txn->abandoned = 1;
    smtpDrainDue(txn);
    slot->state = next;
}

// After a recipient the server did not take: the next reply or recipient, unless the envelope
// is over with nobody taken.
void afterRecipientNotTaken(SmtpSlot *slot, const std::string &line)
{
    int next = afterEnvelopeReply(slot);
    if ((next != SMTP_SEND_DATA && next != SMTP_AWAIT_DATA) || slot->txn.takenRecipients > 0) {
        slot->state = next;
        return;
    }
    envelopeTookNobody(slot, next, line);
}

// A permanent refusal of one recipient ends neither the message nor the connection: the other
// recipients still get their mail, and the refused one is recorded and never named again.
void refuseRecipient(SmtpSlot *slot, const SmtpReplyDue &due, const std::string &line)
{
    MailMessage *m = slot->txn.message;
    // An unrecorded refusal would go unreported; the message ends instead, naming everyone.
    if (mailNoteRecipient(m, m->recipients->items[due.recipient], line.c_str(), 1) != 0 ||
        smtpMarkRecipient(&slot->txn, due.recipient, SMTP_RCPT_REFUSED) != 0) {
        smtpFail(slot, "Ran out of memory.");
        return;
    }
    afterRecipientNotTaken(slot, line);
}

// "452 too many recipients" once the transaction took some (RFC 5321, 4.5.3.1.10): the rest
// go in the next transaction on the same session.
bool tooManyRecipients(const SmtpSlot *slot)
{
    return slot->txn.takenRecipients > 0 && slot->conn.received >= 3 &&
           memcmp(slot->conn.reply, "452", 3) == 0;
}

// A temporary refusal of one recipient keeps only that one back: the others still get the
// mail, and it is recorded with its reply (or, for too many recipients, named again in the
// next transaction). Without a pipelined group, the recipients not yet named wait for that
// transaction as well.
void deferRecipient(SmtpSlot *slot, const SmtpReplyDue &due, const std::string &line)
{
    SmtpTransaction *txn = &slot->txn;
    MailMessage *m = txn->message;
    std::string why = "Reply to RCPT TO: " + line;
    bool later = tooManyRecipients(slot);
    bool recorded = smtpMarkRecipient(txn, due.recipient,
                                      later ? SMTP_RCPT_POSTPONED : SMTP_RCPT_DEFERRED) == 0;
    if (recorded && !later)
        recorded = mailNoteRecipient(m, m->recipients->items[due.recipient], why.c_str(), 0) == 0;
    for (int count = m->recipients->count;
         recorded && later && txn->dueCount == 0 && m->recipientCursor < count;
         m->recipientCursor++)
        if (smtpRecipientState(txn, m->recipientCursor) == SMTP_RCPT_OPEN)
            recorded = smtpMarkRecipient(txn, m->recipientCursor, SMTP_RCPT_POSTPONED) == 0;
    if (!recorded) {
        smtpFail(slot, "Ran out of memory.");
        return;
    }
    if (!later) {
        txn->deferredHere++;
        mailSetDeliveryText(m, why.c_str());
    }
    afterRecipientNotTaken(slot, line);
}

// The data went through for the recipients taken. Those the server had no room for go in a
// new transaction on this connection, with a dialogue time of their own; else the message is
// over.
void afterDataAccepted(SmtpSlot *slot)
{
    SmtpTransaction *txn = &slot->txn;
    txn->accepted = 1;
    smtpRecipientsStep(txn, SMTP_RCPT_TAKEN, SMTP_RCPT_DELIVERED);
    if (smtpRecipientsStep(txn, SMTP_RCPT_POSTPONED, SMTP_RCPT_OPEN) == 0) {
        slot->state = afterMessage(slot);
        return;
    }
    txn->message->recipientCursor = 0;
    txn->takenRecipients = 0;
    txn->deferredHere = 0;
    txn->failClass = 0;
    txn->dialogueStartMs = clockNowMs();
    slot->state = SMTP_SEND_MAIL_FROM;
}

// A pipelined MAIL FROM that was refused leaves its RCPT TO and DATA replies due; they are
// read in order (refusals too, or they name no one) before the refusal settles the message.
void refuseGroup(SmtpSlot *slot, char digit, const std::string &line)
{
    mailSetDeliveryText(slot->txn.message, ("Reply to MAIL FROM: " + line).c_str());
    slot->txn.failClass = digit;
    smtpDrainDue(&slot->txn);
    slot->state = nextDueOr(slot, SMTP_AWAIT_DATA);
}

// A reply to an envelope already refused (every recipient, or MAIL FROM). A 354 to DATA gets a
// lone end line: a server that takes data for nobody must still see it end, and no text goes
// out that could reach no one. Otherwise the message settles: refused (the envelope reset
// first) when its recipients were, tried again as the MAIL FROM reply asked when that was.
void readDrained(SmtpSlot *slot, const SmtpReplyDue &due)
{
    SmtpConnection *conn = &slot->conn;
    if (conn->received == 0) {
        smtpRetry(slot, nullptr);
    } else if (due.state == SMTP_AWAIT_RCPT_TO) {
        slot->state = nextDueOr(slot, SMTP_AWAIT_DATA);
    } else if (due.state == SMTP_AWAIT_DATA && conn->reply[0] == '3') {
        slot->state = SMTP_SEND_MESSAGE;
    } else if (!slot->txn.abandoned && !slot->txn.accepted) {
        smtpRetry(slot, nullptr);
    } else {
        conn->envelopeOpen = due.state == SMTP_AWAIT_DATA;
        slot->state = afterMessage(slot);
    }
}

int envelopeOrQuit(SmtpSlot *slot);

void chooseAuth(SmtpSlot *slot)
{
    if (slot->conn.capabilities & SMTP_CAP_AUTH_PLAIN) {
        slot->conn.useLogin = 0;
        slot->state = SMTP_SEND_AUTH;
    } else if (slot->conn.capabilities & SMTP_CAP_AUTH_LOGIN) {
        slot->conn.useLogin = 1;
        slot->state = SMTP_SEND_AUTH;
    } else {
        abandon(slot, "The server offers neither AUTH PLAIN nor AUTH LOGIN; the credentials "
                      "were not sent.");
    }
}

void afterEhlo(SmtpSlot *slot)
{
    slot->conn.capabilities = smtpParseCapabilities(slot->conn.reply, slot->conn.received);
    // Without credentials EHLO only asks whether the server pipelines.
    if (!slot->conn.authenticated)
        slot->state = envelopeOrQuit(slot);
    else if (slot->conn.tls != nullptr)
        chooseAuth(slot);
    else if (slot->conn.capabilities & SMTP_CAP_STARTTLS)
        slot->state = SMTP_SEND_STARTTLS;
    else if (slot->conn.relay->security == MAIL_SECURITY_NONE)
        chooseAuth(slot);
    else
        abandon(slot, "The server offers no STARTTLS; the credentials were not sent.");
}

// A TLS session that cannot be set up reaches no relay; the failure text, as a cause
// ("the TLS handshake failed: ...").
void noteTlsFailure(SmtpSlot *slot, const char *why)
{
    std::string cause = why;
    if (!cause.empty() && isupper((unsigned char)cause[0]) && cause.compare(0, 3, "TLS") != 0)
        cause[0] = static_cast<char>(tolower((unsigned char)cause[0]));
    while (!cause.empty() && cause.back() == '.')
        cause.pop_back();
    smtpNoteUnreached(slot, cause.c_str());
}

void beginTls(SmtpSlot *slot, int afterwards)
{
    char why[256] = "";
    if (smtpTlsStart(slot, why, sizeof why) != 0) {
        noteTlsFailure(slot, why);
        slot->txn.abandoned = 1;
        smtpFail(slot, why);
        return;
    }
    slot->conn.afterHandshake = afterwards;
    slot->conn.wantWrite = 1;
    slot->state = SMTP_TLS_HANDSHAKE;
}

// The table's way on from the current state; a state without one is the engine's own fault.
void toNextState(SmtpSlot *slot)
{
    const SmtpStateInfo *row = smtpStateInfo(slot->state);
    if (row == nullptr || row->next == SMTP_DECIDED) {
        smtpInvariantFailed("no way on from this state", slot->state);
        smtpFail(slot, "The dialogue reached an unknown state.");
        return;
    }
    slot->state = row->next;
}

// After the greeting (and authentication): the envelope, or for a mere greeting the QUIT.
int envelopeOrQuit(SmtpSlot *slot)
{
    MailMessage *m = slot->txn.message;
    if (!m->greetOnly) return SMTP_SEND_MAIL_FROM;
    m->greetedTls = slot->conn.tls != nullptr;
    m->greetedAuth = slot->conn.authenticated;
    slot->txn.accepted = 1;
    return SMTP_SEND_QUIT;
}

void advance(SmtpSlot *slot, const SmtpReplyDue &due)
{
    switch (slot->state) {
    case SMTP_AWAIT_GREETING:
        slot->state = slot->conn.authenticated || slot->conn.sessionLimit > 1 ? SMTP_SEND_EHLO
                                                                              : SMTP_SEND_HELO;
        break;
    case SMTP_AWAIT_HELO:
    case SMTP_AWAIT_AUTH_PASSWORD:
        slot->state = envelopeOrQuit(slot);
        break;
    case SMTP_AWAIT_RCPT_TO:
        if (smtpMarkRecipient(&slot->txn, due.recipient, SMTP_RCPT_TAKEN) != 0) {
            smtpFail(slot, "Ran out of memory.");
            break;
        }
        slot->txn.takenRecipients++;
        slot->state = afterEnvelopeReply(slot);
        break;
    case SMTP_AWAIT_MAIL_FROM:
        slot->state = afterEnvelopeReply(slot);
        break;
    case SMTP_AWAIT_MESSAGE:
        afterDataAccepted(slot);
        break;
    case SMTP_AWAIT_EHLO:
        afterEhlo(slot);
        break;
    case SMTP_AWAIT_STARTTLS:
        beginTls(slot, SMTP_SEND_EHLO);
        break;
    case SMTP_AWAIT_AUTH:
        slot->state = slot->conn.useLogin ? SMTP_SEND_AUTH_USER : envelopeOrQuit(slot);
        break;
    default:
        toNextState(slot);
        break;
    }
}

// Whether the held bytes end with the final line of a reply (no "-" after its code). Read line
// by line instead, the continuation lines of a multi-line reply would pass for the replies to
// the next commands, and a failure would be blamed on a later step.
bool endsWithFinalLine(const SmtpSlot *slot)
{
    if (slot->conn.received == 0 || slot->conn.reply[slot->conn.received - 1] != '\n') return false;
    int start = slot->conn.received - 1;
    while (start > 0 && slot->conn.reply[start - 1] != '\n')
        start--;
    int length = slot->conn.received - start;
    return length < 5 || slot->conn.reply[start + 3] != '-';
}

bool isComplete(const SmtpSlot *slot)
{
    return slot->conn.received >= SMTP_REPLY_COMPLETE || endsWithFinalLine(slot);
}

// A multi-line reply that filled the reply buffer without its final line has not ended: it
// fails the step that waits for it.
bool isUnendedReply(const SmtpSlot *slot)
{
    return slot->conn.received >= SMTP_REPLY_COMPLETE && slot->conn.reply[3] == '-' &&
           !endsWithFinalLine(slot);
}

// A reply that is not the one hoped for: what it means depends on what it answers.
void refuse(SmtpSlot *slot, const SmtpReplyDue &due)
{
    std::string line = replyLine(slot);
    char digit = slot->conn.received > 0 ? slot->conn.reply[0] : 0;
    bool refusal = digit == '4' || digit == '5';
    if (slot->state == SMTP_AWAIT_EHLO && !slot->conn.authenticated && digit == '5') {
        // A server that knows no EHLO still takes HELO; it just pipelines nothing.
        slot->state = SMTP_SEND_HELO;
        return;
    }
    if (slot->state == SMTP_AWAIT_MAIL_FROM && refusal && slot->txn.dueCount > 0) {
        refuseGroup(slot, digit, line);
        return;
    }
    // A reply to one RCPT TO concerns that recipient only, not the message.
    if (refusal && slot->state != SMTP_AWAIT_RCPT_TO) slot->txn.failClass = digit;
    if (slot->state == SMTP_AWAIT_MESSAGE && refusal && slot->conn.sessionLimit > 1) {
        // The server answered the data: this message is settled, the session goes on.
        mailSetDeliveryText(slot->txn.message, ("Reply to the message data: " + line).c_str());
        slot->state = afterMessage(slot);
        return;
    }
    if (line.empty() && slot->state == SMTP_AWAIT_MESSAGE) {
        smtpRetry(slot, noReplyText(slot, "the connection closed after ").c_str());
        return;
    }
    if (line.empty()) line = "the connection closed without a reply";
    if (isAuthReply(slot->state) && digit == '5') {
        // Trying the same credentials again could lock the account.
        abandon(slot, "Authentication failed: " + line);
        return;
    }
    if (slot->state == SMTP_AWAIT_RCPT_TO && digit == '5') {
        refuseRecipient(slot, due, line);
        return;
    }
    // a 421 closes the session: the message goes on a new connection as after any failure
    if (slot->state == SMTP_AWAIT_RCPT_TO && digit == '4' && !slot->conn.down) {
        deferRecipient(slot, due, line);
        return;
    }
    smtpRetry(slot, ("Reply to " + std::string(stepName(slot->state)) + ": " + line).c_str());
}

// What the message after a held one is told when the held one's reply never came: its own
// envelope went out, its data did not, and it goes on a new connection.
constexpr const char *kPreviousUnanswered =
    "The connection ended while the reply to the message before this one was awaited.";

// The message behind a held one, whose session ended before the held one's reply, goes on a
// new connection; the failure is the session's.
void retryBehindHeld(SmtpSlot *slot)
{
    slot->conn.sessionsFault = 1;
    smtpRetry(slot, kPreviousUnanswered);
}

// The reply to the held message's end of data, which comes before the replies to the envelope
// sent after it. It settles that message alone: a refusal of its data leaves the session good
// for the next, as it does without the hold; silence, or a reply that answers nothing, leaves
// it uncertain and the next message goes on a new connection.
void judgePrevious(SmtpSlot *slot)
{
    SmtpTransaction *held = &slot->held;
    char digit = slot->conn.received > 0 ? slot->conn.reply[0] : 0;
    bool answered = !isUnendedReply(slot) && (digit == '2' || digit == '4' || digit == '5');
    slot->holding = SMTP_HELD_ANSWERED;
    if (!answered) {
        std::string why = slot->conn.received == 0
                              ? noReplyText(slot, "the connection closed after ")
                              : "Reply to the message data: " + replyLine(slot);
        mailSetDeliveryText(held->message, why.c_str());
        retryBehindHeld(slot);
        return;
    }
    if (digit == '2') {
        held->accepted = 1;
        smtpRecipientsStep(held, SMTP_RCPT_TAKEN, SMTP_RCPT_DELIVERED);
    } else {
        held->failClass = digit;
        mailSetDeliveryText(held->message,
                            ("Reply to the message data: " + replyLine(slot)).c_str());
    }
    // A server closing the session (421) ends it under the next message, which had no say.
    if (slot->conn.down) slot->conn.sessionsFault = 1;
    // the next message's dialogue starts now, not while the server took its time over this one
    slot->txn.dialogueStartMs = clockNowMs();
    slot->state = nextDueOr(slot, SMTP_AWAIT_MAIL_FROM);
}

// Judges the reply held against the oldest reply due, which it answers.
void judge(SmtpSlot *slot)
{
    if (slot->conn.received >= 3 && memcmp(slot->conn.reply, "421", 3) == 0) slot->conn.down = 1;
    // The server is there: from now on a failure is the message's own.
    if (slot->conn.received > 0 && !slot->conn.down) slot->conn.sessionsFault = 0;
    if (slot->state == SMTP_AWAIT_PREVIOUS_MESSAGE) {
        judgePrevious(slot);
        return;
    }
    SmtpReplyDue due{};
    if (!smtpTakeDue(&slot->txn, &due) || due.state != slot->state) {
        smtpInvariantFailed("a reply read where none was due", slot->state);
        smtpFail(slot, "The dialogue reached an unknown state.");
        return;
    }
    if (due.drained) {
        readDrained(slot, due);
        return;
    }
    char expected = expectedDigit(slot);
    if (expected == 0 ||
        (slot->conn.received > 0 && slot->conn.reply[0] == expected && !isUnendedReply(slot))) {
        advance(slot, due);
        return;
    }
    refuse(slot, due);
}

// The length of the first complete reply held (through its final line), 0 when none ended.
int firstReplyEnd(const SmtpSlot *slot)
{
    int start = 0;
    while (start < slot->conn.received) {
        const char *line = slot->conn.reply + start;
        const char *end = static_cast<const char *>(
            memchr(line, '\n', static_cast<size_t>(slot->conn.received - start)));
        if (end == nullptr) return 0;
        int length = static_cast<int>(end - line) + 1;
        start += length;
        if (length < 5 || line[3] != '-') return start;
    }
    return 0;
}

// Pipelined replies may arrive together: each is judged alone, and what follows the first
// stays held as the start of the next while the dialogue still waits for one.
bool judgeEachReply(SmtpSlot *slot)
{
    int end = firstReplyEnd(slot);
    if (end == 0) return false;
    while (end > 0) {
        std::string rest(slot->conn.reply + end, static_cast<size_t>(slot->conn.received - end));
        slot->conn.received = end;
        judge(slot);
        slot->stepMs = clockNowMs();
        const SmtpStateInfo *row = smtpStateInfo(slot->state);
        if (slot->conn.socket < 0 || row == nullptr || row->watch != SMTP_WATCH_READ) return true;
        memcpy(slot->conn.reply, rest.data(), rest.size());
        slot->conn.received = static_cast<int>(rest.size());
        slot->conn.reply[slot->conn.received] = '\0';
        end = firstReplyEnd(slot);
    }
    return true;
}

// Removes the bytes just read (*count of them, behind the held reply) up to and including
// the end of the over-long line; false when the line has not ended within them.
bool dropRestOfLine(SmtpSlot *slot, int *count)
{
    char *start = slot->conn.reply + slot->conn.received;
    char *end = static_cast<char *>(memchr(start, '\n', static_cast<size_t>(*count)));
    if (end == nullptr) return false;
    slot->conn.skipLine = 0;
    int rest = *count - static_cast<int>(end + 1 - start);
    memmove(start, end + 1, static_cast<size_t>(rest));
    *count = rest;
    return rest > 0;
}

// The text a sending state sends, "\r\n" appended unless it already ends so.
char *buildCommand(SmtpSlot *slot, int *length)
{
    MailMessage *m = slot->txn.message;
    std::string command;
    switch (slot->state) {
    case SMTP_SEND_HELO:
    case SMTP_SEND_EHLO: {
        bool helo = slot->state == SMTP_SEND_HELO;
        HeapText name(mailGreetingName(slot->conn.relay->greetingHost, helo ? "" : "localhost"),
                      &free);
        command = std::string(helo ? "HELO " : "EHLO ") + (name ? name.get() : "");
        break;
    }
    case SMTP_SEND_MAIL_FROM:
        command = std::string("MAIL FROM:<") + mailEnvelopeSender(m) + ">";
        if (pipelines(&slot->conn)) {
            command += "\r\n";
            if (smtpExpect(&slot->txn, SMTP_AWAIT_MAIL_FROM, -1) != 0 ||
                !appendRecipients(slot, &command))
                return nullptr;
            command += "DATA";
        }
        break;
    case SMTP_SEND_RSET:
        command = "RSET";
        break;
    case SMTP_SEND_RCPT_TO:
        command = std::string("RCPT TO:<") + m->recipients->items[m->recipientCursor] + ">";
        m->recipientCursor++;
        break;
    case SMTP_SEND_DATA:
        command = "DATA";
        break;
    case SMTP_SEND_QUIT:
        command = "QUIT";
        break;
    case SMTP_SEND_STARTTLS:
        command = "STARTTLS";
        break;
    case SMTP_SEND_AUTH:
    case SMTP_SEND_AUTH_USER:
    case SMTP_SEND_AUTH_PASSWORD: {
        char *auth = smtpAuthCommand(slot);
        if (auth != nullptr) *length = static_cast<int>(strlen(auth));
        return auth;
    }
    default:
        smtpInvariantFailed("a sending state without a command", slot->state);
        return nullptr;
    }
    if (command.size() < 2 || command.compare(command.size() - 2, 2, "\r\n") != 0)
        command += "\r\n";
    char *text = static_cast<char *>(malloc(command.size() + 1));
    if (text != nullptr) {
        memcpy(text, command.c_str(), command.size() + 1);
        *length = static_cast<int>(command.size());
    }
    return text;
}

// The command the current sending state sends, with the reply it asks for queued as due (a
// pipelined group queues its own); null on no memory.
char *commandWithReply(SmtpSlot *slot, int *length)
{
    int before = slot->txn.dueCount;
    int recipient = slot->state == SMTP_SEND_RCPT_TO ? slot->txn.message->recipientCursor : -1;
    char *command = buildCommand(slot, length);
    const SmtpStateInfo *row = smtpStateInfo(slot->state);
    if (command == nullptr || slot->txn.dueCount != before ||
        smtpExpect(&slot->txn, row->next, recipient) == 0)
        return command;
    smtpWipe(command);
    free(command);
    return nullptr;
}

// The message text, or for an envelope that took nobody a lone end line; its reply queued.
bool prepareText(SmtpSlot *slot, int *length)
{
    SmtpTransaction *txn = &slot->txn;
    bool nobody = txn->takenRecipients == 0;
    if (nobody) {
        slot->conn.pending = ".\r\n";
        *length = 3;
    } else {
        if (txn->text == nullptr) txn->text = smtpMessageText(txn->message, &txn->textLength);
        slot->conn.pending = txn->text;
        *length = txn->textLength;
    }
    if (smtpExpect(txn, SMTP_AWAIT_MESSAGE, -1) != 0) return false;
    if (nobody) smtpDrainDue(txn);
    return true;
}

// The command or text the current sending state sends, ready in slot->conn.pending; false on no
// memory.
bool preparePending(SmtpSlot *slot)
{
    int length = 0;
    if (slot->state == SMTP_SEND_MESSAGE) {
        if (!prepareText(slot, &length)) slot->conn.pending = nullptr;
    } else {
        slot->conn.command = commandWithReply(slot, &length);
        slot->conn.pending = slot->conn.command;
    }
    slot->conn.pendingLength = length;
    slot->conn.pendingSent = 0;
    return slot->conn.pending != nullptr;
}

} // namespace

extern "C" {

int smtpRetry(SmtpSlot *slot, const char *why)
{
    if (why != nullptr) mailSetDeliveryText(slot->txn.message, why);
    // Data the server accepted, or may have accepted, is never sent twice in one call; an
    // abandoned try would fail the same way.
    // A session that failed under the message costs it no try: one the server closed while it
    // was parked, or one that ended while a message ahead of it still waited for its reply.
    SmtpTransaction *txn = &slot->txn;
    bool sessionFailed = slot->conn.sessionsFault != 0 || slot->holding == SMTP_HELD_WAITING;
    smtpHeldUnanswered(slot, "the connection ended after ");
    slot->conn.sessionsFault = 0;
    if (txn->accepted || txn->dataSent || txn->abandoned ||
        (txn->tries >= txn->maxTries && !sessionFailed) || smtpGivenUp(slot)) {
        slot->state = SMTP_DONE;
        return 0;
    }
    smtpCloseConnection(slot);
    smtpDropPending(slot);
    slot->conn.received = 0;
    slot->conn.skipLine = 0;
    slot->state = SMTP_CONNECT;
    slot->conn.startMs = slot->stepMs = clockNowMs();
    smtpClearDue(txn);
    if (!sessionFailed) txn->tries++;
    return 1;
}

void smtpFail(SmtpSlot *slot, const char *why)
{
    if (why != nullptr) mailSetDeliveryText(slot->txn.message, why);
    slot->state = SMTP_DONE;
}

void smtpCloseConnection(SmtpSlot *slot)
{
    smtpTlsClose(slot);
    netClose(&slot->conn.socket);
    slot->conn.connected = 0;
    slot->conn.down = 1;
}

void smtpDropPending(SmtpSlot *slot)
{
    if (slot->conn.command != nullptr) {
        smtpWipe(slot->conn.command);
        free(slot->conn.command);
        slot->conn.command = nullptr;
    }
    slot->conn.pending = nullptr;
    slot->conn.sendWantsRead = 0;
}

long long smtpDeadlineMs(const SmtpSlot *slot, const SmtpLimits *limits)
{
    const SmtpStateInfo *row = smtpStateInfo(slot->state);
    int clock = row != nullptr ? row->clock : SMTP_CLOCK_NONE;
    bool sends = sendsIn(slot->state);
    switch (clock) {
    case SMTP_CLOCK_DIALOGUE: {
        long long whole = slot->txn.dialogueStartMs + limits->dialogueMs;
        return sends ? std::min(whole, slot->stepMs + limits->writeWaitMs) : whole;
    }
    case SMTP_CLOCK_FINAL:
        return slot->stepMs + limits->finalReplyMs;
    case SMTP_CLOCK_STEP:
        return slot->stepMs + (sends ? limits->writeWaitMs : limits->dialogueMs);
    default:
        return 0;
    }
}

void smtpTimeOut(SmtpSlot *slot, const SmtpLimits *limits, long long now)
{
    const SmtpReplyDue *due = smtpNextDue(&slot->txn);
    if (due != nullptr && due->drained && !sendsIn(slot->state)) {
        // Nothing of the message went out: the envelope's replies say why it was not sent.
        smtpRetry(slot, nullptr);
        return;
    }
    if (slot->state == SMTP_AWAIT_PREVIOUS_MESSAGE) {
        smtpHeldUnanswered(slot, "waited ");
        retryBehindHeld(slot);
        return;
    }
    std::string step = stepName(slot->state);
    char spent[64];
    snprintf(spent, sizeof spent, "%.1f s spent on this message",
             (now - slot->txn.firstMs) / 1000.0);
    // A send stopped by the write wait says so; anything else ran out of the dialogue's time.
    bool stalled = sendsIn(slot->state) && now > slot->stepMs + limits->writeWaitMs;
    std::string why;
    if (slot->state == SMTP_AWAIT_MESSAGE)
        why = noReplyText(slot, "waited ");
    else if (stalled)
        why = "Sending " + step + " failed: the server took no data for " +
              limitText(limits->writeWaitMs) + " (" + spent + ").";
    else if (sendsIn(slot->state))
        why = "Sending " + step + " failed: the dialogue took more than " +
              limitText(limits->dialogueMs) + " (" + spent + ").";
    else
        why = "No reply to " + step + " within " + limitText(limits->dialogueMs) + " (" + spent +
              ").";
    if (beforeGreeting(slot))
        smtpNoteUnreached(slot, ("no answer within " + limitText(limits->dialogueMs)).c_str());
    smtpRetry(slot, why.c_str());
}

int smtpCanPipelineNext(const SmtpSlot *slot)
{
    const SmtpConnection *conn = &slot->conn;
    const SmtpTransaction *txn = &slot->txn;
    // Its one due reply is the end of data's, none of it read yet; "too many recipients" left
    // none for a further transaction.
    return slot->state == SMTP_AWAIT_MESSAGE && slot->holding == SMTP_HELD_NONE &&
           pipelines(conn) && conn->socket >= 0 && !conn->down && !conn->envelopeOpen &&
           conn->carried < conn->sessionLimit && conn->received == 0 && txn->dataSent &&
           txn->dueCount == 1 && !txn->message->greetOnly &&
           smtpRecipientsIn(txn, SMTP_RCPT_POSTPONED) == 0;
}

void smtpHeldUnanswered(SmtpSlot *slot, const char *how)
{
    if (slot->holding != SMTP_HELD_WAITING) return;
    mailSetDeliveryText(slot->held.message, noReplyText(slot, how).c_str());
    slot->holding = SMTP_HELD_ANSWERED;
}

int smtpConnect(SmtpSlot *slot, const SmtpLimits *limits)
{
    MailMessage *m = slot->txn.message;
    const MailRelay *relay = m->relay;
    int handle = -1;
    slot->txn.unreached[0] = '\0';
    bool opened =
        limits->openConnection != nullptr
            ? (handle = limits->openConnection(limits->hookContext, relay)) >= 0
            : relay->port <= 65535 && netOpenSocket(NET_OPT_DEFAULT, &handle) == 0 &&
                  netConnect(handle, relay->server, static_cast<unsigned short>(relay->port)) == 0;
    if (!opened) {
        char cause[sizeof slot->txn.unreached];
        smtpSocketCause(netLastError(), cause, sizeof cause);
        smtpNoteUnreached(slot, cause);
        netClose(&handle);
        char why[160];
        snprintf(why, sizeof why, "Cannot connect to %.100s port %d.", relay->server, relay->port);
        smtpRetry(slot, why);
        return MAIL_ECONNECT;
    }
    SmtpConnection *conn = &slot->conn;
    conn->socket = handle;
    conn->relay = relay;
    conn->down = 0;
    conn->authenticated = relay->userName != nullptr && relay->password != nullptr;
    conn->startMs = slot->stepMs = slot->txn.dialogueStartMs = clockNowMs();
    conn->received = 0;
    conn->connected = 0;
    conn->capabilities = 0;
    conn->useLogin = 0;
    conn->carried = 1;
    conn->envelopeOpen = 0;
    slot->txn.failClass = 0;
    // Every connection names all recipients again.
    m->recipientCursor = 0;
    smtpResetRecipients(&slot->txn);
    smtpClearDue(&slot->txn);
    if (smtpExpect(&slot->txn, SMTP_AWAIT_GREETING, -1) != 0) {
        smtpFail(slot, "Ran out of memory.");
        return MAIL_OK;
    }
    if (usesImplicitTls(relay))
        beginTls(slot, SMTP_AWAIT_GREETING);
    else
        slot->state = SMTP_AWAIT_GREETING;
    return MAIL_OK;
}

void smtpSendStep(SmtpSlot *slot, const SmtpLimits *limits)
{
    (void)limits;
    if (slot->conn.pending == nullptr && !preparePending(slot)) {
        smtpFail(slot, "Ran out of memory.");
        return;
    }
    int state = slot->state;
    slot->conn.sendWantsRead = 0;
    while (slot->conn.pendingSent < slot->conn.pendingLength) {
        int rest = slot->conn.pendingLength - slot->conn.pendingSent;
        int chunk = rest < SMTP_SEND_CHUNK ? rest : SMTP_SEND_CHUNK;
        int wantWrite = 1;
        int error = 0;
        int n = smtpIoWrite(slot, slot->conn.pending + slot->conn.pendingSent, chunk, &wantWrite,
                            &error);
        if (n == -1) {
            // The socket is full: back to the poll loop, the send resumes where it stopped.
            slot->conn.sendWantsRead = !wantWrite;
            return;
        }
        if (n == -2) {
            slot->conn.down = 1;
            smtpRetry(slot, ("Sending " + std::string(stepName(state)) +
                             " failed: " + errorText(error) + ".")
                                .c_str());
            return;
        }
        slot->conn.pendingSent += n;
        slot->stepMs = clockNowMs();
    }
    smtpDropPending(slot);
    if (state == SMTP_SEND_MESSAGE && slot->txn.takenRecipients > 0) slot->txn.dataSent = 1;
    slot->conn.received = 0;
    toNextState(slot);
    const SmtpReplyDue *due = smtpNextDue(&slot->txn);
    if (due == nullptr || due->state != slot->state)
        smtpInvariantFailed("a command sent without its reply due", state);
    // the held message's reply comes before the replies to what was just sent
    if (slot->holding == SMTP_HELD_WAITING) slot->state = SMTP_AWAIT_PREVIOUS_MESSAGE;
    slot->stepMs = clockNowMs();
}

void smtpReadStep(SmtpSlot *slot, const SmtpLimits *limits)
{
    (void)limits;
    int room = SMTP_REPLY_SIZE - 1 - slot->conn.received;
    if (room > SMTP_READ_SIZE) room = SMTP_READ_SIZE;
    int wantWrite = 0;
    int error = 0;
    int n = room > 0
                ? smtpIoRead(slot, slot->conn.reply + slot->conn.received, room, &wantWrite, &error)
                : 0;
    if (n == -1) return;
    if (n <= 0) slot->conn.down = 1;
    if (n <= 0 && slot->state == SMTP_AWAIT_GREETING && slot->conn.received == 0) {
        char cause[sizeof slot->txn.unreached] = "connection closed without an answer";
        if (n == -2) smtpSocketCause(error, cause, sizeof cause);
        smtpNoteUnreached(slot, cause);
    }
    const SmtpReplyDue *due = smtpNextDue(&slot->txn);
    if (n == -2 && due != nullptr && due->drained) {
        smtpRetry(slot, nullptr);
        return;
    }
    if (n == -2 && slot->state == SMTP_AWAIT_MESSAGE) {
        smtpRetry(slot, noReplyText(slot, "the connection failed after ").c_str());
        return;
    }
    if (n == -2 && slot->state == SMTP_AWAIT_PREVIOUS_MESSAGE) {
        smtpHeldUnanswered(slot, "the connection failed after ");
        retryBehindHeld(slot);
        return;
    }
    if (n == -2) {
        smtpRetry(slot, ("Reading the reply to " + std::string(stepName(slot->state)) +
                         " failed: " + errorText(error) + ".")
                            .c_str());
        return;
    }
    if (n > 0 && slot->conn.skipLine && !dropRestOfLine(slot, &n)) return;
    slot->conn.received += n;
    slot->conn.reply[slot->conn.received] = '\0';
    if (n > 0 && slot->txn.dueCount > 1 && judgeEachReply(slot)) return;
    if (n == 0 || isComplete(slot)) {
        // A reply judged by its size alone leaves the rest of its line in the stream, and that
        // rest must not pass for the next reply: read as the reply to the end of data, it
        // makes a message the server took look refused, and the retry delivers it again.
        char last = slot->conn.received > 0 ? slot->conn.reply[slot->conn.received - 1] : '\n';
        if (slot->conn.received >= SMTP_REPLY_COMPLETE && last != '\n' && last != '\r')
            slot->conn.skipLine = 1;
        judge(slot);
        slot->stepMs = clockNowMs();
    }
}

void smtpHandshakeStep(SmtpSlot *slot)
{
    char why[256] = "";
    int wantWrite = 0;
    int rc = smtpTlsHandshake(slot, &wantWrite, why, sizeof why);
    if (rc < 0) {
        noteTlsFailure(slot, why);
        // A certificate that is not trusted stays so on the next connection.
        slot->txn.abandoned = 1;
        smtpFail(slot, why);
        return;
    }
    slot->conn.wantWrite = wantWrite;
    if (rc == 1) {
        slot->conn.received = 0;
        slot->state = slot->conn.afterHandshake;
        slot->stepMs = clockNowMs();
    }
}

} // extern "C"
