/* message.cpp - creating and releasing a mail message, its setters, recipients from comma lists
 * and the result texts of the mail operations. Addresses are checked for control bytes here so
 * that no outside text can add a header line or an SMTP command. */
#include "mail/mail.h"
#include "mail/mail_internal.h"

#include <cstdlib>
#include <cstring>

#include "support/strbuf.h"
#include "support/strops.h"

namespace
{

// Pairs a result code with its fixed message; mailErrorText searches the table below in order and
// returns the text of the first matching code.
struct CodeText {
    int code;
    const char *text;
};

// Any code not listed here, including codes from other parts of the library, gets "Unknown Error."
// from mailErrorText.
constexpr CodeText kCodeTexts[] = {
    {MAIL_OK, "No Error."},
    {MAIL_OUT_OF_MEMORY, "Ran out of memory."},
    {MAIL_EPARAM, "Bad parameter passed."},
    {MAIL_ENOTIMPL, "Not implemented."},
    {MAIL_ECONNECT, "Cannot Connect."},
};

bool isEmpty(const char *text)
{
    return text == nullptr || text[0] == '\0';
}

// Replaces *slot by a copy of text; on no memory the slot keeps its old value.
int replaceText(char **slot, const char *text)
{
    char *copy = strDup(text);
    if (copy == nullptr) return MAIL_OUT_OF_MEMORY;
    // The old value is freed only after the copy exists, so text may even be the slot's own
    // current string.
    free(*slot);
    *slot = copy;
    return MAIL_OK;
}

// Splits a comma list into trimmed fields; -2 when a field holds a control byte.
int splitRecipients(const char *list, int *count, char ***fields)
{
    *count = 0;
    *fields = nullptr;
    // A failed split is reported as out of memory. The loop below trims each field in place and
    // skips null fields; a null field also passes the control byte check, which returns 0 for
    // null.
    if (!csvSplit(list, count, fields)) return MAIL_OUT_OF_MEMORY;
    for (int i = 0; i < *count; i++) {
        if ((*fields)[i] != nullptr) strTrim((*fields)[i]);
        // The check runs on each trimmed field. One bad field rejects the whole list and nothing
        // is added. For example, "a@x, b@y\r\nRCPT TO:<c@z>" splits into two fields; the second
        // holds CR and LF, so the call fails with no recipient added.
        if (mailHasControlByte((*fields)[i])) {
            strArrayFree(count, fields);
            return MAIL_EPARAM;
        }
    }
    return MAIL_OK;
}

int appendRecipients(MailMessage *message, const char *list)
{
    int count = 0;
    char **fields = nullptr;
    int rc = splitRecipients(list, &count, &fields);
    if (rc != MAIL_OK) return rc;
    // The recipient list is created on the first call, sized from that call's field count. Later
    // calls add to the same list.
    if (message->recipients == nullptr) message->recipients = stringListCreate(count);
    if (message->recipients == nullptr) {
        strArrayFree(&count, &fields);
        return MAIL_OUT_OF_MEMORY;
    }
    // Whether or not the add succeeds, the split fields are freed right after it. Any result other
    // than STRBUF_OK is reported as out of memory.
    int added = stringListAdd(message->recipients, count, fields, 1);
    strArrayFree(&count, &fields);
    return added == STRBUF_OK ? MAIL_OK : MAIL_OUT_OF_MEMORY;
}

// Frees every owned text and nulls it. It then drops this message's reference to its relay; the
// relay itself is freed only when that was the last reference.
void freeTexts(MailMessage *m)
{
    char **texts[] = {&m->to,       &m->cc,          &m->from,         &m->subject,
                      &m->body,     &m->contentType, &m->deliveryText, &m->transferEncoding,
                      &m->sendText, &m->htmlBody,    &m->idSeed,       &m->envelopeFrom};
    for (char **text : texts) {
        free(*text);
        *text = nullptr;
    }
    mailRelayRelease(&m->relay);
}

} // namespace

extern "C" {

// Counts bytes 0x00 to 0x1F (tab, CR and LF among them) and DEL. Bytes of 0x80 and above pass, so
// UTF-8 addresses are accepted. A null text returns 0.
int mailHasControlByte(const char *text)
{
    if (text == nullptr) return 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++) {
        if (*p < 0x20 || *p == 0x7F) return 1;
    }
    return 0;
}

