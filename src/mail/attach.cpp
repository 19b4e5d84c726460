/* attach.cpp - attaching a file to a mail: the part message with no address header, its body
 * taken from the file as text, quoted-printable or base64, and the name it is shown under. */
#include "mail/mail.h"
#include "mail/mail_internal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "support/encode.h"
#include "support/files.h"
#include "support/strops.h"

namespace
{

constexpr char kPartAddress[] = "attachment";

// The part name lands between double quotes in a header line.
bool isSafePartName(const char *name)
{
    return !mailHasControlByte(name) && strchr(name, '"') == nullptr;
}

// A regular file with bytes in it that still gave no body ran out of memory on the way.
bool hasContent(const char *path)
{
    struct stat status;
    return stat(path, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0 &&
           access(path, R_OK) == 0;
}

// The part's body as the encoding asks: MAIL_OK with the body, or with none when the file
// cannot be read; MAIL_EFILE with *problem when the encoding's work file failed;
// MAIL_OUT_OF_MEMORY.
int readBody(const char *path, const char *encoding, char **body, char **problem)
{
    if (encoding != nullptr && strEqualNoCase(encoding, "BASE64")) {
        if (base64EncodeFileWhy(path, body, problem)) return MAIL_OK;
        if (*problem != nullptr) return MAIL_EFILE;
        // the input could be opened and no work file failed: only memory is left
        return hasContent(path) ? MAIL_OUT_OF_MEMORY : MAIL_OK;
    }
    char *content = nullptr;
    fileReadAll(path, &content);
    if (content == nullptr) return hasContent(path) ? MAIL_OUT_OF_MEMORY : MAIL_OK;
    if (encoding == nullptr || !strEqualNoCase(encoding, "QUOTED-PRINTABLE")) {
        *body = content;
        return MAIL_OK;
    }
    const bool empty = content[0] == '\0';
    qpEncode(content, body);
    free(content);
    return *body != nullptr || empty ? MAIL_OK : MAIL_OUT_OF_MEMORY;
}

int growParts(MailMessage *message)
{
    if (message->partCount < message->partCapacity) return MAIL_OK;
    int capacity = message->partCapacity == 0 ? 2 : message->partCapacity * 2;
    if (message->partCapacity > (1 << 20)) return MAIL_OUT_OF_MEMORY;
    void *grown = realloc(message->parts, sizeof(MailPart) * static_cast<size_t>(capacity));
    if (grown == nullptr) return MAIL_OUT_OF_MEMORY;
    message->parts = static_cast<MailPart *>(grown);
    message->partCapacity = capacity;
    return MAIL_OK;
}

} // namespace

extern "C" int mailAddAttachment(MailMessage *message, const char *path, const char *name,
                                 const char *type, const char *encoding)
{
    return mailAddAttachmentWhy(message, path, name, type, encoding, nullptr);
}

extern "C" int mailAddAttachmentWhy(MailMessage *message, const char *path, const char *name,
                                    const char *type, const char *encoding, char **problem)
{
    if (problem != nullptr) *problem = nullptr;
    if (message == nullptr || path == nullptr || path[0] == '\0') return MAIL_EPARAM;
    const char *shown = name != nullptr && name[0] != '\0' ? name : path;
    if (!isSafePartName(shown)) return MAIL_EPARAM;
    if (growParts(message) != MAIL_OK) return MAIL_OUT_OF_MEMORY;

    MailMessage *part = nullptr;
    int rc = mailCreate(&part, 1, kPartAddress, kPartAddress, "", kPartAddress, 0, kPartAddress);
    if (rc != MAIL_OK) return rc;
    // A part renders no address header, only "To: <undisclosed-recipients>".
    free(part->to);
    free(part->cc);
    free(part->from);
    part->to = part->cc = part->from = nullptr;

    char *subject = strDup(shown);
    char *partName = strDup(shown);
    if (subject == nullptr || partName == nullptr ||
        (type != nullptr && type[0] != '\0' && mailSetContentType(part, type) != MAIL_OK) ||
        mailSetSubject(part, subject) != MAIL_OK) {
        free(subject);
        free(partName);
        mailFree(&part);
        return MAIL_OUT_OF_MEMORY;
    }
    free(subject);

    bool encoded = encoding != nullptr && encoding[0] != '\0';
    if (encoded && mailSetTransferEncoding(part, encoding) != MAIL_OK) {
        free(partName);
        mailFree(&part);
        return MAIL_OUT_OF_MEMORY;
    }
    char *why = nullptr;
    rc = readBody(path, encoded ? encoding : nullptr, &part->body, &why);
    if (rc != MAIL_OK) {
        // a part without its file's text is never attached
        if (problem != nullptr)
            *problem = why;
        else
            free(why);
        free(partName);
        mailFree(&part);
        return rc;
    }

    message->parts[message->partCount].message = part;
    message->parts[message->partCount].name = partName;
    message->partCount++;
    return MAIL_OK;
}
