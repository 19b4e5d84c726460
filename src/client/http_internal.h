/* http_internal.h - what the request engine's files share: the system-library path.
 * Not part of the public interface. */
#ifndef ALERT_CLIENT_HTTP_INTERNAL_H
#define ALERT_CLIENT_HTTP_INTERNAL_H

#include "client/http.h"

#include <ctype.h>
#include <string_view>

/* Names and markers of the engine compare without regard to ASCII letter case. */
inline bool httpEqualsNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

/* Sends request through the system HTTP library (libcurl). 0 with *answer a new heap buffer
 * (raw response head with its line ends, then the body; NUL-terminated) and *length its byte
 * count; -2 on any failure (outputs null and 0). */
int httpSystemExchange(const HttpRequest *request, char **answer, int *length);

#endif
