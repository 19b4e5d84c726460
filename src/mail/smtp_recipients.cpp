/* smtp_recipients.cpp - where each recipient of the message in flight stands: named, taken,
 * delivered, kept back by a 4xx, left for the next transaction after "too many recipients",
 * refused; and, when the message is over, what that leaves recorded on it. */
#include "mail/smtp_engine.h"

#include <cstdlib>

#include "mail/mail_internal.h"

namespace
{

int recipientCount(const SmtpTransaction *txn)
{
    const StringList *list = txn->message != nullptr ? txn->message->recipients : nullptr;
    return list != nullptr ? list->count : 0;
}

} // namespace

extern "C" {

int smtpRecipientState(const SmtpTransaction *txn, int recipient)
{
    if (txn->recipientStates == nullptr || recipient < 0 || recipient >= recipientCount(txn))
        return SMTP_RCPT_OPEN;
    return txn->recipientStates[recipient];
}

int smtpMarkRecipient(SmtpTransaction *txn, int recipient, int state)
{
    int count = recipientCount(txn);
    if (recipient < 0 || recipient >= count) return 0;
    if (txn->recipientStates == nullptr)
        txn->recipientStates = static_cast<unsigned char *>(calloc((size_t)count, 1));
    if (txn->recipientStates == nullptr) return -1;
    txn->recipientStates[recipient] = static_cast<unsigned char>(state);
    return 0;
}

int smtpRecipientsStep(SmtpTransaction *txn, int from, int to)
{
    int moved = 0;
    for (int i = 0; txn->recipientStates != nullptr && i < recipientCount(txn); i++) {
        if (txn->recipientStates[i] != from) continue;
        txn->recipientStates[i] = static_cast<unsigned char>(to);
        moved++;
    }
    return moved;
}

int smtpRecipientsIn(const SmtpTransaction *txn, int state)
{
    int count = 0;
    for (int i = 0; i < recipientCount(txn); i++)
        count += smtpRecipientState(txn, i) == state;
    return count;
}

void smtpResetRecipients(SmtpTransaction *txn)
{
    // refusals stay: a new connection does not name them again
    for (int i = 0; txn->recipientStates != nullptr && i < recipientCount(txn); i++)
        if (txn->recipientStates[i] != SMTP_RCPT_REFUSED) txn->recipientStates[i] = SMTP_RCPT_OPEN;
    txn->takenRecipients = 0;
    txn->deferredHere = 0;
    if (txn->message != nullptr) mailForgetDeferred(txn->message);
}

int smtpSettleRecipients(SmtpTransaction *txn)
{
    MailMessage *m = txn->message;
    // A message nobody got is settled as a whole: its own state speaks for every recipient.
    if (!txn->accepted) {
        mailForgetDeferred(m);
        return 0;
    }
    const char *why = m->deliveryText != nullptr ? m->deliveryText : "The message was not sent.";
    int rc = 0;
    for (int i = 0; i < recipientCount(txn); i++) {
        int state = smtpRecipientState(txn, i);
        const char *address = m->recipients->items[i];
        if (address == nullptr || state == SMTP_RCPT_DELIVERED || state == SMTP_RCPT_DEFERRED ||
            state == SMTP_RCPT_REFUSED)
            continue;
        // taken by a transaction whose data was refused for good, else still to be tried
        bool refused = state == SMTP_RCPT_TAKEN && txn->failClass == '5';
        if (mailNoteRecipient(m, address, why, refused) != 0) rc = -1;
    }
    return rc;
}

void smtpFreeRecipients(SmtpTransaction *txn)
{
    free(txn->recipientStates);
    txn->recipientStates = nullptr;
}

} // extern "C"
