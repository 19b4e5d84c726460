/* fetch_url.cpp - splitting a reference URL into host, port and path for the page fetch. */
#include "http/fetch.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "http/http_internal.h"
#include "support/strops.h"

namespace
{

// Leading decimal digits as a number (0 when none), saturating instead of overflowing.
int leadingNumber(std::string_view text)
{
    // Accumulating in long long and stopping once past INT_MAX keeps the multiply from
    // overflowing: "99999999999" yields INT_MAX.
    long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            break;
        }
        value = value * 10 + (c - '0');
        if (value > INT_MAX) {
            return INT_MAX;
        }
    }
    return static_cast<int>(value);
}

int portOf(std::string_view url)
{
    // A URL beginning "https" in any case defaults to 443, any other to 80; a colon in the
    // authority overrides the default.
    int port = httpStartsNoCase(url, "https") ? 443 : 80;
    size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) {
        return port;
    }
    std::string_view rest = url.substr(scheme + 3);
    std::string_view authority = rest.substr(0, rest.find('/'));
    size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
        port = leadingNumber(authority.substr(colon + 1));
    }
    return port;
}

} // namespace

// Returns 1 with *host and *path new heap strings (path possibly empty) and *port set, or 0 with
// both null.
extern "C" int urlSplit(const char *url, char **host, int *port, char **path)
{
    if (url == nullptr || host == nullptr || port == nullptr || path == nullptr) {
        return 0;
    }
    *host = nullptr;
    *path = nullptr;
    // The search starts at the first "http" in any case, so any text before it is skipped; "https"
    // matches as well.
    const char *http = strFindNoCase(url, "http");
    const char *scheme = http != nullptr ? strstr(http, "://") : nullptr;
    if (scheme == nullptr) {
        return 0;
    }
    std::string_view rest(scheme + 3);
    std::string_view name = rest.substr(0, rest.find('/'));
    // The host name stops at the first slash, then at the first colon, so "h:81/x" gives "h".
    name = name.substr(0, name.find(':'));

    std::string_view whole(url);
    *port = portOf(whole);
    size_t start = name.size() + 7;
    if (whole.size() < start) {
        return 0;
    }
    size_t slash = whole.find('/', start);
    // With no slash from that point on, the path is empty.
    std::string_view tail =
        slash == std::string_view::npos ? std::string_view() : whole.substr(slash);
    *host = strDupN(name.data(), static_cast<int>(name.size()));
    *path = strDupN(tail.data(), static_cast<int>(tail.size()));
    // If either copy fails, both are released, so the caller never holds half a result.
    if (*host == nullptr || *path == nullptr) {
        free(*host);
        free(*path);
        *host = nullptr;
        *path = nullptr;
        return 0;
    }
    return 1;
}
