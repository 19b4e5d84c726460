/* greeting.cpp - the name a client gives in HELO and EHLO: a host name as configured, an
 * address as the address literal RFC 5321 asks for ("[192.0.2.1]", "[IPv6:2001:db8::1]"). */
#include "mail/mail_internal.h"
#include "support/nothrow.h"

#include <arpa/inet.h>

#include <string>

static char *greetingName(const char *host, const char *fallback)
{
    std::string name = host != nullptr && host[0] != '\0' ? host
                       : fallback != nullptr              ? fallback
                                                          : "";
    unsigned char address[16];
    if (inet_pton(AF_INET, name.c_str(), address) == 1)
        name = "[" + name + "]";
    else if (inet_pton(AF_INET6, name.c_str(), address) == 1)
        name = "[IPv6:" + name + "]";
    return strDupN(name.data(), static_cast<int>(name.size()));
}

/* Null when memory runs out, as when the copy cannot be made. */
extern "C" char *mailGreetingName(const char *host, const char *fallback)
{
    return noThrow<char *>(nullptr, [=] { return greetingName(host, fallback); });
}
