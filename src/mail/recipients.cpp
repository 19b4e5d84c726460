/* recipients.cpp - what became of each recipient of a message the server took for some of
 * them: those refused for good and those kept back for a later try, each with its reason, and
 * the copy of the mail that carries the ones kept back. */
#include "mail/mail.h"
#include "mail/mail_internal.h"

#include <cstdlib>

#include "support/strbuf.h"

namespace
{

int listCount(const StringList *list)
{
    return list != nullptr ? list->count : 0;
}

// The address and its reason go in together or not at all: a reason without its address
// would be reported against the wrong recipient.
int addPair(StringList **addresses, StringList **reasons, const char *address, const char *why)
{
    if (*addresses == nullptr) *addresses = stringListCreate(1);
    if (*reasons == nullptr) *reasons = stringListCreate(1);
    if (*addresses == nullptr || *reasons == nullptr ||
        listCount(*addresses) != listCount(*reasons))
        return -1;
    if (stringListAddCopy(*addresses, address) != STRBUF_OK) return -1;
    if (stringListAddCopy(*reasons, why) == STRBUF_OK) return 0;
    // keep the lists paired: drop the address just added
    free((*addresses)->items[--(*addresses)->count]);
    return -1;
}

} // namespace

extern "C" {

int mailNoteRecipient(MailMessage *message, const char *address, const char *why, int refused)
{
    const MailRelay *relay = message->relay;
    char *reason = mailRedactCredentials(why, relay->userName, relay->password);
    if (reason == nullptr) return -1;
    int rc = refused ? addPair(&message->refused, &message->refusedReasons, address, reason)
                     : addPair(&message->deferred, &message->deferredReasons, address, reason);
    free(reason);
    return rc;
}

void mailForgetDeferred(MailMessage *message)
{
    stringListFree(message->deferred);
    stringListFree(message->deferredReasons);
    message->deferred = message->deferredReasons = nullptr;
}

int mailDeferredCount(const MailMessage *message)
{
    return message != nullptr ? listCount(message->deferred) : 0;
}

int mailGetDeferredRecipient(const MailMessage *message, int index, const char **address,
                             const char **reply)
{
    if (message == nullptr || index < 0 || index >= mailDeferredCount(message)) return MAIL_EPARAM;
    if (address != nullptr) *address = message->deferred->items[index];
    if (reply != nullptr)
        *reply = index < listCount(message->deferredReasons)
                     ? message->deferredReasons->items[index]
                     : nullptr;
    return MAIL_OK;
}

int mailCopyForRecipients(const MailMessage *message, const char *const *addresses, int count,
                          int status, const char *why, MailMessage **copy)
{
    if (message == nullptr || addresses == nullptr || count < 1 || copy == nullptr ||
        message->sendText == nullptr)
        return MAIL_EPARAM;
    for (int i = 0; i < count; i++)
        if (addresses[i] == nullptr || mailHasControlByte(addresses[i])) return MAIL_EPARAM;
    MailMessage *m = static_cast<MailMessage *>(calloc(1, sizeof(MailMessage)));
    if (m == nullptr) return MAIL_OUT_OF_MEMORY;
    m->relay = message->relay;
    m->relay->references++;
    m->recipientCopy = 1;
    m->deliveryStatus = status;
    m->greetOnly = message->greetOnly;
    m->recipients = stringListCreate(count);
    bool ok = m->recipients != nullptr && mailSetSendText(m, message->sendText) == MAIL_OK &&
              (m->from = strDup(message->from)) != nullptr && (m->cc = strDup("")) != nullptr;
    for (int i = 0; ok && i < count; i++)
        ok = stringListAddCopy(m->recipients, addresses[i]) == STRBUF_OK;
    if (ok && why != nullptr) {
        mailSetDeliveryText(m, why);
        ok = m->deliveryText != nullptr;
    }
    if (!ok) {
        mailFree(&m);
        return MAIL_OUT_OF_MEMORY;
    }
    *copy = m;
    return MAIL_OK;
}

} // extern "C"
