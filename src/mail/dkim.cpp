/* dkim.cpp - DKIM signatures (RFC 6376) over a mail's final text: the key checked once when it
 * is loaded (RSA of 2048 bits or more, signed by the system's DKIM library, or Ed25519, signed
 * in dkim_ed25519.cpp), the signature put in front of the fixed send text so that every send
 * of the mail, and its spool file, carry the same signed bytes. */
#include "mail/mail.h"
#include "mail/dkim_internal.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <ctime>

// The library's header is C and spells its flags as C's _Bool.
#define _Bool bool
#include <opendkim/dkim.h>
#undef _Bool
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "support/files.h"
#include "support/nothrow.h"
#include "support/strbuf.h"
#include "support/strops.h"

struct MailDkim {
    std::mutex lock; // the library handle's options are shared by its signing calls
    DKIM_LIB *library = nullptr;
    std::string domain;
    std::string selector;
    char *key = nullptr; // the PEM text, wiped when released
    int algorithm = DKIM_SIGN_RSASHA256;
    EVP_PKEY *ed25519 = nullptr; // the key itself when it is Ed25519
};

const char *const kDkimSignedHeaders[] = {"from",
                                          "sender",
                                          "reply-to",
                                          "to",
                                          "cc",
                                          "subject",
                                          "date",
                                          "message-id",
                                          "mime-version",
                                          "content-type",
                                          "auto-submitted",
                                          "list-id",
                                          "list-unsubscribe",
                                          "list-unsubscribe-post",
                                          nullptr};

