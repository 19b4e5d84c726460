/* wire_text.cpp - a message exactly as a server receives it, for writing it somewhere instead
 * of sending it: the sending headers, every line end as CR LF, a line end at the end. */
#include "mail/mail.h"
#include "mail/mail_internal.h"

#include <cstdlib>
#include <cstring>

#include "support/strbuf.h"
#include "support/strops.h"

extern "C" int mailRenderForSending(MailMessage *message, char **out)
{
    if (message == nullptr || out == nullptr) return MAIL_EPARAM;
    char *rendered = nullptr;
    // a fixed text (signed, spooled) is what goes out, so it is what is shown
    if (message->sendText != nullptr) {
        if ((rendered = strDup(message->sendText)) == nullptr) return MAIL_OUT_OF_MEMORY;
    } else if (mailRenderWhole(message, &rendered) != MAIL_OK) {
        return MAIL_OUT_OF_MEMORY;
    }
    // a lone CR or LF is a line end too, as the SMTP engine sends it; every line end may grow
    // by one byte
    StringBuilder *text = stringBuilderCreateSized(static_cast<int>(strlen(rendered)) + 2, "");
    for (const char *p = rendered; *p != '\0';) {
        size_t run = strcspn(p, "\r\n");
        stringBuilderAppendBytes(text, p, static_cast<int>(run));
        p += run;
        if (*p != '\0') p += p[0] == '\r' && p[1] == '\n' ? 2 : 1;
        stringBuilderAppendBytes(text, "\r\n", 2);
    }
    free(rendered);
    *out = stringBuilderDetach(text);
    return *out != nullptr ? MAIL_OK : MAIL_OUT_OF_MEMORY;
}
