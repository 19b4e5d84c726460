/* smtp_reach.cpp - a relay that cannot be reached (refused, silent before its greeting, TLS
 * that fails): the cause words a try keeps, the relay record marked so that the batch's other
 * messages for it are not tried, and those messages settled without a try. */
#include "mail/smtp.h"
#include "mail/smtp_engine.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mail/mail_internal.h"
#include "net/net.h"

namespace
{

void copyCause(char *to, size_t size, const char *cause)
{
    snprintf(to, size, "%s", cause);
}

} // namespace

extern "C" {

void smtpNoteUnreached(SmtpSlot *slot, const char *cause)
{
    copyCause(slot->txn.unreached, sizeof slot->txn.unreached, cause);
}

int smtpGivenUp(const SmtpSlot *slot)
{
    const MailMessage *m = slot->txn.message;
    return slot->txn.unreached[0] != '\0' && m != nullptr && m->relay->unreachable[0] != '\0';
}

void smtpMarkUnreachable(SmtpSlot *slot, const SmtpLimits *limits)
{
    const SmtpTransaction *txn = &slot->txn;
    if (!limits->spareUnreachable || txn->message == nullptr || txn->accepted ||
        txn->unreached[0] == '\0')
        return;
    MailRelay *relay = txn->message->relay;
    if (relay->unreachable[0] == '\0')
        copyCause(relay->unreachable, sizeof relay->unreachable, txn->unreached);
}

int smtpSettleUntried(MailMessage *message, const SmtpLimits *limits)
{
    const MailRelay *relay = message->relay;
    if (relay == nullptr || relay->unreachable[0] == '\0') return 0;
    message->recipientCursor = 0;
    message->deliveryStatus = limits->untriedStatus == MAIL_DELIVERY_FAILED
                                  ? MAIL_DELIVERY_FAILED
                                  : MAIL_DELIVERY_DEFERRED;
    char why[384];
    snprintf(why, sizeof why, "Not tried: %.100s port %d could not be reached (%s).", relay->server,
             relay->port, relay->unreachable);
    mailSetDeliveryText(message, why);
    return 1;
}

// The words a search server's failure uses for the same socket errors.
void smtpSocketCause(int error, char *cause, size_t size)
{
    if (error == ECONNREFUSED) {
        copyCause(cause, size, "connection refused");
    } else if (error == NET_HOST_NOT_FOUND) {
        copyCause(cause, size, "name not resolved");
    } else if (error == NET_ECONNRESET || error == ECONNRESET) {
        copyCause(cause, size, "connection reset");
    } else if (error == NET_ETIMEDOUT || error == ETIMEDOUT) {
        copyCause(cause, size, "connection timed out");
    } else if (error == 0) {
        copyCause(cause, size, "connection failed");
    } else {
        // errno values pass through the socket layer; the others are its own codes
        char *text = error < 10000 ? nullptr : netErrorText(error);
        snprintf(cause, size, "connection failed: %s", text != nullptr ? text : strerror(error));
        free(text);
        size_t length = strlen(cause);
        while (length > 0 && (cause[length - 1] == '.' || cause[length - 1] == ' '))
            cause[--length] = '\0';
    }
}

void mailBatchMarkUnreachable(MailBatch *batch, const char *cause)
{
    if (batch == nullptr || cause == nullptr || *cause == '\0') return;
    for (int i = 0; i < batch->relayCount; i++)
        copyCause(batch->relays[i]->unreachable, sizeof batch->relays[i]->unreachable, cause);
}

const char *mailBatchUnreachable(const MailBatch *batch)
{
    for (int i = 0; batch != nullptr && i < batch->relayCount; i++)
        if (batch->relays[i]->unreachable[0] != '\0') return batch->relays[i]->unreachable;
    return nullptr;
}

} // extern "C"
