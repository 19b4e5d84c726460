/* smtp.cpp - the batch loop of the SMTP engine: slots handed messages in batch order, one poll()
 * over every slot's socket per cycle (waiting until something is ready or the next dialogue
 * time-out, so an idle engine sleeps), finished slots recorded and freed for the next message. */
#include "mail/smtp.h"
#include "mail/smtp_engine.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mail/mail_internal.h"
#include "net/net.h"
#include "support/nothrow.h"

namespace
{

// A message's whole dialogue up to the reply to DATA, not each reply of it.
constexpr int kDialogueMs = 60 * 1000;
constexpr int kWriteWaitMs = 100 * 1000;
// RFC 5321, 4.5.3.2.6: the server may take this long to take the message for good.
constexpr int kFinalReplyMs = 600 * 1000;
// Upper bound of one wait, so that a clock jump cannot hold the engine for long.
constexpr int kLongestWaitMs = 1000;
// Connections the cache's batches hold at most, together, unless told otherwise.
constexpr int kCacheConnections = 32;

// What belongs to the message rather than to the connection it goes over; the room of the
// queue of replies due is kept for the next message.
void startMessage(SmtpSlot *slot, MailMessage *message, int index, int maxTries)
{
    SmtpTransaction *txn = &slot->txn;
    SmtpReplyDue *due = txn->due;
    int dueCapacity = txn->dueCapacity;
    *txn = SmtpTransaction{};
    txn->due = due;
    txn->dueCapacity = dueCapacity;
    txn->message = message;
    txn->messageIndex = index;
    txn->maxTries = maxTries;
    txn->firstMs = txn->dialogueStartMs = clockNowMs();
    message->recipientCursor = 0;
    message->deliveryStatus = MAIL_DELIVERY_NOT_SENT;
    mailForgetDeferred(message);
    mailSetDeliveryText(message, nullptr);
}

// With the connection cache, a parked session for the message's relay takes it at once.
void startSlot(SmtpSlot *slot, MailMessage *message, int index, const SmtpLimits *limits,
               SmtpLease *lease, int slotIndex)
{
    startMessage(slot, message, index, std::max(0, limits->retries));
    if (lease != nullptr && smtpLeaseSeat(lease, slot, slotIndex, limits)) return;
    slot->state = SMTP_CONNECT;
    SmtpConnection *conn = &slot->conn;
    *conn = SmtpConnection{};
    conn->socket = -1;
    conn->relay = message->relay;
    conn->sessionLimit = std::max(1, limits->sessionMessages);
    conn->carried = 1;
}

// A slot in Done is finished; one whose wait ran out is retried or, when no try is left,
// finished as well.
bool isFinished(SmtpSlot *slot, const SmtpLimits *limits, long long now)
{
    if (slot->state == SMTP_DONE) return true;
    long long deadline = smtpDeadlineMs(slot, limits);
    if (deadline == 0 || now <= deadline) return false;
    smtpTimeOut(slot, limits, now);
    return slot->state == SMTP_DONE;
}

// The state a finished message is left in: only a reply to the end of data settles it, and
// silence after the data was sent leaves it open either way.
int outcome(const SmtpTransaction *txn)
{
    if (txn->accepted) return MAIL_DELIVERY_ACCEPTED;
    if (txn->dataSent && txn->failClass == 0) return MAIL_DELIVERY_UNCERTAIN;
    if (txn->failClass == '5' || txn->abandoned) return MAIL_DELIVERY_FAILED;
    return MAIL_DELIVERY_DEFERRED;
}

void settleTransaction(SmtpTransaction *txn, const SmtpLimits *limits)
{
    MailMessage *m = txn->message;
    m->deliveryStatus = outcome(txn);
    // Recipients the mail did not reach are named before the reason for them is cleared; with
    // no memory to name one, the message as a whole is not called accepted.
    if (smtpSettleRecipients(txn) != 0) m->deliveryStatus = MAIL_DELIVERY_UNCERTAIN;
    smtpFreeRecipients(txn);
    if (txn->accepted)
        mailSetDeliveryText(m, nullptr);
    else if (m->deliveryText == nullptr)
        mailSetDeliveryText(m, "The message was not accepted.");
    free(txn->text);
    txn->text = nullptr;
    // the owner acts on it at once: a crash later in the batch cannot send it again
    if (limits->settled != nullptr) limits->settled(limits->settledContext, txn->messageIndex, m);
}

void settleMessage(SmtpSlot *slot, const SmtpLimits *limits)
{
    settleTransaction(&slot->txn, limits);
}

// The held message, once answered, or when its slot finishes without its reply (uncertain).
void settleHeld(SmtpSlot *slot, const SmtpLimits *limits, bool finishing)
{
    if (slot->holding == SMTP_HELD_NONE || (slot->holding == SMTP_HELD_WAITING && !finishing))
        return;
    smtpHeldUnanswered(slot, "the connection ended after ");
    settleTransaction(&slot->held, limits);
    slot->held = SmtpTransaction{};
    slot->holding = SMTP_HELD_NONE;
}

void finishSlot(SmtpSlot *slot, const SmtpLimits *limits)
{
    smtpCloseConnection(slot);
    smtpDropPending(slot);
    settleHeld(slot, limits, true);
    settleMessage(slot, limits);
    smtpFreeDue(&slot->txn);
    slot->txn.message = nullptr;
    slot->state = SMTP_IDLE;
}

// The socket's exception: most often a connection attempt that failed after it started.
void connectionFailed(SmtpSlot *slot)
{
    int error = 0;
    socklen_t size = sizeof error;
    char why[160];
    bool known = getsockopt(slot->conn.socket, SOL_SOCKET, SO_ERROR, &error, &size) == 0;
    char cause[sizeof slot->txn.unreached];
    smtpSocketCause(known ? error : 0, cause, sizeof cause);
    smtpNoteUnreached(slot, cause);
    if (known && error != 0)
        snprintf(why, sizeof why, "The connection to %.100s failed: %s.", slot->conn.relay->server,
                 strerror(error));
    else
        snprintf(why, sizeof why, "The connection to %.100s failed.", slot->conn.relay->server);
    smtpFail(slot, why);
}

struct Engine {
    std::vector<SmtpSlot> &slots;
    const SmtpLimits *limits;
    MailBatch *batch;
    SmtpLease *lease; // null without the connection cache
    int next = 0;     // the first message of the batch not yet handed to a slot
    std::vector<pollfd> fds;
    std::vector<int> watched; // slot index of each entry of fds
    int cycle = 0;
};

// The batch's next message to begin; those whose relay is marked unreachable are settled on
// the way, without a try.
int nextToBegin(Engine &engine)
{
    MailBatch *batch = engine.batch;
    while (engine.next < batch->count &&
           smtpSettleUntried(batch->messages[engine.next], engine.limits))
        engine.next++;
    return engine.next;
}

// A settled message's session takes the batch's next message when that one goes to the same
// server the same way and the session has room; when the batch has none left, the connection
// cache may keep it for the next batch; otherwise it ends with QUIT.
void continueSession(Engine &engine, SmtpSlot *slot)
{
    MailBatch *batch = engine.batch;
    MailMessage *next = engine.next < batch->count ? batch->messages[engine.next] : nullptr;
    slot->stepMs = clockNowMs();
    if (slot->conn.down) {
        // The server closed or is closing: the next message needs a connection of its own.
        slot->state = SMTP_DONE;
        return;
    }
    if (next == nullptr &&
        smtpLeasePark(engine.lease, slot, static_cast<int>(slot - engine.slots.data()))) {
        slot->state = SMTP_DONE;
        return;
    }
    if (next == nullptr || slot->conn.carried >= slot->conn.sessionLimit ||
        !smtpCanChain(slot, next)) {
        slot->state = SMTP_SEND_QUIT;
        return;
    }
    bool reset = slot->conn.envelopeOpen != 0;
    slot->conn.envelopeOpen = 0;
    settleMessage(slot, engine.limits);
    startMessage(slot, next, engine.next, std::max(0, engine.limits->retries));
    engine.next++;
    slot->conn.carried++;
    slot->state = reset ? SMTP_SEND_RSET : SMTP_SEND_MAIL_FROM;
}

// Pipelining across messages (RFC 2920 lets a group start after the end of data): while the
// reply to one message's data is on its way, the next message's envelope and DATA follow, and
// a session spends one round trip a mail instead of two. Only with the connection cache, whose
// sessions are there to carry mail quickly; a batch's own sessions keep their dialogue.
void pipelineNext(Engine &engine, SmtpSlot *slot)
{
    if (engine.lease == nullptr || !smtpCanPipelineNext(slot) ||
        nextToBegin(engine) >= engine.batch->count ||
        !smtpCanChain(slot, engine.batch->messages[engine.next]))
        return;
    // small writes go at once: the envelope must not wait for the text's acknowledgement
    if (!slot->conn.noDelay) slot->conn.noDelay = netSetNoDelay(slot->conn.socket) == 0;
    slot->held = slot->txn;
    // the queue's room stays with the transaction; the held one's reply is the state's own
    slot->held.due = nullptr;
    slot->held.dueHead = slot->held.dueCount = slot->held.dueCapacity = 0;
    slot->holding = SMTP_HELD_WAITING;
    startMessage(slot, engine.batch->messages[engine.next], engine.next,
                 std::max(0, engine.limits->retries));
    engine.next++;
    slot->conn.carried++;
    slot->state = SMTP_SEND_MAIL_FROM;
    slot->stepMs = clockNowMs();
}

int watchOf(int state)
{
    const SmtpStateInfo *row = smtpStateInfo(state);
    if (row == nullptr) smtpInvariantFailed("a watched slot in no known state", state);
    return row != nullptr ? row->watch : SMTP_WATCH_NONE;
}

bool isSending(int state)
{
    return watchOf(state) == SMTP_WATCH_WRITE;
}

short eventsFor(const SmtpSlot &slot, bool wantWrite)
{
    int watch = watchOf(slot.state);
    if (watch == SMTP_WATCH_HANDSHAKE) return wantWrite ? POLLOUT : POLLIN;
    // a send that stopped midway may wait for the TLS layer to read first
    if (watch == SMTP_WATCH_WRITE) return slot.conn.sendWantsRead ? POLLIN : POLLOUT;
    return POLLIN;
}

// A step that runs out of memory ends its own message, as a failed malloc inside it does, and
// leaves the other sessions of the batch running.
template <typename Step> void guardedStep(SmtpSlot *slot, Step &&step)
{
    if (!noThrowRan(std::forward<Step>(step))) smtpFail(slot, "Ran out of memory.");
}

// One polling cycle; its result is -4 when its last connection attempt failed, else 0.
int runCycle(Engine &engine, int *active)
{
    int result = 0;
    bool immediate = false;
    long long now = clockNowMs();
    long long nextDeadline = now + kLongestWaitMs;
    engine.fds.clear();
    engine.watched.clear();
    for (size_t i = 0; i < engine.slots.size(); i++) {
        SmtpSlot &slot = engine.slots[i];
        if (slot.state == SMTP_IDLE || slot.state == SMTP_DONE || slot.state == SMTP_NEXT_MESSAGE)
            continue;
        if (slot.state == SMTP_CONNECT) {
            if (engine.limits->onConnect != nullptr)
                engine.limits->onConnect(engine.limits->hookContext, engine.cycle,
                                         static_cast<int>(i), slot.txn.messageIndex);
            guardedStep(&slot, [&] { result = smtpConnect(&slot, engine.limits); });
            // Watched from the next cycle on, which must then not wait.
            immediate = true;
            continue;
        }
        if (smtpTlsPending(&slot) && !isSending(slot.state)) immediate = true;
        engine.fds.push_back({slot.conn.socket, eventsFor(slot, slot.conn.wantWrite != 0), 0});
        engine.watched.push_back(static_cast<int>(i));
        long long deadline = smtpDeadlineMs(&slot, engine.limits);
        if (deadline > 0) nextDeadline = std::min(nextDeadline, deadline + 1);
    }

    int wait = immediate ? 0 : static_cast<int>(std::max(0LL, nextDeadline - now));
    int ready = engine.fds.empty()
                    ? 0
                    : poll(engine.fds.data(), static_cast<nfds_t>(engine.fds.size()), wait);
    for (size_t k = 0; k < engine.fds.size(); k++) {
        SmtpSlot &slot = engine.slots[static_cast<size_t>(engine.watched[k])];
        short revents = ready > 0 ? engine.fds[k].revents : 0;
        bool pending = smtpTlsPending(&slot) && !isSending(slot.state);
        if (revents == 0 && !pending) continue;
        bool failed = (revents & POLLNVAL) != 0 ||
                      (!slot.conn.connected && (revents & (POLLERR | POLLHUP)) != 0);
        if (failed) {
            connectionFailed(&slot);
            continue;
        }
        slot.conn.connected = 1;
        guardedStep(&slot, [&] {
            if (watchOf(slot.state) == SMTP_WATCH_HANDSHAKE)
                smtpHandshakeStep(&slot);
            else if (isSending(slot.state))
                smtpSendStep(&slot, engine.limits);
            else
                smtpReadStep(&slot, engine.limits);
        });
    }

    now = clockNowMs();
    for (SmtpSlot &slot : engine.slots) {
        // a held message is settled before the one after it goes on or ends
        settleHeld(&slot, engine.limits, false);
        if (slot.state == SMTP_NEXT_MESSAGE)
            guardedStep(&slot, [&] { continueSession(engine, &slot); });
        if (slot.state != SMTP_IDLE && isFinished(&slot, engine.limits, now)) {
            smtpMarkUnreachable(&slot, engine.limits);
            finishSlot(&slot, engine.limits);
            (*active)--;
            continue;
        }
        settleHeld(&slot, engine.limits, false);
        if (slot.state == SMTP_AWAIT_MESSAGE) pipelineNext(engine, &slot);
    }
    engine.cycle++;
    return result;
}

int secondsToMs(int seconds)
{
    return seconds > INT_MAX / 1000 ? INT_MAX : seconds * 1000;
}

} // namespace

