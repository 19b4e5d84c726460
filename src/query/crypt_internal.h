/* crypt_internal.h - queryDecrypt with the plain-text cap as a parameter, so that tests can
 * reach the cap with small texts. Not part of the public interface. */
#ifndef ALERT_CLIENT_CRYPT_INTERNAL_H
#define ALERT_CLIENT_CRYPT_INTERNAL_H

#include <stddef.h>

#include "query/crypt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* queryDecrypt refusing (-11) a text that inflates beyond maxPlain bytes. */
int32_t queryDecryptCapped(const QueryKey *key, const char *text, char **out, size_t maxPlain);

#ifdef __cplusplus
}
#endif

#endif