namespace
{

constexpr int kMinimumRsaBits = 2048;
constexpr int kLargestKeyFile = 65536;
constexpr char kSignatureName[] = "DKIM-Signature: ";

// Dot-separated labels of letters, digits, hyphens and underscores (a selector may hold dots).
bool isLabelList(const char *text)
{
    if (text == nullptr || text[0] == '\0' || text[0] == '.' || strlen(text) > 253) return false;
    for (const char *p = text; *p != '\0'; p++) {
        bool ok = (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') ||
                  (*p >= '0' && *p <= '9') || *p == '-' || *p == '_' || (*p == '.' && p[1] != '.');
        if (!ok) return false;
    }
    return text[strlen(text) - 1] != '.';
}

// Refuses to prompt for a pass phrase: an encrypted key is no key here.
int noPassPhrase(char *, int, int, void *)
{
    return 0;
}

/* The algorithm the PEM text's key signs with (and the key itself when it is Ed25519), or
 * null with why it cannot sign. */
const char *checkKey(const char *pem, int *algorithm, EVP_PKEY **ed25519)
{
    BIO *bio = BIO_new_mem_buf(pem, -1);
    EVP_PKEY *key =
        bio != nullptr ? PEM_read_bio_PrivateKey(bio, nullptr, noPassPhrase, nullptr) : nullptr;
    BIO_free(bio);
    const char *why = nullptr;
    if (key == nullptr)
        why = "holds no unencrypted PEM private key";
    else if (EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519) {
        *algorithm = DKIM_SIGN_ED25519SHA256;
        *ed25519 = key;
        key = nullptr;
    } else if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA)
        why = "holds a key that is neither RSA nor Ed25519";
    else if (EVP_PKEY_get_bits(key) < kMinimumRsaBits)
        why = "holds an RSA key shorter than 2048 bits";
    else
        *algorithm = DKIM_SIGN_RSASHA256;
    EVP_PKEY_free(key);
    return why;
}

void release(MailDkim *signer)
{
    if (signer->key != nullptr) {
        OPENSSL_cleanse(signer->key, strlen(signer->key));
        free(signer->key);
    }
    if (signer->library != nullptr) dkim_close(signer->library);
    EVP_PKEY_free(signer->ed25519);
    delete signer;
}

/* The key file's text in signer->key; null, or why the file cannot give one. */
const char *readKey(MailDkim *signer, const char *keyFile)
{
    int length = fileReadAll(keyFile, &signer->key);
    if (length <= 0) return "cannot be read";
    if (length > kLargestKeyFile) return "is too large for a key";
    return checkKey(signer->key, &signer->algorithm, &signer->ed25519);
}

int load(MailDkim **out, const char *domain, const char *selector, const char *keyFile,
         char **problem)
{
    std::unique_ptr<MailDkim, void (*)(MailDkim *)> holder(new MailDkim, release);
    MailDkim *signer = holder.get();
    signer->domain = domain;
    signer->selector = selector;
    const char *why = readKey(signer, keyFile);
    if (why == nullptr) {
        signer->library = dkim_init(nullptr, nullptr);
        if (signer->library == nullptr) why = "cannot be used: the DKIM library did not start";
    }
    // the library takes the list's address, its size that of a pointer to it
    if (why == nullptr &&
        dkim_options(signer->library, DKIM_OP_SETOPT, DKIM_OPTS_SIGNHDRS,
                     const_cast<char **>(kDkimSignedHeaders), sizeof(char **)) != DKIM_STAT_OK)
        why = "cannot be used: the DKIM library refused the header list";
    if (why == nullptr) {
        *out = holder.release();
        return MAIL_OK;
    }
    if (problem != nullptr) *problem = formatString("%s %s", keyFile, why);
    return problem != nullptr && *problem == nullptr ? MAIL_OUT_OF_MEMORY : MAIL_EFILE;
}

/* The signature header's value for the CR LF text, its folds as CR LF and a tab; empty when
 * the library refused. */
std::string signatureOf(MailDkim *signer, const std::string &text)
{
    std::lock_guard<std::mutex> guard(signer->lock);
    DKIM_STAT status = DKIM_STAT_OK;
    DKIM *job = dkim_sign(signer->library, reinterpret_cast<const unsigned char *>("alert"),
                          nullptr, reinterpret_cast<unsigned char *>(signer->key),
                          reinterpret_cast<const unsigned char *>(signer->selector.c_str()),
                          reinterpret_cast<const unsigned char *>(signer->domain.c_str()),
                          DKIM_CANON_RELAXED, DKIM_CANON_RELAXED, signer->algorithm, -1, &status);
    if (job == nullptr) return std::string();
    std::string value;
    unsigned char *header = nullptr;
    size_t length = 0;
    std::string body = text;
    if (dkim_chunk(job, reinterpret_cast<unsigned char *>(&body[0]), body.size()) == DKIM_STAT_OK &&
        dkim_chunk(job, nullptr, 0) == DKIM_STAT_OK && dkim_eom(job, nullptr) == DKIM_STAT_OK &&
        dkim_getsighdr_d(job, sizeof kSignatureName - 1, &header, &length) == DKIM_STAT_OK) {
        // folds come as CR LF or a bare LF, depending on the library's build; they go out as
        // CR LF
        for (size_t i = 0; i < length; i++) {
            if (header[i] == '\n' && (i == 0 || header[i - 1] != '\r')) value += '\r';
            value += static_cast<char>(header[i]);
        }
    }
    dkim_free(job);
    return value;
}

int sign(MailMessage *message, MailDkim *signer)
{
    if (message->sendText != nullptr &&
        strncmp(message->sendText, kSignatureName, sizeof kSignatureName - 1) == 0)
        return MAIL_OK;
    char *wire = nullptr;
    if (mailFixSendText(message, nullptr) != MAIL_OK ||
        mailRenderForSending(message, &wire) != MAIL_OK)
        return MAIL_OUT_OF_MEMORY;
    HeapText text(wire, &free);
    std::string value =
        signer->ed25519 != nullptr
            ? dkimEd25519Signature(signer->ed25519, signer->domain, signer->selector, wire,
                                   static_cast<long long>(time(nullptr)))
            : signatureOf(signer, wire);
    if (value.empty())
        return mailSetSendText(message, wire) == MAIL_OK ? MAIL_ENOTIMPL : MAIL_OUT_OF_MEMORY;
    std::string whole = kSignatureName + value + "\r\n" + wire;
    return mailSetSendText(message, whole.c_str());
}

} // namespace

extern "C" {

int mailDkimLoad(MailDkim **signer, const char *domain, const char *selector, const char *keyFile,
                 char **problem)
{
    if (problem != nullptr) *problem = nullptr;
    if (signer == nullptr || !isLabelList(domain) || !isLabelList(selector) || keyFile == nullptr ||
        keyFile[0] == '\0')
        return MAIL_EPARAM;
    return noThrow(MAIL_OUT_OF_MEMORY,
                   [&] { return load(signer, domain, selector, keyFile, problem); });
}

void mailDkimFree(MailDkim **signer)
{
    if (signer == nullptr || *signer == nullptr) return;
    release(*signer);
    *signer = nullptr;
}

int mailDkimSign(MailMessage *message, MailDkim *signer)
{
    if (message == nullptr || signer == nullptr) return MAIL_EPARAM;
    return noThrow(MAIL_OUT_OF_MEMORY, [&] { return sign(message, signer); });
}

} // extern "C"