extern "C" {

SmtpLimits smtpLimits(int dialogueMs, int writeWaitMs)
{
    return SmtpLimits{dialogueMs,     writeWaitMs, nullptr, nullptr, kFinalReplyMs,
                      SMTP_MAX_TRIES, 1,           0,       0,       nullptr,
                      nullptr,        nullptr,     0};
}

int smtpCanChain(const SmtpSlot *slot, const MailMessage *next)
{
    return !slot->txn.message->greetOnly && !next->greetOnly && slot->conn.relay == next->relay &&
           next->relay->unreachable[0] == '\0';
}

} // extern "C"

namespace
{

// The batch over at most sessions slots, with the lease's sessions when it has one.
int sendWith(MailBatch *batch, int sessions, const SmtpLimits *limits, SmtpLease *lease)
{
    std::vector<SmtpSlot> slots;
    try {
        slots.resize(static_cast<size_t>(sessions));
    } catch (...) {
        return MAIL_OUT_OF_MEMORY;
    }
    for (SmtpSlot &slot : slots) {
        slot.state = SMTP_IDLE;
        slot.conn.socket = -1;
    }
    Engine engine{slots, limits, batch, lease, 0, {}, {}};
    int result = 0;
    int active = 0;
    try {
        engine.fds.reserve(slots.size());
        engine.watched.reserve(slots.size());
        while (engine.next < batch->count || active > 0) {
            for (size_t i = 0; i < slots.size(); i++) {
                SmtpSlot &slot = slots[i];
                if (slot.state == SMTP_IDLE && nextToBegin(engine) < batch->count &&
                    (lease == nullptr || smtpLeaseMayStart(lease, static_cast<int>(i)))) {
                    startSlot(&slot, batch->messages[engine.next], engine.next, limits, lease,
                              static_cast<int>(i));
                    engine.next++;
                    active++;
                }
            }
            result = runCycle(engine, &active);
        }
    } catch (...) {
        result = MAIL_OUT_OF_MEMORY;
    }
    for (SmtpSlot &slot : slots) {
        if (slot.state != SMTP_IDLE) finishSlot(&slot, limits);
    }
    return result;
}

} // namespace

