/* render.cpp - a mail message as the text of the SMTP DATA phase: the header lines, the body
 * wrapped at 75 columns, the multipart structure with its fixed boundary, and for a mail about
 * to be sent the date, message id and MIME version headers. */
#include "mail/mail.h"
#include "mail/mail_internal.h"

#include <cstdio>
#include <cstdlib>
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

// A rendering starts from "" and a failed append leaves it null; nothing is added after that,
// so the caller sees the failure instead of a mail with a piece missing.
void put(char **out, const char *text)
{
    if (*out != nullptr && strAppend(out, text) != STRBUF_OK) *out = nullptr;
}

void fail(char **out)
{
    free(*out);
    *out = nullptr;
}

void appendHeader(char **out, const char *name, const char *value)
{
    put(out, name);
    put(out, value);
    put(out, "\r\n");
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
    put(out, line);
}

void appendStamp(char **out, const MailStamp *stamp)
{
    appendDate(out, stamp->when);
    put(out, "Message-ID: <");
    put(out, stamp->id);
    put(out, ">\r\nMIME-Version: 1.0\r\n");
}

void appendBody(char **out, MailMessage *m, bool wrap)
{
    // The wrap measures its windows from where the last one stopped, not from the line feeds
    // it wrote, so a second pass could break an already wrapped body differently.
    if (wrap && m->body != nullptr && !m->bodyWrapped) {
        strWordWrap(m->body, kWrapWidth);
        m->bodyWrapped = 1;
    }
    if (m->body != nullptr) put(out, m->body);
    put(out, "\r\n");
}

void render(MailMessage *m, char **out, const MailStamp *stamp)
{
    if (m->contentType == nullptr && mailSetContentType(m, nullptr) != MAIL_OK) return fail(out);
    if (m->subject == nullptr) {
        if (!isEmpty(m->body)) put(out, m->body);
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
        put(out, "To: <undisclosed-recipients>\r\n");
    if (!isEmpty(m->cc)) appendHeader(out, "Cc: ", m->cc);

    if (m->partCount == 0) {
        if (m->contentType[0] != '\0') appendHeader(out, "Content-Type: ", m->contentType);
        if (!isEmpty(m->transferEncoding))
            appendHeader(out, "Content-Transfer-Encoding: ", m->transferEncoding);
        put(out, "\r\n");
        if (!isEmpty(m->body)) appendBody(out, m, !strEqualNoCase(m->contentType, "text/html"));
        return;
    }

    put(out, kMultipartType);
    put(out, kBoundaryLine);
    appendHeader(out, "Content-Type: ", m->contentType);
    put(out, "\r\n");
    appendBody(out, m, strEqualNoCase(m->contentType, "text/plain"));
    put(out, kBoundaryLine);
    for (int i = 0; i < m->partCount; i++) {
        put(out, "Content-Disposition: attachment; filename=\"");
        put(out, m->parts[i].name);
        put(out, "\"\r\n");
        render(m->parts[i].message, out, nullptr);
        put(out, "\r\n");
        put(out, i + 1 == m->partCount ? kLastBoundaryLine : kBoundaryLine);
    }
}

} // namespace

extern "C" {

int mailRenderStamped(MailMessage *message, char **out, const MailStamp *stamp)
{
    if (message == nullptr || out == nullptr) return MAIL_EPARAM;
    char *text = strDup("");
    if (text != nullptr) render(message, &text, stamp);
    int appended = STRBUF_ENOMEM;
    if (text != nullptr) appended = *text != '\0' ? strAppend(out, text) : STRBUF_OK;
    free(text);
    if (appended == STRBUF_OK) return MAIL_OK;
    fail(out);
    return MAIL_ENOMEM;
}

int mailRender(MailMessage *message, char **out)
{
    return mailRenderStamped(message, out, nullptr);
}

} // extern "C"
