/* extra_headers.cpp - what a mail carries beyond the written headers: further top-level
 * header lines (folded as the subject is) and an envelope sender apart from From, so that
 * bounces can come back to an address of their own. */
#include "mail/mail.h"
#include "mail/mail_internal.h"
#include "support/strbuf.h"

#include <stdlib.h>
#include <string.h>

namespace
{

// RFC 5322 field names: printable ASCII but the colon; kept to a sane length.
bool isHeaderName(const char *name)
{
    size_t length = strlen(name);
    if (length == 0 || length > 76) return false;
    for (const char *c = name; *c != '\0'; c++)
        if (*c <= ' ' || *c >= 0x7F || *c == ':') return false;
    return true;
}

} // namespace

extern "C" {

int mailAddHeader(MailMessage *message, const char *name, const char *value)
{
    if (message == nullptr || name == nullptr || value == nullptr || !isHeaderName(name) ||
        mailHasControlByte(value))
        return MAIL_EPARAM;
    char *folded = mailEncodeHeaderValue(value, (int)strlen(name) + 2);
    char *line = folded != nullptr ? formatString("%s: %s", name, folded) : nullptr;
    free(folded);
    if (line == nullptr) return MAIL_OUT_OF_MEMORY;
    if (message->headers == nullptr) message->headers = stringListCreate(2);
    int added =
        message->headers != nullptr && stringListAddCopy(message->headers, line) == STRBUF_OK;
    free(line);
    return added ? MAIL_OK : MAIL_OUT_OF_MEMORY;
}

int mailSetEnvelopeSender(MailMessage *message, const char *address)
{
    if (message == nullptr || address == nullptr || mailHasControlByte(address) ||
        !mailIsMailbox(address))
        return MAIL_EPARAM;
    char *copy = strDup(address);
    if (copy == nullptr) return MAIL_OUT_OF_MEMORY;
    free(message->envelopeFrom);
    message->envelopeFrom = copy;
    return MAIL_OK;
}

const char *mailEnvelopeSender(const MailMessage *message)
{
    if (message == nullptr) return nullptr;
    return message->envelopeFrom != nullptr ? message->envelopeFrom : message->from;
}

} // extern "C"
