/* unsubscribe_request.cpp - what a one-click unsubscribe request says, read without the HTTP
 * server: the token from the path or query, and whether the form body is the one RFC 8058
 * prescribes. Nothing here allocates more than the request's own size. */
#include "alerthost.h"

#include <cstring>

namespace
{

constexpr const char *kOneClickName = "List-Unsubscribe";
constexpr const char *kOneClickValue = "One-Click";
constexpr size_t kTokenMaximum = 600;

bool tokenCharacters(const std::string &text)
{
    if (text.empty() || text.size() > kTokenMaximum) return false;
    for (char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7') || c == '-')) return false;
    return true;
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* A form field decoded ('+' a blank, %XX its byte); false for a broken escape. */
bool decoded(const char *text, size_t length, std::string *out)
{
    for (size_t i = 0; i < length; i++) {
        if (text[i] == '+') {
            *out += ' ';
        } else if (text[i] != '%') {
            *out += text[i];
        } else if (i + 2 < length && hexDigit(text[i + 1]) >= 0 && hexDigit(text[i + 2]) >= 0) {
            *out += (char)(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2]));
            i += 2;
        } else {
            return false;
        }
    }
    return true;
}

} // namespace

int hostOneClickBody(const char *body, size_t length)
{
    if (body == nullptr) return -1;
    // a client may end the body with a line end
    while (length > 0 && (body[length - 1] == '\n' || body[length - 1] == '\r'))
        length--;
    for (size_t i = 0; i < length; i++)
        if ((unsigned char)body[i] < 0x20 || body[i] == 0x7F) return -1;
    int found = 0;
    for (size_t start = 0; start <= length;) {
        const char *amp = static_cast<const char *>(memchr(body + start, '&', length - start));
        size_t end = amp != nullptr ? (size_t)(amp - body) : length;
        const char *equals = static_cast<const char *>(memchr(body + start, '=', end - start));
        std::string name, value;
        if (equals == nullptr && end > start) return -1;
        if (equals != nullptr && (!decoded(body + start, (size_t)(equals - body) - start, &name) ||
                                  !decoded(equals + 1, end - (size_t)(equals + 1 - body), &value)))
            return -1;
        if (name == kOneClickName && value == kOneClickValue) found = 1;
        start = end + 1;
    }
    return found;
}

std::string hostUnsubscribeToken(const char *path, const char *query)
{
    std::string token;
    for (const char *at = query; at != nullptr && *at != '\0';) {
        const char *amp = strchr(at, '&');
        std::string pair(at, amp != nullptr ? (size_t)(amp - at) : strlen(at));
        if (pair.compare(0, 6, "token=") == 0) token = pair.substr(6);
        at = amp != nullptr ? amp + 1 : nullptr;
    }
    if (token.empty() && path != nullptr) {
        std::string whole(path);
        while (!whole.empty() && whole.back() == '/')
            whole.pop_back();
        token = whole.substr(whole.rfind('/') + 1);
    }
    return tokenCharacters(token) ? token : "";
}
