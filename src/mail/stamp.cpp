/* stamp.cpp - the date and message id a mail carries when it is sent: the clock and a random id
 * under the sender's host, or whatever source a test has set in their place. */
#include "mail/mail_internal.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace
{

std::mutex stampLock;
MailStampSource stampSource = nullptr;
void *stampContext = nullptr;
std::atomic<unsigned> stampCounter{0};

// A host name made only of letters, digits, dots and hyphens, so the id stays one token.
bool isPlainHost(const char *text)
{
    if (text == nullptr || text[0] == '\0') return false;
    for (const char *p = text; *p; p++) {
        bool ok = (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') ||
                  (*p >= '0' && *p <= '9') || *p == '.' || *p == '-';
        if (!ok) return false;
    }
    return true;
}

const char *idDomain(const MailMessage *message)
{
    const char *host = message->relay != nullptr ? message->relay->greetingHost : nullptr;
    if (isPlainHost(host)) return host;
    const char *at = message->from != nullptr ? strrchr(message->from, '@') : nullptr;
    if (at != nullptr && isPlainHost(at + 1)) return at + 1;
    return "localhost";
}

/* The id of a seeded message: the first 16 bytes of SHA-256 over the seed, in hex. */
bool seededId(const MailMessage *message, MailStamp *stamp)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (message->idSeed == nullptr ||
        EVP_Digest(message->idSeed, strlen(message->idSeed), digest, &length, EVP_sha256(),
                   nullptr) != 1 ||
        length < 16)
        return false;
    char hex[33];
    for (size_t i = 0; i < 16; i++)
        snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    snprintf(stamp->id, sizeof stamp->id, "alert.%s@%.64s", hex, idDomain(message));
    return true;
}

void defaultStamp(const MailMessage *message, MailStamp *stamp)
{
    stamp->when = static_cast<long long>(time(nullptr));
    if (seededId(message, stamp)) return;
    unsigned char random[12] = {};
    if (RAND_bytes(random, sizeof random) != 1) {
        // Still unique within the process when the generator fails.
        unsigned n = ++stampCounter;
        memcpy(random, &n, sizeof n);
    }
    char hex[2 * sizeof random + 1];
    for (size_t i = 0; i < sizeof random; i++)
        snprintf(hex + 2 * i, 3, "%02x", random[i]);
    snprintf(stamp->id, sizeof stamp->id, "%lld.%s@%.64s", stamp->when, hex, idDomain(message));
}

} // namespace

extern "C" {

void mailSetStampSource(MailStampSource source, void *context)
{
    std::lock_guard<std::mutex> guard(stampLock);
    stampSource = source;
    stampContext = context;
}

void mailMakeStamp(const MailMessage *message, MailStamp *stamp)
{
    memset(stamp, 0, sizeof *stamp);
    MailStampSource source;
    void *context;
    {
        std::lock_guard<std::mutex> guard(stampLock);
        source = stampSource;
        context = stampContext;
    }
    if (source != nullptr)
        source(message, stamp, context);
    else
        defaultStamp(message, stamp);
}

} // extern "C"
