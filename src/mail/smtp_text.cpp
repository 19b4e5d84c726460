/* smtp_text.cpp - the message as the DATA phase carries it: rendered with its sending headers,
 * every line end sent as CR LF (receivers refuse or misread a lone CR or LF), every line that
 * starts with a full stop given one more, and the end-of-data line. */
#include "mail/smtp_engine.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "mail/mail_internal.h"

extern "C" {

char *smtpStuffText(const char *text, int *length)
{
    std::string_view in = text != nullptr ? text : "";
    std::string out;
    try {
        out.reserve(in.size() + in.size() / 16 + 8);
        bool lineStart = true;
        for (size_t i = 0; i < in.size(); i++) {
            char c = in[i];
            if (lineStart && c == '.') out += '.';
            lineStart = false;
            if (c == '\r' || c == '\n') {
                // A lone CR or LF is a line end too, and goes out as one.
                if (c == '\r' && i + 1 < in.size() && in[i + 1] == '\n') i++;
                out += "\r\n";
                lineStart = true;
                continue;
            }
            out += c;
        }
        out += lineStart && !out.empty() ? ".\r\n" : "\r\n.\r\n";
    } catch (...) {
        return nullptr;
    }
    if (out.size() > static_cast<size_t>(INT_MAX) - 1) return nullptr;
    char *copy = static_cast<char *>(malloc(out.size() + 1));
    if (copy == nullptr) return nullptr;
    memcpy(copy, out.c_str(), out.size() + 1);
    *length = static_cast<int>(out.size());
    return copy;
}

char *smtpMessageText(MailMessage *message, int *length)
{
    if (message->sendText != nullptr) return smtpStuffText(message->sendText, length);
    MailStamp stamp;
    mailMakeStamp(message, &stamp);
    char *rendered = nullptr;
    if (mailRenderStamped(message, &rendered, &stamp) != MAIL_OK) return nullptr;
    char *text = smtpStuffText(rendered, length);
    free(rendered);
    return text;
}

} // extern "C"
