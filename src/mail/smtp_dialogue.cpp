/* smtp_dialogue.cpp - one slot's SMTP dialogue: connecting, the command each sending state
 * sends, reading and judging replies, the transitions between states, retries on a new
 * connection and the failure text each message keeps. */
#include "mail/smtp_engine.h"

#include <sys/socket.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mail/mail_internal.h"
#include "net/net.h"
#include "support/strbuf.h"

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
    if (slot->state == SMTP_AWAIT_AUTH && slot->useLogin) return '3';
    // After a lone end line any reply, even none, ends the message the same way.
    if (slot->state == SMTP_AWAIT_MESSAGE && slot->emptyData) return 0;
    const SmtpStateInfo *row = smtpStateInfo(slot->state);
    return row != nullptr ? row->digit : '2';
}

bool isAuthReply(int state)
{
    return state == SMTP_AWAIT_AUTH || state == SMTP_AWAIT_AUTH_USER ||
           state == SMTP_AWAIT_AUTH_PASSWORD;
}

// Implicit TLS: asked for, or the submission port that speaks nothing else.
bool usesImplicitTls(const MailMessage *m)
{
    return m->security == MAIL_SECURITY_TLS || m->port == 465;
}

// A reply to an AUTH step may echo any part of the credentials in any form: only its code
// and a fixed phrase ever reach a text.
std::string authReplyLine(const SmtpSlot *slot)
{
    std::string code;
    for (int i = 0; i < 3 && i < slot->received && isdigit((unsigned char)slot->reply[i]); i++)
        code += slot->reply[i];
    if (slot->received == 0) return "";
    return (code.size() == 3 ? code + " " : "") + "(the server's text to AUTH is not shown)";
}

// The first line of the reply, printable and with the credentials masked (before it is cut,
// so that no part of an echoed secret survives), for a failure text.
std::string replyLine(const SmtpSlot *slot)
{
    if (isAuthReply(slot->state)) return authReplyLine(slot);
    std::string whole;
    for (int i = 0; i < slot->received; i++) {
        unsigned char c = static_cast<unsigned char>(slot->reply[i]);
        if (c == '\r' || c == '\n') break;
        whole += c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c);
    }
    const MailMessage *m = slot->message;
    char *masked = mailRedactCredentials(whole.c_str(), m->userName, m->password);
    std::string line = masked != nullptr ? masked : "(a reply that could not be shown)";
    free(masked);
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

// Ends the dialogue politely with QUIT; nothing of the message is sent any more.
void abandon(SmtpSlot *slot, const std::string &why)
{
    mailSetDeliveryText(slot->message, why.c_str());
    slot->abandoned = 1;
    slot->state = SMTP_SEND_QUIT;
}

// After a message: the batch loop may chain the next one onto a session, else QUIT.
int afterMessage(const SmtpSlot *slot)
{
    return slot->sessionLimit > 1 && !slot->message->greetOnly ? SMTP_NEXT_MESSAGE : SMTP_SEND_QUIT;
}

// The server refused the message's envelope; the connection itself is still good, so a
// session goes on with its next message after RSET.
void refuseMessage(SmtpSlot *slot, const std::string &why)
{
    mailSetDeliveryText(slot->message, why.c_str());
    slot->abandoned = 1;
    slot->needsReset = 1;
    slot->state = afterMessage(slot);
}

// Whether address is among the first limit refused recipients (all of them for -1).
bool refusedAmong(const MailMessage *m, const char *address, int limit)
{
    int count = m->refused != nullptr ? m->refused->count : 0;
    if (limit >= 0 && limit < count) count = limit;
    for (int i = 0; i < count; i++) {
        if (m->refused->items[i] != nullptr && strcmp(m->refused->items[i], address) == 0)
            return true;
    }
    return false;
}

bool wasRefused(const MailMessage *m, const char *address)
{
    return refusedAmong(m, address, -1);
}

// Recipients are named from the cursor on; entries left empty by a comma list, and addresses
// a server already refused for good, are skipped.
void skipEmptyRecipients(MailMessage *m)
{
    const StringList *list = m->recipients;
    while (list != nullptr && m->recipientCursor < list->count &&
           (list->items[m->recipientCursor] == nullptr ||
            wasRefused(m, list->items[m->recipientCursor])))
        m->recipientCursor++;
}

