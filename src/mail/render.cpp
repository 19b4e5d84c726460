/* render.cpp - a mail message as the text of the SMTP DATA phase: the header lines, the body
 * wrapped at 75 columns, the multipart structure with its fixed boundary, and for a mail about
 * to be sent the date, message id and MIME version headers. */
#include "mail/mail.h"
#include "mail/mail_internal.h"

#include <cstdio>
#include <ctime>

#include "support/strbuf.h"
#include "support/strings.h"

namespace
{

constexpr char kBoundaryLine[] = "\n--" MAIL_BOUNDARY "\r\n";
constexpr char kLastBoundaryLine[] = "\n--" MAIL_BOUNDARY "--\r\n";
constexpr char kMultipartType[] =
    "Content-Type: multipart/mixed; boundary=\"" MAIL_BOUNDARY "\"\r\n";
constexpr int kWrapWidth = 75;

bool isEmpty(const char *text)
{
    return text == nullptr || text[0] == '\0';
}

void appendHeader(char **out, const char *name, const char *value)
{
    strAppend(out, name);
    strAppend(out, value);
    strAppend(out, "\r\n");
}

// RFC 5322 date in UTC, with English names whatever the locale.
void appendDate(char **out, long long when)
{
    static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t seconds = static_cast<time_t>(when);
    struct tm tm {
    };
    if (gmtime_r(&seconds, &tm) == nullptr) return;
    char line[64];
    snprintf(line, sizeof line, "Date: %s, %02d %s %04d %02d:%02d:%02d +0000\r\n", days[tm.tm_wday],
             tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    strAppend(out, line);
}

void appendStamp(char **out, const MailStamp *stamp)
{
    appendDate(out, stamp->when);
    strAppend(out, "Message-ID: <");
    strAppend(out, stamp->id);
    strAppend(out, ">\r\nMIME-Version: 1.0\r\n");
}

void appendBody(char **out, MailMessage *m, bool wrap)
{
    // The wrap measures its windows from where the last one stopped, not from the line feeds
    // it wrote, so a second pass could break an already wrapped body differently.
    if (wrap && m->body != nullptr && !m->bodyWrapped) {
        strWordWrap(m->body, kWrapWidth);
        m->bodyWrapped = 1;
    }
    if (m->body != nullptr) strAppend(out, m->body);
    strAppend(out, "\r\n");
}

void render(MailMessage *m, char **out, const MailStamp *stamp)
{
    if (m->contentType == nullptr && mailSetContentType(m, nullptr) != MAIL_OK) return;
    if (m->subject == nullptr) {
        if (!isEmpty(m->body)) strAppend(out, m->body);
        return;
    }
    if (m->subject[0] != '\0') appendHeader(out, "Subject: ", m->subject);
    if (!isEmpty(m->from)) {
        appendHeader(out, "From: ", m->from);
        appendHeader(out, "Sender: ", m->from);
        appendHeader(out, "Reply-to: ", m->from);
    }
    if (stamp != nullptr) appendStamp(out, stamp);
    if (!isEmpty(m->to))
        appendHeader(out, "To: ", m->to);
    else if (isEmpty(m->cc))
        strAppend(out, "To: <undisclosed-recipients>\r\n");
    if (!isEmpty(m->cc)) appendHeader(out, "Cc: ", m->cc);

    if (m->partCount == 0) {
        if (m->contentType[0] != '\0') appendHeader(out, "Content-Type: ", m->contentType);
        if (!isEmpty(m->transferEncoding))
            appendHeader(out, "Content-Transfer-Encoding: ", m->transferEncoding);
        strAppend(out, "\r\n");
        if (!isEmpty(m->body)) appendBody(out, m, !strEqualNoCase(m->contentType, "text/html"));
        return;
    }

    strAppend(out, kMultipartType);
    strAppend(out, kBoundaryLine);
    appendHeader(out, "Content-Type: ", m->contentType);
    strAppend(out, "\r\n");
    appendBody(out, m, strEqualNoCase(m->contentType, "text/plain"));
    strAppend(out, kBoundaryLine);
    for (int i = 0; i < m->partCount; i++) {
        strAppend(out, "Content-Disposition: attachment; filename=\"");
        strAppend(out, m->parts[i].name);
        strAppend(out, "\"\r\n");
        render(m->parts[i].message, out, nullptr);
        strAppend(out, "\r\n");
        strAppend(out, i + 1 == m->partCount ? kLastBoundaryLine : kBoundaryLine);
    }
}

} // namespace

extern "C" {

void mailRender(MailMessage *message, char **out)
{
    if (message != nullptr && out != nullptr) render(message, out, nullptr);
}

void mailRenderStamped(MailMessage *message, char **out, const MailStamp *stamp)
{
    if (message != nullptr && out != nullptr) render(message, out, stamp);
}

} // extern "C"
