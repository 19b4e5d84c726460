/* smtp_auth.cpp - what the authenticated dialogue adds: the capabilities an EHLO reply
 * announces and the AUTH PLAIN and AUTH LOGIN commands, which carry the credentials and are
 * wiped from memory once sent. */
#include "mail/smtp_engine.h"
#include "support/strops.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "support/encode.h"

namespace
{

// Compares lengths first, so strEqualNoCaseN reads only bytes both views hold; neither needs a
// terminating NUL.
bool equalsNoCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && strEqualNoCaseN(a.data(), b.data(), a.size());
}

// Mechanisms after "AUTH" (or the old "AUTH=" form), separated by blanks.
int authMechanisms(std::string_view list)
{
    int caps = 0;
    // Each blank-separated word is checked on its own and unknown ones are ignored: "LOGIN
    // CRAM-MD5 PLAIN" yields both bits, and a doubled blank only gives an empty word.
    while (!list.empty()) {
        size_t blank = list.find(' ');
        std::string_view word = list.substr(0, blank);
        if (equalsNoCase(word, "PLAIN"))
            caps |= SMTP_CAP_AUTH_PLAIN;
        else if (equalsNoCase(word, "LOGIN"))
            caps |= SMTP_CAP_AUTH_LOGIN;
        if (blank == std::string_view::npos) break;
        list.remove_prefix(blank + 1);
    }
    return caps;
}

// Takes ownership of encoded, which it wipes and frees even when malloc fails. The size is the
// prefix, the text, CRLF and the terminator: "AUTH PLAIN " (11) plus 8 encoded characters needs 22
// bytes.
char *withLineEnd(char *encoded, const char *prefix)
{
    if (encoded == nullptr) return nullptr;
    size_t size = strlen(prefix) + strlen(encoded) + 3;
    char *command = static_cast<char *>(malloc(size));
    if (command != nullptr) {
        strcpy(command, prefix);
        strcat(command, encoded);
        strcat(command, "\r\n");
    }
    smtpWipe(encoded);
    free(encoded);
    return command;
}

} // namespace

extern "C" {

void smtpWipe(char *text)
{
    if (text == nullptr) return;
    // Writing through volatile keeps the zeroing stores from being dropped as dead before the
    // buffer is freed; only bytes up to the first NUL are cleared.
    volatile char *p = text;
    while (*p != '\0')
        *p++ = '\0';
}

int smtpParseCapabilities(const char *reply, int length)
{
    int caps = 0;
    std::string_view rest(reply, static_cast<size_t>(length));
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        // Removing a trailing CR accepts lines ended by either CRLF or LF alone.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() < 4 || line[0] != '2') continue;
        // Skips the three-digit code and its separator, so "250-PIPELINING" and "250 PIPELINING"
        // both give "PIPELINING".
        std::string_view keyword = line.substr(4);
        if (equalsNoCase(keyword, "STARTTLS"))
            caps |= SMTP_CAP_STARTTLS;
        else if (equalsNoCase(keyword, "PIPELINING"))
            caps |= SMTP_CAP_PIPELINING;
        else if (keyword.size() > 5 && equalsNoCase(keyword.substr(0, 4), "AUTH") &&
                 (keyword[4] == ' ' || keyword[4] == '='))
            caps |= authMechanisms(keyword.substr(5));
    }
    return caps;
}

char *smtpAuthCommand(const SmtpSlot *slot)
{
    const MailRelay *m = slot->conn.relay;
    switch (slot->state) {
    case SMTP_SEND_AUTH: {
        if (slot->conn.useLogin) {
            // LOGIN sends the bare command; the name and password go later as separate base64
            // lines in the AUTH_USER and AUTH_PASSWORD states.
            char *command = static_cast<char *>(malloc(sizeof "AUTH LOGIN\r\n"));
            if (command != nullptr) strcpy(command, "AUTH LOGIN\r\n");
            return command;
        }
        // RFC 4616: no authorization identity, the user name, the password.
        size_t user = strlen(m->userName);
        size_t secret = strlen(m->password);
        // The two extra bytes are the NUL separators, already zero from calloc: "ab" and "xy" give
        // 6 bytes, \0ab\0xy.
        size_t size = user + secret + 2;
        char *plain = static_cast<char *>(calloc(size + 1, 1));
        if (plain == nullptr) return nullptr;
        memcpy(plain + 1, m->userName, user);
        memcpy(plain + 2 + user, m->password, secret);
        char *encoded = base64Encode(plain, static_cast<int>(size));
        // The buffer holds the password in clear, so it is zeroed before it is freed.
        memset(plain, 0, size);
        free(plain);
        return withLineEnd(encoded, "AUTH PLAIN ");
    }
    case SMTP_SEND_AUTH_USER:
        return withLineEnd(base64Encode(m->userName, static_cast<int>(strlen(m->userName))), "");
    case SMTP_SEND_AUTH_PASSWORD:
        return withLineEnd(base64Encode(m->password, static_cast<int>(strlen(m->password))), "");
    default:
        return nullptr;
    }
}

} // extern "C"
