/* smtp_text.cpp - the message as the DATA phase carries it: rendered with its sending headers,
 * every bare line feed sent as CR LF (receivers refuse bare ones), every line that starts with
 * a full stop given one more, and the end-of-data line. */
#include "mail/smtp_engine.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "mail/mail_internal.h"

extern "C" {

char *smtpStuffText(const char *text, int *length)
{
    if (text == nullptr) text = "";
    size_t size = strlen(text);
    size_t extra = 0;
    for (size_t i = 0; i < size; i++) {
        if (text[i] == '.' && (i == 0 || text[i - 1] == '\n')) extra++;
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) extra++;
    }
    // Every line end goes out as CR LF, so the text ends with one whenever it ends with a LF.
    const char *end = size > 0 && text[size - 1] == '\n' ? ".\r\n" : "\r\n.\r\n";
    size_t total = size + extra + strlen(end);
    if (total > static_cast<size_t>(INT_MAX) - 1) return nullptr;
    char *out = static_cast<char *>(malloc(total + 1));
    if (out == nullptr) return nullptr;
    char *p = out;
    for (size_t i = 0; i < size; i++) {
        if (text[i] == '.' && (i == 0 || text[i - 1] == '\n')) *p++ = '.';
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) *p++ = '\r';
        *p++ = text[i];
    }
    memcpy(p, end, strlen(end) + 1);
    *length = static_cast<int>(total);
    return out;
}

char *smtpMessageText(MailMessage *message, int *length)
{
    MailStamp stamp;
    mailMakeStamp(message, &stamp);
    char *rendered = nullptr;
    mailRenderStamped(message, &rendered, &stamp);
    char *text = smtpStuffText(rendered, length);
    free(rendered);
    return text;
}

} // extern "C"
