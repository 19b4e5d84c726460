/* headers_c.c - the mail headers compile as C, so the API stays usable from C and through
 * dlopen. Nothing here runs. */
#include "support/encode.h"
#include "mail/mail.h"
#include "mail/smtp.h"

int mailHeadersCompileAsC(void);

int mailHeadersCompileAsC(void)
{
    MailBatch *batch = 0;
    MailMessage *message = 0;
    MailPart part = {0, 0};
    (void)part;
    if (mailBatchCreate(&batch, 1) != MAIL_OK) return MAIL_OUT_OF_MEMORY;
    if (mailCreate(&message, 1, "a@x.org", "b@x.org", 0, "smtp", 25, 0) == MAIL_OK &&
        mailBatchAdd(batch, message) != MAIL_OK)
        mailFree(&message);
    return mailBatchFree(&batch);
}