int afterEnvelopeStep(MailMessage *m)
{
    skipEmptyRecipients(m);
    int count = m->recipients != nullptr ? m->recipients->count : 0;
    return m->recipientCursor < count ? SMTP_SEND_RCPT_TO : SMTP_SEND_DATA;
}

// Pipelined, the replies to RCPT TO come in the order the recipients were named: the same
// skip as when they were named, against the refusals known then.
void nextReplyCursor(SmtpSlot *slot)
{
    const MailMessage *m = slot->message;
    const StringList *list = m->recipients;
    slot->repliesDue--;
    slot->replyCursor++;
    while (list != nullptr && slot->replyCursor < list->count &&
           (list->items[slot->replyCursor] == nullptr ||
            refusedAmong(m, list->items[slot->replyCursor], slot->refusedBefore)))
        slot->replyCursor++;
}

// After a reply to RCPT TO: the next pipelined reply, the next recipient, or DATA (pipelined,
// its reply).
int afterRecipientReply(SmtpSlot *slot)
{
    if (!slot->pipelined) return afterEnvelopeStep(slot->message);
    nextReplyCursor(slot);
    return slot->repliesDue > 0 ? SMTP_AWAIT_RCPT_TO : SMTP_AWAIT_DATA;
}

// Pipelining: every recipient's RCPT TO after MAIL FROM in the same write, DATA last.
void appendRecipients(SmtpSlot *slot, std::string *command)
{
    MailMessage *m = slot->message;
    slot->refusedBefore = m->refused != nullptr ? m->refused->count : 0;
    slot->repliesDue = 0;
    skipEmptyRecipients(m);
    slot->replyCursor = m->recipientCursor;
    int count = m->recipients != nullptr ? m->recipients->count : 0;
    while (m->recipientCursor < count) {
        *command += std::string("RCPT TO:<") + m->recipients->items[m->recipientCursor] + ">\r\n";
        m->recipientCursor++;
        slot->repliesDue++;
        skipEmptyRecipients(m);
    }
}

// A permanent refusal of one recipient ends neither the message nor the connection: the other
// recipients still get their mail, and the refused one is recorded and never named again.
void refuseRecipient(SmtpSlot *slot, const std::string &line)
{
    MailMessage *m = slot->message;
    if (m->refused == nullptr) m->refused = stringListCreate(1);
    if (m->refusedReasons == nullptr) m->refusedReasons = stringListCreate(1);
    int index = slot->pipelined ? slot->replyCursor : m->recipientCursor - 1;
    const char *address = m->recipients->items[index];
    // An unrecorded refusal would go unreported; the message ends instead, naming everyone.
    char *reason = mailRedactCredentials(line.c_str(), m->userName, m->password);
    bool recorded = reason != nullptr && stringListAddCopy(m->refused, address) == STRBUF_OK &&
                    stringListAddCopy(m->refusedReasons, reason) == STRBUF_OK;
    free(reason);
    if (!recorded) {
        smtpFail(slot, "Ran out of memory.");
        return;
    }
    int next = afterRecipientReply(slot);
    bool lastReply = next == SMTP_SEND_DATA || next == SMTP_AWAIT_DATA;
    if (!lastReply || slot->takenRecipients > 0) {
        slot->state = next;
        return;
    }
    if (next == SMTP_SEND_DATA) {
        refuseMessage(slot, "Every recipient was refused: " + line);
        return;
    }
    // Pipelined, DATA already went out: its reply still comes and settles the message.
    mailSetDeliveryText(m, ("Every recipient was refused: " + line).c_str());
    slot->abandoned = 1;
    slot->state = next;
}

// The reply to a pipelined DATA when no recipient was taken (every one refused, or MAIL FROM
// refused). A 354 gets a lone end line: a server that takes data for nobody must still see it
// end, and no text goes out that could reach no one. Otherwise the message settles: refused
// (and the envelope reset) when its recipients were, as the MAIL FROM reply said when that was.
void judgeDataForNobody(SmtpSlot *slot)
{
    if (slot->received > 0 && slot->reply[0] == '3') {
        slot->emptyData = 1;
        slot->state = SMTP_SEND_MESSAGE;
    } else if (slot->mailRefused || slot->received == 0) {
        smtpRetry(slot, nullptr);
    } else {
        slot->needsReset = 1;
        slot->state = afterMessage(slot);
    }
}

// The reply to the lone end line: the message stays as its envelope replies settled it.
void endDataForNobody(SmtpSlot *slot)
{
    if (slot->mailRefused || slot->received == 0) {
        smtpRetry(slot, nullptr);
        return;
    }
    slot->state = afterMessage(slot);
}