// Always returns a new heap copy, which the caller frees. The result is null only if that copy
// cannot be made.
char *mailErrorText(int code)
{
    for (const CodeText &entry : kCodeTexts) {
        if (entry.code == code) return strDup(entry.text);
    }
    return strDup("Unknown Error.");
}

// kind is ignored. from and server must be non-empty and port must be at least 0, so port 0
// passes; to and cc may be null or empty.
int mailCreate(MailMessage **message, int kind, const char *from, const char *to, const char *cc,
               const char *server, int port, const char *greetingHost)
{
    (void)kind;
    if (message == nullptr || isEmpty(from) || isEmpty(server) || port < 0) return MAIL_EPARAM;
    if (mailHasControlByte(from) || mailHasControlByte(to) || mailHasControlByte(cc))
        return MAIL_EPARAM;
    // calloc zeroes every field, so mailFree can release a message that failed partway through
    // being built.
    MailMessage *m = static_cast<MailMessage *>(calloc(1, sizeof(MailMessage)));
    if (m == nullptr) return MAIL_OUT_OF_MEMORY;
    // The chain stops at the first failed allocation. When to is empty it stays null. cc is stored
    // as "" when null, so a created message never has a null cc.
    bool ok = (m->from = strDup(from)) != nullptr &&
              (m->relay = mailRelayCreate(server, port, greetingHost)) != nullptr &&
              (isEmpty(to) || (m->to = strDup(to)) != nullptr) &&
              (m->cc = strDup(cc != nullptr ? cc : "")) != nullptr;
    int rc = ok ? MAIL_OK : MAIL_OUT_OF_MEMORY;
    // The addresses in to and then cc all become envelope recipients. Control bytes were already
    // refused above, so these calls can fail only for lack of memory. With neither list given,
    // recipients stays null.
    if (rc == MAIL_OK && !isEmpty(to)) rc = appendRecipients(m, to);
    if (rc == MAIL_OK && !isEmpty(cc)) rc = appendRecipients(m, cc);
    // On failure the half-built message is freed and *message is left untouched.
    if (rc != MAIL_OK) {
        mailFree(&m);
        return rc;
    }
    *message = m;
    return MAIL_OK;
}

int mailFree(MailMessage **message)
{
    if (message == nullptr || *message == nullptr) return MAIL_EPARAM;
    MailMessage *m = *message;
    // Each part owns a nested message, freed recursively before the parent's own fields.
    for (int i = 0; i < m->partCount; i++) {
        mailFree(&m->parts[i].message);
        free(m->parts[i].name);
    }
    free(m->parts);
    freeTexts(m);
    stringListFree(m->recipients);
    stringListFree(m->refused);
    stringListFree(m->refusedReasons);
    mailForgetDeferred(m);
    stringListFree(m->headers);
    free(m);
    *message = nullptr;
    return MAIL_OK;
}

int mailAddRecipients(MailMessage *message, const char *list)
{
    // Unlike mailCreate, control bytes are checked per trimmed field. Nothing here looks for
    // duplicates of addresses already added.
    if (message == nullptr || isEmpty(list)) return MAIL_EPARAM;
    return appendRecipients(message, list);
}

int mailSetSubject(MailMessage *message, char *text)
{
    if (message == nullptr || text == nullptr) return MAIL_EPARAM;
    // Rewrites the caller's own buffer, turning line breaks into spaces. This happens even if the
    // copy then fails.
    strLineBreaksToSpaces(text);
    return replaceText(&message->subject, text);
}

int mailSetBody(MailMessage *message, const char *text)
{
    if (message == nullptr || text == nullptr) return MAIL_EPARAM;
    int result = replaceText(&message->body, text);
    // Clearing the flag lets rendering wrap the new body exactly once.
    if (result == MAIL_OK) message->bodyWrapped = 0;
    return result;
}

int mailSetContentType(MailMessage *message, const char *type)
{
    if (message == nullptr) return MAIL_EPARAM;
    return replaceText(&message->contentType, type != nullptr ? type : "text/plain");
}

int mailSetTransferEncoding(MailMessage *message, const char *name)
{
    if (message == nullptr) return MAIL_EPARAM;
    return replaceText(&message->transferEncoding, name != nullptr ? name : "7BIT");
}

