/* smtp_replies.cpp - the replies a transaction waits for, as a queue in the order the commands
 * went out: one for each plain command, MAIL FROM, every RCPT TO and DATA for a pipelined
 * group. What each reply answers comes from here, never from counters beside it. */
#include "mail/smtp_engine.h"

#include <climits>
#include <cstdlib>

extern "C" {

int smtpExpect(SmtpTransaction *txn, int state, int recipient)
{
    if (txn->dueHead > 0 && txn->dueCount == 0) txn->dueHead = 0;
    if (txn->dueHead + txn->dueCount == txn->dueCapacity) {
        if (txn->dueCapacity > INT_MAX / 2 / static_cast<int>(sizeof(SmtpReplyDue))) return -1;
        int capacity = txn->dueCapacity > 0 ? txn->dueCapacity * 2 : 8;
        void *grown = realloc(txn->due, sizeof(SmtpReplyDue) * static_cast<size_t>(capacity));
        if (grown == nullptr) return -1;
        txn->due = static_cast<SmtpReplyDue *>(grown);
        txn->dueCapacity = capacity;
    }
    txn->due[txn->dueHead + txn->dueCount] = SmtpReplyDue{state, recipient, 0};
    txn->dueCount++;
    return 0;
}

const SmtpReplyDue *smtpNextDue(const SmtpTransaction *txn)
{
    return txn->dueCount > 0 ? &txn->due[txn->dueHead] : nullptr;
}

int smtpTakeDue(SmtpTransaction *txn, SmtpReplyDue *due)
{
    if (txn->dueCount == 0) return 0;
    *due = txn->due[txn->dueHead];
    txn->dueHead++;
    txn->dueCount--;
    return 1;
}

void smtpDrainDue(SmtpTransaction *txn)
{
    for (int i = 0; i < txn->dueCount; i++)
        txn->due[txn->dueHead + i].drained = 1;
}

void smtpClearDue(SmtpTransaction *txn)
{
    txn->dueHead = 0;
    txn->dueCount = 0;
}

void smtpFreeDue(SmtpTransaction *txn)
{
    free(txn->due);
    txn->due = nullptr;
    txn->dueHead = txn->dueCount = txn->dueCapacity = 0;
}

} // extern "C"
