/* relay.cpp - the relay record a message is sent through (server, port, greeting host,
 * credentials, TLS settings): creation, copying before a shared record is changed, release with
 * the password wiped, and the batch's sharing of equal records. */
#include "mail/mail.h"
#include "mail/mail_internal.h"

#include <cstdlib>
#include <cstring>

#include "support/strops.h"

namespace
{

bool sameText(const char *a, const char *b)
{
    // Two null texts count as equal, but a null text and "" do not.
    return a == b || (a != nullptr && b != nullptr && strcmp(a, b) == 0);
}

// A copy of text that may be null; false only when a text could not be copied.
bool copyText(const char *text, char **out)
{
    *out = text != nullptr ? strDup(text) : nullptr;
    return text == nullptr || *out != nullptr;
}

void wipe(char *text)
{
    if (text == nullptr) return;
    // Writing through a volatile pointer keeps the compiler from dropping these stores to a buffer
    // that is about to be freed.
    volatile char *p = text;
    while (*p != '\0')
        *p++ = '\0';
}

// Makes a deep copy with a reference count of 1. If any text cannot be copied, mailRelayRelease
// frees the partial record and sets r to null, so null is returned.
MailRelay *copyRelay(const MailRelay *from)
{
    MailRelay *r = static_cast<MailRelay *>(calloc(1, sizeof(MailRelay)));
    if (r == nullptr) return nullptr;
    r->references = 1;
    r->port = from->port;
    r->security = from->security;
    r->verifyPeer = from->verifyPeer;
    bool ok = copyText(from->server, &r->server) &&
              copyText(from->greetingHost, &r->greetingHost) &&
              copyText(from->userName, &r->userName) && copyText(from->password, &r->password) &&
              copyText(from->caFile, &r->caFile);
    if (!ok) mailRelayRelease(&r);
    return r;
}

} // namespace

extern "C" {

MailRelay *mailRelayCopy(const MailRelay *from)
{
    return copyRelay(from);
}

// Every new relay starts with STARTTLS and peer checking on. The model only points at the caller's
// strings; copyRelay reads them and copies them, so the caller keeps ownership.
MailRelay *mailRelayCreate(const char *server, int port, const char *greetingHost)
{
    MailRelay model{};
    model.server = const_cast<char *>(server);
    model.port = port;
    model.greetingHost = const_cast<char *>(greetingHost);
    model.security = MAIL_SECURITY_STARTTLS;
    model.verifyPeer = 1;
    return copyRelay(&model);
}

void mailRelayRelease(MailRelay **relay)
{
    if (relay == nullptr || *relay == nullptr) return;
    MailRelay *r = *relay;
    *relay = nullptr;
    if (--r->references > 0) return;
    // Wiped so that a released relay leaves no password in the heap.
    wipe(r->password);
    char *texts[] = {r->server, r->greetingHost, r->userName, r->password, r->caFile};
    for (char *text : texts)
        free(text);
    free(r);
}

// Copy on write. A record with more than one holder is copied, and this message's reference moves
// to the copy. For example, a record shared by a batch and this message (count 2) becomes two
// records, each with count 1. On failure null is returned and the message keeps the shared record.
MailRelay *mailRelayOwn(MailMessage *message)
{
    MailRelay *shared = message->relay;
    if (shared->references == 1) return shared;
    MailRelay *own = copyRelay(shared);
    if (own == nullptr) return nullptr;
    mailRelayRelease(&message->relay);
    message->relay = own;
    return own;
}

int mailRelaySame(const MailRelay *a, const MailRelay *b)
{
    // All fields are compared, the password included, so records that differ only in credentials
    // are never merged.
    return a == b ||
           (sameText(a->server, b->server) && a->port == b->port && a->security == b->security &&
            a->verifyPeer == b->verifyPeer && sameText(a->caFile, b->caFile) &&
            sameText(a->greetingHost, b->greetingHost) && sameText(a->userName, b->userName) &&
            sameText(a->password, b->password));
}

// Keeps one record per distinct relay in the batch. For example, three messages with equal
// settings end up on one record with count 4: the batch's reference and one per message.
int mailBatchShareRelay(MailBatch *batch, MailMessage *message)
{
    for (int i = 0; i < batch->relayCount; i++) {
        MailRelay *known = batch->relays[i];
        if (known == message->relay) return MAIL_OK;
        if (!mailRelaySame(known, message->relay)) continue;
        // The message's own record is released first. It differs from known, because that case
        // returned above, so this release never frees the record taken next.
        mailRelayRelease(&message->relay);
        known->references++;
        message->relay = known;
        return MAIL_OK;
    }
    size_t size = sizeof(MailRelay *) * (static_cast<size_t>(batch->relayCount) + 1);
    void *grown = realloc(batch->relays, size);
    // On failure the batch and the message keep their records unchanged.
    if (grown == nullptr) return MAIL_OUT_OF_MEMORY;
    batch->relays = static_cast<MailRelay **>(grown);
    batch->relays[batch->relayCount++] = message->relay;
    message->relay->references++;
    return MAIL_OK;
}

void mailBatchReleaseRelays(MailBatch *batch)
{
    // Only the batch's references are dropped; records still held by messages stay alive.
    for (int i = 0; i < batch->relayCount; i++)
        mailRelayRelease(&batch->relays[i]);
    free(batch->relays);
    batch->relays = nullptr;
    batch->relayCount = 0;
}

} // extern "C"