int mailSetCredentials(MailMessage *message, const char *userName, const char *password)
{
    if (message == nullptr || userName == nullptr || password == nullptr) return MAIL_EPARAM;
    // mailRelayOwn gives this message a private relay record, so other messages that share the old
    // record keep their credentials. Both strings are copied before anything changes; on failure
    // the old credentials stay.
    MailRelay *relay = mailRelayOwn(message);
    char *user = strDup(userName);
    char *secret = strDup(password);
    if (relay == nullptr || user == nullptr || secret == nullptr) {
        free(user);
        free(secret);
        return MAIL_OUT_OF_MEMORY;
    }
    free(relay->userName);
    relay->userName = user;
    if (relay->password != nullptr) {
        // The old password is zeroed before its memory goes back to the heap.
        memset(relay->password, 0, strlen(relay->password));
        free(relay->password);
    }
    relay->password = secret;
    return MAIL_OK;
}

int mailSetSecurity(MailMessage *message, int security, int verifyPeer, const char *caFile)
{
    // Only values from MAIL_SECURITY_STARTTLS through MAIL_SECURITY_NONE, both included, are
    // accepted.
    if (message == nullptr || security < MAIL_SECURITY_STARTTLS || security > MAIL_SECURITY_NONE)
        return MAIL_EPARAM;
    MailRelay *relay = mailRelayOwn(message);
    if (relay == nullptr) return MAIL_OUT_OF_MEMORY;
    char *copy = nullptr;
    // An empty or null caFile clears the stored file. The copy is made before any relay field
    // changes.
    if (!isEmpty(caFile) && (copy = strDup(caFile)) == nullptr) return MAIL_OUT_OF_MEMORY;
    free(relay->caFile);
    relay->caFile = copy;
    relay->security = security;
    relay->verifyPeer = verifyPeer ? 1 : 0;
    return MAIL_OK;
}

int mailFixSendText(MailMessage *message, char **text)
{
    if (message == nullptr) return MAIL_EPARAM;
    // The whole message, with its date and message id, is rendered once and kept in sendText.
    // Later calls reuse that text, so the date and id do not change between calls. A null text
    // only fixes it.
    if (message->sendText == nullptr && mailRenderWhole(message, &message->sendText) != MAIL_OK)
        return MAIL_OUT_OF_MEMORY;
    if (text == nullptr) return MAIL_OK;
    *text = strDup(message->sendText);
    return *text == nullptr ? MAIL_OUT_OF_MEMORY : MAIL_OK;
}

int mailSetIdSeed(MailMessage *message, const char *seed)
{
    if (message == nullptr || seed == nullptr) return MAIL_EPARAM;
    return replaceText(&message->idSeed, seed);
}

int mailSetSendText(MailMessage *message, const char *text)
{
    if (message == nullptr || text == nullptr) return MAIL_EPARAM;
    // Replaces any cached rendering, so mailFixSendText returns this text from now on.
    return replaceText(&message->sendText, text);
}

// Requires a non-null message with a relay. The credentials are masked out of the text; the result
// is null when text is null or masking fails.
void mailSetDeliveryText(MailMessage *message, const char *text)
{
    free(message->deliveryText);
    const MailRelay *relay = message->relay;
    message->deliveryText = mailRedactCredentials(text, relay->userName, relay->password);
}

int mailGetDeliveryStatus(const MailMessage *message, int *status, char **text)
{
    if (message == nullptr || status == nullptr) return MAIL_EPARAM;
    char *copy = nullptr;
    // The copy is made before any output is written, so on failure neither *status nor *text
    // changes. When there is no delivery text, *text becomes null.
    if (text != nullptr && message->deliveryText != nullptr &&
        (copy = strDup(message->deliveryText)) == nullptr)
        return MAIL_OUT_OF_MEMORY;
    *status = message->deliveryStatus;
    if (text != nullptr) *text = copy;
    return MAIL_OK;
}

int mailRefusedCount(const MailMessage *message)
{
    return message != nullptr && message->refused != nullptr ? message->refused->count : 0;
}

int mailGetRefusedRecipient(const MailMessage *message, int index, const char **address,
                            const char **reply)
{
    if (message == nullptr || index < 0 || index >= mailRefusedCount(message)) return MAIL_EPARAM;
    // Both results point into the message's own lists. They are not copies and must not be freed
    // by the caller.
    if (address != nullptr) *address = message->refused->items[index];
    // reply is null when the list of reasons is shorter than index.
    if (reply != nullptr)
        *reply = message->refusedReasons != nullptr && index < message->refusedReasons->count
                     ? message->refusedReasons->items[index]
                     : nullptr;
    return MAIL_OK;
}

} // extern "C"
