// libFuzzer target: a mail built from fuzzed fields (addresses, subject, body, content type,
// transfer encoding and an attached file with its name, type and encoding), rendered twice
// and made transparent for the DATA phase. The two renderings must agree, and the data must
// hold its end marker only at its end. Input: a flag byte, then the fields separated by NUL
// bytes; the last field is the attached file's content. Writes the file "attachment" in the
// working directory.
#include "mail/mail.h"
#include "mail/smtp_engine.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

enum Field { FROM, TO, CC, SUBJECT, BODY, TYPE, ENCODING, PART_NAME, PART_TYPE, PART_ENCODING };

// Setters may refuse a fuzzed field; the mail is rendered with whatever was accepted.
void tolerate(int) {}

const char *field(const std::vector<std::string> &fields, size_t i)
{
    return i < fields.size() ? fields[i].c_str() : nullptr;
}

void check(MailMessage *message)
{
    char *first = nullptr, *second = nullptr;
    if (mailRender(message, &first) != MAIL_OK || mailRender(message, &second) != MAIL_OK)
        std::abort();
    if ((first == nullptr) != (second == nullptr) || (first && std::strcmp(first, second) != 0))
        std::abort();
    std::free(first);
    std::free(second);

    int length = 0;
    char *data = smtpMessageText(message, &length);
    if (data) {
        if (length < 3 || static_cast<size_t>(length) != std::strlen(data)) std::abort();
        const char *end = std::strstr(data, "\r\n.\r\n");
        if (std::strncmp(data, ".\r\n", 3) == 0 && length > 3) std::abort();
        if (end && end + 5 != data + length) std::abort();
        std::free(data);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 1 << 16) return 0;
    const int flags = data[0];
    std::vector<std::string> fields;
    std::string current;
    size_t i = 1;
    for (; i < size && fields.size() < PART_ENCODING + 1; i++) {
        if (data[i] == '\0') {
            fields.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    if (fields.size() <= PART_ENCODING) fields.push_back(current);

    MailMessage *message = nullptr;
    if (mailCreate(&message, 1, field(fields, FROM), field(fields, TO), field(fields, CC),
                   "127.0.0.1", 25, "fuzz.example") != MAIL_OK)
        return 0;
    // The subject setter edits the caller's text in place.
    std::string subjectText = field(fields, SUBJECT) ? fields[SUBJECT] : "";
    std::vector<char> subject(subjectText.begin(), subjectText.end());
    subject.push_back('\0');
    if (flags & 1) tolerate(mailSetSubject(message, subject.data()));
    if (field(fields, BODY)) tolerate(mailSetBody(message, field(fields, BODY)));
    if (flags & 2) tolerate(mailSetContentType(message, field(fields, TYPE)));
    if (flags & 4) tolerate(mailSetTransferEncoding(message, field(fields, ENCODING)));
    if (flags & 8) tolerate(mailAddRecipients(message, field(fields, CC) ? field(fields, CC) : ""));
    if (flags & 16) {
        FILE *file = std::fopen("attachment", "wb");
        if (file) {
            if (i < size) std::fwrite(data + i, 1, size - i, file);
            std::fclose(file);
        }
        const char *encodings[] = {"BASE64", "quoted-printable", "7BIT",
                                   field(fields, PART_ENCODING)};
        tolerate(mailAddAttachment(message, "attachment", field(fields, PART_NAME),
                                   field(fields, PART_TYPE), encodings[(flags >> 5) & 3]));
        if (flags & 128)
            tolerate(mailAddAttachment(message, "no-such-file", nullptr, nullptr, "BASE64"));
    }
    check(message);
    mailFree(&message);
    return 0;
}
