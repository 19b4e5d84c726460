/* address.cpp - whether a text is one plain mailbox as an SMTP path holds it (RFC 5321
 * Mailbox: dot-atom local part, a domain or an address literal), so that an address from
 * outside can never add a recipient, a header or an ESMTP parameter. */
#include "mail/mail.h"

#include <cstring>
#include <strings.h>
#include <string_view>

namespace
{

constexpr size_t kLocalMax = 64;    // RFC 5321 4.5.3.1.1
constexpr size_t kMailboxMax = 254; // a path of 256 octets, angle brackets included

// atext of RFC 5322, with the UTF-8 bytes RFC 6531 allows.
bool isAtomByte(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c >= 0x80 || (c != 0 && strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr);
}

bool isLabelByte(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c >= 0x80;
}

// Atoms joined by single dots; none empty.
bool isDotString(std::string_view text, bool (*allowed)(unsigned char))
{
    if (text.empty() || text.front() == '.' || text.back() == '.') return false;
    for (size_t i = 0; i < text.size(); i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '.') {
            if (text[i - 1] == '.') return false;
        } else if (!allowed(c)) {
            return false;
        }
    }
    return true;
}

bool isDomain(std::string_view text)
{
    if (!isDotString(text, isLabelByte)) return false;
    for (size_t start = 0; start <= text.size();) {
        size_t dot = text.find('.', start);
        std::string_view label =
            text.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (label.front() == '-' || label.back() == '-' || label.size() > 63) return false;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return true;
}

// "[192.0.2.1]" or "[IPv6:...]": digits, hex digits, dots and colons only.
bool isAddressLiteral(std::string_view text)
{
    if (text.size() < 3 || text.front() != '[' || text.back() != ']') return false;
    std::string_view inside = text.substr(1, text.size() - 2);
    if (inside.size() > 5 && strncasecmp(inside.data(), "IPv6:", 5) == 0) inside.remove_prefix(5);
    for (char c : inside)
        if (c == '\0' || strchr("0123456789abcdefABCDEF.:", c) == nullptr) return false;
    return true;
}

} // namespace

extern "C" int mailIsMailbox(const char *text)
{
    if (text == nullptr) return 0;
    std::string_view address(text);
    size_t at = address.rfind('@');
    if (address.size() > kMailboxMax || at == std::string_view::npos || at == 0 || at > kLocalMax)
        return 0;
    std::string_view domain = address.substr(at + 1);
    return isDotString(address.substr(0, at), isAtomByte) &&
           (isDomain(domain) || isAddressLiteral(domain));
}
