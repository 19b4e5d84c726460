/* content.cpp - what a mail carries beyond its written fields: header lines of its own (for
 * automatic and list mail) and an HTML alternative of its body. Names and values are checked
 * here so that no outside text can add a header line of its own. */
#include "mail/mail.h"

#include <cstdlib>
#include <cstring>

#include "support/strbuf.h"
#include "support/strops.h"

namespace
{

// A header field name: printable ASCII without the colon (RFC 5322, 3.6.8).
bool isFieldName(const char *name)
{
    if (name == nullptr || name[0] == '\0') return false;
    for (const char *p = name; *p != '\0'; p++)
        if (*p <= ' ' || *p > '~' || *p == ':') return false;
    return true;
}

} // namespace

extern "C" {

int mailAddHeader(MailMessage *message, const char *name, const char *value)
{
    if (message == nullptr || value == nullptr || !isFieldName(name) || mailHasControlByte(value))
        return MAIL_EPARAM;
    char *line = formatString("%s: %s", name, value);
    if (line == nullptr) return MAIL_OUT_OF_MEMORY;
    if (message->headers == nullptr) message->headers = stringListCreate(2);
    int added =
        message->headers != nullptr && stringListAdd(message->headers, 1, &line, 0) == STRBUF_OK;
    if (!added) free(line);
    return added ? MAIL_OK : MAIL_OUT_OF_MEMORY;
}

int mailSetHtmlBody(MailMessage *message, const char *html)
{
    if (message == nullptr) return MAIL_EPARAM;
    char *copy = nullptr;
    if (html != nullptr && (copy = strDup(html)) == nullptr) return MAIL_OUT_OF_MEMORY;
    free(message->htmlBody);
    message->htmlBody = copy;
    return MAIL_OK;
}

} // extern "C"
