/* wire_text.cpp - a message exactly as a server receives it, for writing it somewhere instead
 * of sending it: the sending headers, every line end as CR LF, a line end at the end. */
#include "mail/mail.h"
#include "mail/mail_internal.h"

#include <cstdlib>
#include <string>

extern "C" int mailRenderForSending(MailMessage *message, char **out)
{
    if (message == nullptr || out == nullptr) return MAIL_EPARAM;
    MailStamp stamp;
    mailMakeStamp(message, &stamp);
    char *rendered = nullptr;
    // a rendering that failed is no mail at all, never an empty one
    if (mailRenderStamped(message, &rendered, &stamp) != MAIL_OK || rendered == nullptr) {
        free(rendered);
        return MAIL_OUT_OF_MEMORY;
    }
    int result = MAIL_OUT_OF_MEMORY;
    try {
        std::string text;
        bool lineStart = true;
        for (const char *p = rendered != nullptr ? rendered : ""; *p != '\0'; p++) {
            // a lone CR or LF is a line end too, as the SMTP engine sends it
            lineStart = *p == '\r' || *p == '\n';
            if (!lineStart) {
                text += *p;
                continue;
            }
            if (*p == '\r' && p[1] == '\n') p++;
            text += "\r\n";
        }
        if (!lineStart) text += "\r\n";
        *out = strDupN(text.data(), static_cast<int>(text.size()));
        if (*out != nullptr) result = MAIL_OK;
    } catch (...) {
    }
    free(rendered);
    return result;
}
