/* content.cpp - what a mail carries beyond its written fields: an HTML alternative of its body
 * (header lines of its own are extra_headers.cpp's). */
#include "mail/mail.h"

#include <cstdlib>
#include <cstring>

#include "support/strbuf.h"
#include "support/strops.h"

extern "C" {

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
