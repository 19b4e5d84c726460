/* render.cpp - a mail message as the text of the SMTP DATA phase: the header lines (encoded
 * words for text outside ASCII), the body wrapped at 75 columns and, when it holds 8-bit text,
 * quoted-printable with its charset named; the multipart structure with a boundary that occurs
 * in none of its parts; for a mail about to be sent the date, message id and MIME version. */
#include "mail/mail.h"
#include "mail/mail_internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "support/encode.h"
#include "support/strbuf.h"
#include "support/strops.h"

namespace
{

// Receivers cannot read an angle address without a domain; the empty group is the form
// RFC 5322 gives a mail whose recipients are all in the envelope.
constexpr char kUndisclosed[] = "To: undisclosed-recipients:;\r\n";
constexpr int kSubjectNameLength = 9; // "Subject: "
constexpr int kWrapWidth = 75;

bool isEmpty(const char *text)
{
    return text == nullptr || text[0] == '\0';
}

// A rendering grows one builder; a piece that could not be made fails it, nothing is added
// after that, and the caller sees the failure instead of a mail with a piece missing.
void fail(StringBuilder *out)
{
    stringBuilderSetFailed(out, STRBUF_OUT_OF_MEMORY);
}

void appendHeader(StringBuilder *out, const char *name, const char *value)
{
    stringBuilderAppend(out, name);
    stringBuilderAppend(out, value);
    stringBuilderAppend(out, "\r\n");
}

// RFC 5322 date in UTC, with English names whatever the locale.
void appendDate(StringBuilder *out, long long when)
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
    stringBuilderAppend(out, line);
}

void appendStamp(StringBuilder *out, const MailStamp *stamp)
{
    appendDate(out, stamp->when);
    stringBuilderAppend(out, "Message-ID: <");
    stringBuilderAppend(out, stamp->id);
    stringBuilderAppend(out, ">\r\nMIME-Version: 1.0\r\n");
}

bool hasHighByte(const char *text)
{
    for (; text != nullptr && *text != '\0'; text++)
        if (static_cast<unsigned char>(*text) > 127) return true;
    return false;
}

bool namesCharset(const char *type)
{
    return strFindNoCase(type, "charset=") != nullptr;
}

void wrapOnce(MailMessage *m, bool wrap)
{
    // The wrap measures its windows from where the last one stopped, not from the line feeds
    // it wrote, so a second pass could break an already wrapped body differently.
    if (wrap && m->body != nullptr && !m->bodyWrapped) {
        strWordWrap(m->body, kWrapWidth);
        m->bodyWrapped = 1;
    }
}

void appendSubject(StringBuilder *out, const char *subject)
{
    char *value = mailEncodeHeaderValue(subject, kSubjectNameLength);
    if (value == nullptr) return fail(out);
    appendHeader(out, "Subject: ", value);
    free(value);
}

/* The content headers, the blank line and the body of a text that is not multipart: as
 * written for 7-bit text; 8-bit text goes out quoted-printable, and a text type that names no
 * charset is said to be UTF-8. typeAlways: a multipart's main text, which always names its
 * type and never its transfer encoding; otherwise an empty type is left out. */
void appendText(StringBuilder *out, MailMessage *m, bool wrap, bool typeAlways)
{
    wrapOnce(m, wrap);
    bool eightBit = hasHighByte(m->body);
    if (typeAlways || m->contentType[0] != '\0') {
        stringBuilderAppend(out, "Content-Type: ");
        stringBuilderAppend(out, m->contentType);
        if (eightBit && !namesCharset(m->contentType) &&
            strFindNoCase(m->contentType, "text/") == m->contentType)
            stringBuilderAppend(out, "; charset=utf-8");
        stringBuilderAppend(out, "\r\n");
    }
    if (eightBit)
        stringBuilderAppend(out, "Content-Transfer-Encoding: quoted-printable\r\n");
    else if (!typeAlways && !isEmpty(m->transferEncoding))
        appendHeader(out, "Content-Transfer-Encoding: ", m->transferEncoding);
    stringBuilderAppend(out, "\r\n");
    if (isEmpty(m->body)) {
        if (typeAlways) stringBuilderAppend(out, "\r\n");
        return;
    }
    if (!eightBit) {
        stringBuilderAppend(out, m->body);
        stringBuilderAppend(out, "\r\n");
        return;
    }
    char *encoded = nullptr;
    qpEncode(m->body, &encoded); // its last line ends with a line feed already
    if (encoded == nullptr) return fail(out);
    stringBuilderAppend(out, encoded);
    free(encoded);
}

void render(MailMessage *m, StringBuilder *out, const MailStamp *stamp);

// A hash of the parts' texts, so that the boundary a message gets does not change between
// renderings.
unsigned long textHash(StringBuilder *const *texts, int count)
{
    unsigned long hash = 2166136261UL;
    for (int i = 0; i < count; i++)
        for (int at = 0; at < texts[i]->length; at++)
            hash = ((hash ^ static_cast<unsigned char>(texts[i]->data[at])) * 16777619UL) &
                   0xFFFFFFFFUL;
    return hash;
}

bool occursIn(const char *boundary, StringBuilder *const *texts, int count)
{
    for (int i = 0; i < count; i++)
        if (strstr(texts[i]->data, boundary) != nullptr) return true;
    return false;
}

/* The written boundary, unless a part holds it: then the written word with a suffix from the
 * parts' hash, moved on until no part holds it. */
void chooseBoundary(StringBuilder *const *texts, int count, char *boundary, size_t size)
{
    snprintf(boundary, size, "%s", MAIL_BOUNDARY);
    unsigned long hash = textHash(texts, count);
    for (unsigned long step = 0; occursIn(boundary, texts, count); step++)
        snprintf(boundary, size, "%s_%08lX", MAIL_BOUNDARY, (hash + step) & 0xFFFFFFFFUL);
}