// A pipelined MAIL FROM that was refused leaves its RCPT TO and DATA replies due; they are
// read in order (refusals too, or they name no one) before the refusal settles the message.
bool refusesGroup(SmtpSlot *slot, char digit, const std::string &line)
{
    if (slot->state != SMTP_AWAIT_MAIL_FROM || !slot->pipelined || (digit != '4' && digit != '5'))
        return false;
    mailSetDeliveryText(slot->message, ("Reply to MAIL FROM: " + line).c_str());
    slot->failClass = digit;
    slot->mailRefused = 1;
    slot->state = slot->repliesDue > 0 ? SMTP_AWAIT_RCPT_TO : SMTP_AWAIT_DATA;
    return true;
}

int envelopeOrQuit(SmtpSlot *slot);

void chooseAuth(SmtpSlot *slot)
{
    if (slot->capabilities & SMTP_CAP_AUTH_PLAIN) {
        slot->useLogin = 0;
        slot->state = SMTP_SEND_AUTH;
    } else if (slot->capabilities & SMTP_CAP_AUTH_LOGIN) {
        slot->useLogin = 1;
        slot->state = SMTP_SEND_AUTH;
    } else {
        abandon(slot, "The server offers neither AUTH PLAIN nor AUTH LOGIN; the credentials "
                      "were not sent.");
    }
}

void afterEhlo(SmtpSlot *slot)
{
    slot->capabilities = smtpParseCapabilities(slot->reply, slot->received);
    // Without credentials EHLO only asks whether the server pipelines.
    if (!slot->authenticated)
        slot->state = envelopeOrQuit(slot);
    else if (slot->tls != nullptr)
        chooseAuth(slot);
    else if (slot->capabilities & SMTP_CAP_STARTTLS)
        slot->state = SMTP_SEND_STARTTLS;
    else if (slot->message->security == MAIL_SECURITY_NONE)
        chooseAuth(slot);
    else
        abandon(slot, "The server offers no STARTTLS; the credentials were not sent.");
}

void beginTls(SmtpSlot *slot, int afterwards)
{
    char why[256] = "";
    if (smtpTlsStart(slot, why, sizeof why) != 0) {
        slot->abandoned = 1;
        smtpFail(slot, why);
        return;
    }
    slot->afterHandshake = afterwards;
    slot->wantWrite = 1;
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
    MailMessage *m = slot->message;
    if (!m->greetOnly) return SMTP_SEND_MAIL_FROM;
    m->greetedTls = slot->tls != nullptr;
    m->greetedAuth = slot->authenticated;
    slot->accepted = 1;
    return SMTP_SEND_QUIT;
}

