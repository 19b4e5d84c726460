/* dkim_internal.h - what the two DKIM files share: the signed header names and the Ed25519
 * signer, which works from the key itself. C++ only; not part of the public API. */
#ifndef ALERT_MAIL_DKIM_INTERNAL_H
#define ALERT_MAIL_DKIM_INTERNAL_H

#include <string>

#include <openssl/evp.h>

/* The headers signed when present, lower case, null-terminated. */
extern const char *const kDkimSignedHeaders[];

/* The value of the DKIM-Signature header (after "DKIM-Signature: ", folded with CR LF and a
 * tab) that signs text (a whole message with CR LF line ends) with the Ed25519 key, relaxed
 * header and body canonicalisation (RFC 6376, 3.4.2 and 3.4.4; RFC 8463), at time now. Empty
 * when the text has no header or the key refuses. May throw std::bad_alloc. */
std::string dkimEd25519Signature(EVP_PKEY *key, const std::string &domain,
                                 const std::string &selector, const std::string &text,
                                 long long now);

#endif