void appendBoundaryLine(StringBuilder *out, const char *boundary, bool last)
{
    stringBuilderAppend(out, "\n--");
    stringBuilderAppend(out, boundary);
    stringBuilderAppend(out, last ? "--\r\n" : "\r\n");
}

void freeTexts(StringBuilder **texts, int count)
{
    for (int i = 0; i < count; i++)
        stringBuilderFree(texts[i]);
    free(texts);
}

// A part's text: its disposition line with the file name, the part rendered, a line end.
void renderPart(StringBuilder *text, const MailPart *part)
{
    char *parameter = mailFileNameParameter(part->name);
    stringBuilderAppend(text, "Content-Disposition: attachment;");
    // a named part whose name could not be written would reach the reader nameless
    if (parameter != nullptr)
        stringBuilderAppend(text, parameter);
    else if (part->name != nullptr)
        fail(text);
    free(parameter);
    stringBuilderAppend(text, "\r\n");
    if (!stringBuilderFailed(text)) render(part->message, text, nullptr);
    stringBuilderAppend(text, "\r\n");
}

/* The main text and every part are rendered first, so that the boundary can be chosen to
 * occur in none of them; a text that could not be rendered whole fails the whole mail. */
void appendMultipart(StringBuilder *out, MailMessage *m)
{
    int count = m->partCount + 1;
    auto **texts =
        static_cast<StringBuilder **>(calloc(static_cast<size_t>(count), sizeof(StringBuilder *)));
    if (texts == nullptr) return fail(out);
    bool whole = true;
    for (int i = 0; i < count && whole; i++)
        whole = (texts[i] = stringBuilderCreate("")) != nullptr;
    if (whole) appendText(texts[0], m, strEqualNoCase(m->contentType, "text/plain"), true);
    for (int i = 0; i < m->partCount && whole; i++)
        renderPart(texts[i + 1], &m->parts[i]);
    for (int i = 0; i < count && whole; i++)
        whole = !stringBuilderFailed(texts[i]);
    if (!whole) {
        freeTexts(texts, count);
        return fail(out);
    }
    char boundary[sizeof MAIL_BOUNDARY + 16];
    chooseBoundary(texts, count, boundary, sizeof boundary);
    stringBuilderAppend(out, "Content-Type: multipart/mixed; boundary=\"");
    stringBuilderAppend(out, boundary);
    stringBuilderAppend(out, "\"\r\n");
    for (int i = 0; i < count; i++) {
        appendBoundaryLine(out, boundary, false);
        stringBuilderAppendBytes(out, texts[i]->data, texts[i]->length);
    }
    appendBoundaryLine(out, boundary, true);
    freeTexts(texts, count);
}

void render(MailMessage *m, StringBuilder *out, const MailStamp *stamp)
{
    if (m->contentType == nullptr && mailSetContentType(m, nullptr) != MAIL_OK) return fail(out);
    if (m->subject == nullptr) {
        if (!isEmpty(m->body)) stringBuilderAppend(out, m->body);
        return;
    }
    if (m->subject[0] != '\0') appendSubject(out, m->subject);
    if (!isEmpty(m->from)) {
        appendHeader(out, "From: ", m->from);
        appendHeader(out, "Sender: ", m->from);
        appendHeader(out, "Reply-to: ", m->from);
    }
    if (stamp != nullptr) appendStamp(out, stamp);
    if (!isEmpty(m->to))
        appendHeader(out, "To: ", m->to);
    else if (isEmpty(m->cc))
        stringBuilderAppend(out, kUndisclosed);
    if (!isEmpty(m->cc)) appendHeader(out, "Cc: ", m->cc);
    for (int i = 0; m->headers != nullptr && i < m->headers->count; i++)
        appendHeader(out, "", m->headers->items[i]);

    if (m->partCount == 0)
        appendText(out, m, !strEqualNoCase(m->contentType, "text/html"), false);
    else
        appendMultipart(out, m);
}

} // namespace

extern "C" {

int mailRenderStamped(MailMessage *message, char **out, const MailStamp *stamp)
{
    if (message == nullptr || out == nullptr) return MAIL_EPARAM;
    StringBuilder *text = stringBuilderCreate("");
    if (text != nullptr) render(message, text, stamp);
    int length = text != nullptr ? text->length : 0;
    char *rendered = stringBuilderDetach(text);
    int appended = STRBUF_OUT_OF_MEMORY;
    if (rendered != nullptr && length == 0) {
        appended = STRBUF_OK;
    } else if (rendered != nullptr && *out == nullptr) {
        // the rendering is the whole text: handed over, not copied
        *out = rendered;
        rendered = nullptr;
        appended = STRBUF_OK;
    } else if (rendered != nullptr) {
        appended = strAppend(out, rendered);
    }
    free(rendered);
    if (appended == STRBUF_OK) return MAIL_OK;
    free(*out);
    *out = nullptr;
    return MAIL_OUT_OF_MEMORY;
}

int mailRenderWhole(MailMessage *message, char **out)
{
    MailStamp stamp;
    mailMakeStamp(message, &stamp);
    *out = nullptr;
    if (mailRenderStamped(message, out, &stamp) == MAIL_OK && *out != nullptr) return MAIL_OK;
    free(*out);
    *out = nullptr;
    return MAIL_OUT_OF_MEMORY;
}

int mailRender(MailMessage *message, char **out)
{
    return mailRenderStamped(message, out, nullptr);
}

} // extern "C"