void advance(SmtpSlot *slot)
{
    MailMessage *m = slot->message;
    switch (slot->state) {
    case SMTP_AWAIT_GREETING:
        slot->state =
            slot->authenticated || slot->sessionLimit > 1 ? SMTP_SEND_EHLO : SMTP_SEND_HELO;
        break;
    case SMTP_AWAIT_HELO:
    case SMTP_AWAIT_AUTH_PASSWORD:
        slot->state = envelopeOrQuit(slot);
        break;
    case SMTP_AWAIT_RCPT_TO:
        slot->takenRecipients++;
        slot->state = afterRecipientReply(slot);
        break;
    case SMTP_AWAIT_MAIL_FROM:
        if (slot->pipelined)
            slot->state = slot->repliesDue > 0 ? SMTP_AWAIT_RCPT_TO : SMTP_AWAIT_DATA;
        else
            slot->state = afterEnvelopeStep(m);
        break;
    case SMTP_AWAIT_MESSAGE:
        if (slot->emptyData) {
            endDataForNobody(slot);
            break;
        }
        slot->accepted = 1;
        slot->state = afterMessage(slot);
        break;
    case SMTP_AWAIT_EHLO:
        afterEhlo(slot);
        break;
    case SMTP_AWAIT_STARTTLS:
        beginTls(slot, SMTP_SEND_EHLO);
        break;
    case SMTP_AWAIT_AUTH:
        slot->state = slot->useLogin ? SMTP_SEND_AUTH_USER : envelopeOrQuit(slot);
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
    if (slot->received == 0 || slot->reply[slot->received - 1] != '\n') return false;
    int start = slot->received - 1;
    while (start > 0 && slot->reply[start - 1] != '\n')
        start--;
    int length = slot->received - start;
    return length < 5 || slot->reply[start + 3] != '-';
}

bool isComplete(const SmtpSlot *slot)
{
    return slot->received >= SMTP_REPLY_COMPLETE || endsWithFinalLine(slot);
}

// A multi-line reply that filled the reply buffer without its final line has not ended: it
// fails the step that waits for it.
bool isUnendedReply(const SmtpSlot *slot)
{
    return slot->received >= SMTP_REPLY_COMPLETE && slot->reply[3] == '-' &&
           !endsWithFinalLine(slot);
}

void judge(SmtpSlot *slot)
{
    if (slot->state == SMTP_AWAIT_RCPT_TO && slot->mailRefused && slot->received > 0) {
        slot->state = afterRecipientReply(slot);
        return;
    }
    if (slot->state == SMTP_AWAIT_DATA && slot->pipelined && slot->takenRecipients == 0) {
        judgeDataForNobody(slot);
        return;
    }
    char expected = expectedDigit(slot);
    if (expected == 0 ||
        (slot->received > 0 && slot->reply[0] == expected && !isUnendedReply(slot))) {
        advance(slot);
        return;
    }
    std::string line = replyLine(slot);
    char digit = slot->received > 0 ? slot->reply[0] : 0;
    if (refusesGroup(slot, digit, line)) return;
    if (slot->state == SMTP_AWAIT_EHLO && !slot->authenticated && digit == '5') {
        // A server that knows no EHLO still takes HELO; it just pipelines nothing.
        slot->state = SMTP_SEND_HELO;
        return;
    }
    if (digit == '4' || digit == '5') slot->failClass = digit;
    if (slot->state == SMTP_AWAIT_MESSAGE && slot->sessionLimit > 1 &&
        (digit == '4' || digit == '5')) {
        // The server answered the data: this message is settled, the session goes on.
        mailSetDeliveryText(slot->message, ("Reply to the message data: " + line).c_str());
        slot->state = afterMessage(slot);
        return;
    }
    if (line.empty() && slot->state == SMTP_AWAIT_MESSAGE) {
        smtpRetry(slot, noReplyText(slot, "the connection closed after ").c_str());
        return;
    }
    if (line.empty()) line = "the connection closed without a reply";
    if (isAuthReply(slot->state) && slot->reply[0] == '5') {
        // Trying the same credentials again could lock the account.
        abandon(slot, "Authentication failed: " + line);
        return;
    }
    if (slot->state == SMTP_AWAIT_RCPT_TO && slot->reply[0] == '5') {
        refuseRecipient(slot, line);
        return;
    }
    smtpRetry(slot, ("Reply to " + std::string(stepName(slot->state)) + ": " + line).c_str());
}

// The length of the first complete reply held (through its final line), 0 when none ended.
int firstReplyEnd(const SmtpSlot *slot)
{
    int start = 0;
    while (start < slot->received) {
        const char *line = slot->reply + start;
        const char *end = static_cast<const char *>(
            memchr(line, '\n', static_cast<size_t>(slot->received - start)));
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
        std::string rest(slot->reply + end, static_cast<size_t>(slot->received - end));
        slot->received = end;
        judge(slot);
        slot->stepMs = clockNowMs();
        const SmtpStateInfo *row = smtpStateInfo(slot->state);
        if (slot->socket < 0 || row == nullptr || row->watch != SMTP_WATCH_READ) return true;
        memcpy(slot->reply, rest.data(), rest.size());
        slot->received = static_cast<int>(rest.size());
        slot->reply[slot->received] = '\0';
        end = firstReplyEnd(slot);
    }
    return true;
}

// Removes the bytes just read (*count of them, behind the held reply) up to and including
// the end of the over-long line; false when the line has not ended within them.
bool dropRestOfLine(SmtpSlot *slot, int *count)
{
    char *start = slot->reply + slot->received;
    char *end = static_cast<char *>(memchr(start, '\n', static_cast<size_t>(*count)));
    if (end == nullptr) return false;
    slot->skipLine = 0;
    int rest = *count - static_cast<int>(end + 1 - start);
    memmove(start, end + 1, static_cast<size_t>(rest));
    *count = rest;
    return rest > 0;
}

// The text a sending state sends, "\r\n" appended unless it already ends so.
char *buildCommand(SmtpSlot *slot, int *length)
{
    MailMessage *m = slot->message;
    std::string command;
    switch (slot->state) {
    case SMTP_SEND_HELO:
    case SMTP_SEND_EHLO: {
        bool helo = slot->state == SMTP_SEND_HELO;
        char *name = mailGreetingName(m->greetingHost, helo ? "" : "localhost");
        command = std::string(helo ? "HELO " : "EHLO ") + (name != nullptr ? name : "");
        free(name);
        break;
    }
    case SMTP_SEND_MAIL_FROM:
        command = std::string("MAIL FROM:<") + m->from + ">";
        slot->pipelined = slot->sessionLimit > 1 && (slot->capabilities & SMTP_CAP_PIPELINING);
        if (slot->pipelined) {
            command += "\r\n";
            appendRecipients(slot, &command);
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

// The command or text the current sending state sends, ready in slot->pending; false on no
// memory.
bool preparePending(SmtpSlot *slot)
{
    int length = 0;
    if (slot->state == SMTP_SEND_MESSAGE && slot->emptyData) {
        slot->pending = ".\r\n";
        length = 3;
    } else if (slot->state == SMTP_SEND_MESSAGE) {
        if (slot->text == nullptr) slot->text = smtpMessageText(slot->message, &slot->textLength);
        slot->pending = slot->text;
        length = slot->textLength;
    } else {
        slot->command = buildCommand(slot, &length);
        slot->pending = slot->command;
    }
    slot->pendingLength = length;
    slot->pendingSent = 0;
    return slot->pending != nullptr;
}

} // namespace

extern "C" {

int smtpRetry(SmtpSlot *slot, const char *why)
{
    if (why != nullptr) mailSetDeliveryText(slot->message, why);
    // Data the server accepted, or may have accepted, is never sent twice in one call; an
    // abandoned try would fail the same way.
    if (slot->accepted || slot->dataSent || slot->abandoned || slot->tries >= slot->maxTries) {
        slot->state = SMTP_DONE;
        return 0;
    }
    smtpCloseConnection(slot);
    smtpDropPending(slot);
    slot->received = 0;
    slot->skipLine = 0;
    slot->state = SMTP_CONNECT;
    slot->startMs = slot->stepMs = clockNowMs();
    slot->tries++;
    return 1;
}

void smtpFail(SmtpSlot *slot, const char *why)
{
    if (why != nullptr) mailSetDeliveryText(slot->message, why);
    slot->state = SMTP_DONE;
}

void smtpCloseConnection(SmtpSlot *slot)
{
    smtpTlsClose(slot);
    netClose(&slot->socket);
    slot->connected = 0;
}

void smtpDropPending(SmtpSlot *slot)
{
    if (slot->command != nullptr) {
        smtpWipe(slot->command);
        free(slot->command);
        slot->command = nullptr;
    }
    slot->pending = nullptr;
    slot->sendWantsRead = 0;
}

int smtpStateLimitMs(const SmtpSlot *slot, const SmtpLimits *limits)
{
    switch (slot->state) {
    case SMTP_IDLE:
    case SMTP_CONNECT:
    case SMTP_DONE:
    case SMTP_NEXT_MESSAGE:
        return 0;
    case SMTP_AWAIT_MESSAGE:
        return limits->finalReplyMs;
    default:
        return sendsIn(slot->state) ? limits->writeWaitMs : limits->replyMs;
    }
}

void smtpTimeOut(SmtpSlot *slot, const SmtpLimits *limits, long long now)
{
    std::string step = stepName(slot->state);
    std::string limit = limitText(smtpStateLimitMs(slot, limits));
    char spent[64];
    snprintf(spent, sizeof spent, "%.1f s spent on this message", (now - slot->firstMs) / 1000.0);
    std::string why;
    if (slot->emptyData) {
        // Nothing of the message went out: the envelope's replies say why it was not sent.
        smtpRetry(slot, nullptr);
        return;
    }
    if (slot->state == SMTP_AWAIT_MESSAGE)
        why = noReplyText(slot, "waited ");
    else if (sendsIn(slot->state))
        why = "Sending " + step + " failed: the server took no data for " + limit + " (" + spent +
              ").";
    else
        why = "No reply to " + step + " within " + limit + " (" + spent + ").";
    smtpRetry(slot, why.c_str());
}

int smtpConnect(SmtpSlot *slot, const SmtpLimits *limits)
{
    (void)limits;
    MailMessage *m = slot->message;
    int handle = -1;
    if (m->port > 65535 || netOpenSocket(NET_OPT_DEFAULT, &handle) != 0 ||
        netConnect(handle, m->server, static_cast<unsigned short>(m->port)) != 0) {
        netClose(&handle);
        char why[160];
        snprintf(why, sizeof why, "Cannot connect to %.100s port %d.", m->server, m->port);
        smtpRetry(slot, why);
        return MAIL_ECONNECT;
    }
    slot->socket = handle;
    slot->startMs = slot->stepMs = clockNowMs();
    slot->failClass = 0;
    slot->received = 0;
    slot->connected = 0;
    slot->capabilities = 0;
    slot->useLogin = 0;
    slot->sessionCount = 1;
    slot->pipelined = 0;
    slot->mailRefused = 0;
    slot->emptyData = 0;
    slot->needsReset = 0;
    // Every connection names all recipients again.
    m->recipientCursor = 0;
    slot->takenRecipients = 0;
    if (usesImplicitTls(m))
        beginTls(slot, SMTP_AWAIT_GREETING);
    else
        slot->state = SMTP_AWAIT_GREETING;
    return MAIL_OK;
}

void smtpSendStep(SmtpSlot *slot, const SmtpLimits *limits)
{
    (void)limits;
    if (slot->pending == nullptr && !preparePending(slot)) {
        smtpFail(slot, "Ran out of memory.");
        return;
    }
    int state = slot->state;
    slot->sendWantsRead = 0;
    while (slot->pendingSent < slot->pendingLength) {
        int rest = slot->pendingLength - slot->pendingSent;
        int chunk = rest < SMTP_SEND_CHUNK ? rest : SMTP_SEND_CHUNK;
        int wantWrite = 1;
        int error = 0;
        int n = smtpIoWrite(slot, slot->pending + slot->pendingSent, chunk, &wantWrite, &error);
        if (n == -1) {
            // The socket is full: back to the poll loop, the send resumes where it stopped.
            slot->sendWantsRead = !wantWrite;
            return;
        }
        if (n == -2) {
            smtpRetry(slot, ("Sending " + std::string(stepName(state)) + " failed: " +
                             errorText(error) + ".")
                                .c_str());
            return;
        }
        slot->pendingSent += n;
        slot->stepMs = clockNowMs();
    }
    smtpDropPending(slot);
    if (state == SMTP_SEND_MESSAGE && !slot->emptyData) slot->dataSent = 1;
    slot->received = 0;
    toNextState(slot);
    slot->stepMs = clockNowMs();
}

void smtpReadStep(SmtpSlot *slot, const SmtpLimits *limits)
{
    (void)limits;
    int room = SMTP_REPLY_SIZE - 1 - slot->received;
    if (room > SMTP_READ_SIZE) room = SMTP_READ_SIZE;
    int wantWrite = 0;
    int error = 0;
    int n = room > 0 ? smtpIoRead(slot, slot->reply + slot->received, room, &wantWrite, &error) : 0;
    if (n == -1) return;
    if (n == -2 && slot->emptyData) {
        smtpRetry(slot, nullptr);
        return;
    }
    if (n == -2 && slot->state == SMTP_AWAIT_MESSAGE) {
        smtpRetry(slot, noReplyText(slot, "the connection failed after ").c_str());
        return;
    }
    if (n == -2) {
        smtpRetry(slot, ("Reading the reply to " + std::string(stepName(slot->state)) +
                         " failed: " + errorText(error) + ".")
                            .c_str());
        return;
    }
    if (n > 0 && slot->skipLine && !dropRestOfLine(slot, &n)) return;
    slot->received += n;
    slot->reply[slot->received] = '\0';
    if (n > 0 && slot->pipelined && judgeEachReply(slot)) return;
    if (n == 0 || isComplete(slot)) {
        // A reply judged by its size alone leaves the rest of its line in the stream, and that
        // rest must not pass for the next reply: read as the reply to the end of data, it
        // makes a message the server took look refused, and the retry delivers it again.
        char last = slot->received > 0 ? slot->reply[slot->received - 1] : '\n';
        if (slot->received >= SMTP_REPLY_COMPLETE && last != '\n' && last != '\r')
            slot->skipLine = 1;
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
        // A certificate that is not trusted stays so on the next connection.
        slot->abandoned = 1;
        smtpFail(slot, why);
        return;
    }
    slot->wantWrite = wantWrite;
    if (rc == 1) {
        slot->received = 0;
        slot->state = slot->afterHandshake;
        slot->stepMs = clockNowMs();
    }
}

} // extern "C"