extern "C" {

int smtpBatchSend(MailBatch *batch, int sessions, const SmtpLimits *limits)
{
    if (batch == nullptr || sessions < 1 || limits == nullptr) return MAIL_EPARAM;
    SmtpLease *lease = nullptr;
    if (limits->cacheConnections > 0 && batch->count > 0)
        lease = smtpLeaseOpen(batch, std::min(sessions, batch->count), limits->cacheConnections);
    if (lease != nullptr) sessions = std::min(sessions, batch->count);
    int result = sendWith(batch, sessions, limits, lease);
    smtpLeaseClose(lease);
    return result;
}

int mailBatchSend(MailBatch *batch, int sessions)
{
    return mailBatchSendLimited(batch, sessions, nullptr);
}

int mailBatchSendLimited(MailBatch *batch, int sessions, const MailSendLimits *limits)
{
    SmtpLimits engine = smtpLimits(kDialogueMs, kWriteWaitMs);
    if (limits != nullptr) {
        if (limits->replySeconds > 0) engine.dialogueMs = secondsToMs(limits->replySeconds);
        if (limits->finalReplySeconds > 0)
            engine.finalReplyMs = secondsToMs(limits->finalReplySeconds);
        if (limits->retries >= 0) engine.retries = limits->retries;
        if (limits->sessionMessages > 1) engine.sessionMessages = limits->sessionMessages;
        if (limits->connectionCache)
            engine.cacheConnections =
                limits->maximumConnections > 0 ? limits->maximumConnections : kCacheConnections;
        engine.spareUnreachable = limits->spareUnreachable;
        engine.untriedStatus = limits->untriedStatus;
        engine.settled = limits->settled;
        engine.settledContext = limits->settledContext;
    }
    return smtpBatchSend(batch, sessions, &engine);
}

} // extern "C"
