/* batch.cpp - the batch that gathers the mails of one document: creation, adding (growing by
 * doubling when nearly full, sharing equal relay records), release, and the per-message
 * delivery status after sending. */
#include "mail/mail.h"
#include "mail/mail_internal.h"

#include <climits>
#include <cstdlib>

namespace
{

// Entries left empty by a comma list ("a,,b") name nobody.
bool hasRecipient(const MailMessage *message)
{
    // True as soon as one entry is non-null; a null list or a list of only null entries names
    // nobody.
    const StringList *list = message->recipients;
    for (int i = 0; list != nullptr && i < list->count; i++) {
        if (list->items[i] != nullptr) return true;
    }
    return false;
}

int grow(MailBatch *batch)
{
    // The guard keeps the doubling within int; the array then grows from capacity to twice it.
    if (batch->capacity > INT_MAX / 2) return MAIL_OUT_OF_MEMORY;
    int capacity = batch->capacity * 2;
    void *grown = realloc(batch->messages, sizeof(MailMessage *) * static_cast<size_t>(capacity));
    if (grown == nullptr) return MAIL_OUT_OF_MEMORY;
    batch->messages = static_cast<MailMessage **>(grown);
    // New slots start null, as the ones calloc gave in mailBatchCreate do.
    for (int i = batch->capacity; i < capacity; i++)
        batch->messages[i] = nullptr;
    batch->capacity = capacity;
    return MAIL_OK;
}

} // namespace

extern "C" {

int mailBatchCreate(MailBatch **batch, int capacity)
{
    if (batch == nullptr || capacity < 1) return MAIL_EPARAM;
    // calloc leaves count at zero.
    MailBatch *b = static_cast<MailBatch *>(calloc(1, sizeof(MailBatch)));
    if (b == nullptr) return MAIL_OUT_OF_MEMORY;
    b->messages =
        static_cast<MailMessage **>(calloc(static_cast<size_t>(capacity), sizeof(MailMessage *)));
    if (b->messages == nullptr) {
        free(b);
        return MAIL_OUT_OF_MEMORY;
    }
    b->capacity = capacity;
    *batch = b;
    return MAIL_OK;
}

int mailBatchAdd(MailBatch *batch, MailMessage *message)
{
    if (batch == nullptr || message == nullptr) return MAIL_EPARAM;
    if (!hasRecipient(message)) return MAIL_ENORECIPIENT;
    // Growth comes before the add, once count + 1 reaches capacity - 1: with capacity 4 and count
    // 2, 3 >= 3 doubles it to 8.
    if (batch->count + 1 >= batch->capacity - 1 && grow(batch) != MAIL_OK)
        return MAIL_OUT_OF_MEMORY;
    // Relay sharing runs before the message is stored, so on its failure count is unchanged and
    // the caller still owns the message.
    if (mailBatchShareRelay(batch, message) != MAIL_OK) return MAIL_OUT_OF_MEMORY;
    batch->messages[batch->count++] = message;
    return MAIL_OK;
}

int mailBatchFree(MailBatch **batch)
{
    if (batch == nullptr || *batch == nullptr) return MAIL_EPARAM;
    MailBatch *b = *batch;
    // The batch owns every added message and frees each one, then the relay records they share.
    for (int i = 0; i < b->count; i++)
        mailFree(&b->messages[i]);
    free(b->messages);
    mailBatchReleaseRelays(b);
    free(b);
    *batch = nullptr;
    return MAIL_OK;
}

int mailBatchGetDeliveryStatus(const MailBatch *batch, int index, int *status, char **text)
{
    // Only indexes below count hold added messages.
    if (batch == nullptr || index < 0 || index >= batch->count) return MAIL_EPARAM;
    return mailGetDeliveryStatus(batch->messages[index], status, text);
}

} // extern "C"
