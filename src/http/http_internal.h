/* http_internal.h - what the request engine's files share: the system-library path.
 * Not part of the public interface. */
#ifndef ALERT_CLIENT_HTTP_INTERNAL_H
#define ALERT_CLIENT_HTTP_INTERNAL_H

#include "http/http.h"
#include "support/strops.h"

#include <ctype.h>
#include <string_view>

/* Names and markers of the engine compare without regard to ASCII letter case. */
inline bool httpEqualsNoCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && strEqualNoCaseN(a.data(), b.data(), a.size());
}

inline bool httpStartsNoCase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && strEqualNoCaseN(text.data(), prefix.data(), prefix.size());
}

/* Sends request through the system HTTP library (libcurl). 0 with *answer a new heap buffer
 * (raw response head with its line ends, then the body; NUL-terminated) and *length its byte
 * count; -2 on any failure (outputs null and 0). */
int httpSystemExchange(const HttpRequest *request, char **answer, int *length);

#endif
