/* crypt.h - the encrypted and compressed exchange: the 128-bit key taken from a connection,
 * the Block TEA cipher (the 1997 variable-length variant, not XXTEA), the framed base64 form
 * of a text, and the rebuild of an answer whose headers and data arrive encrypted. */
#ifndef ALERT_CLIENT_CRYPT_H
#define ALERT_CLIENT_CRYPT_H

#include <stdint.h>

#include "query/query.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Results of queryEncrypt and queryDecrypt (their own set); cryptErrorText gives the texts. */
#define CRYPT_OK 0
#define CRYPT_BAD_PARAMETER (-3)
#define CRYPT_DECRYPTION_FAILED (-5)
#define CRYPT_COMPRESSION_FAILED (-6)
#define CRYPT_BASE64_ENCODING_FAILED (-7)
#define CRYPT_ENCRYPTION_FAILED (-8)
#define CRYPT_OUT_OF_MEMORY (-9)
#define CRYPT_BASE64_DECODING_FAILED (-10)
#define CRYPT_DECOMPRESS_FAILED (-11)
#define CRYPT_LENGTH_MISMATCH (-13)

/* Marker at the start of every plain block. */
#define CRYPT_MARKER "QUIL:"
/* Largest decompressed text queryDecrypt produces; a longer one is refused with -11. */
#define CRYPT_MAX_PLAIN_BYTES (256u * 1024u * 1024u)

/* The four key words. */
typedef struct QueryKey {
    uint32_t k[4];
} QueryKey;

/* Fills key from "NQIO SECKEY1".."NQIO SECKEY4" of connection, read in order into one
 * variable starting at 0 (an absent or empty option keeps the previous value); the words are
 * filled in order and stop at the first value 0 (it and every later word stay 0).
 * 0; -1 for a null argument (key is then untouched). */
int32_t queryKeyFromConnection(const QueryObject *connection, QueryKey *key);

/* Block TEA on the count words of v in place, with DELTA 0x9E3779B9 and 6 + 52/count rounds.
 * 0; -1 for a null argument or fewer than two words (v untouched). */
int32_t blockTeaEncrypt(uint32_t *v, int32_t count, const uint32_t k[4]);
int32_t blockTeaDecrypt(uint32_t *v, int32_t count, const uint32_t k[4]);

/* Compresses text with zlib (default level), prefixes "QUIL:", pads with 1 to 4 zero bytes to
 * whole words, encrypts, writes "N|" before the N cipher bytes and encodes all in base64 on
 * one line into *out (a new heap string). 0; -3 for a null argument; -6 when compression
 * fails; -8 when the cipher fails; -7 when the base64 form cannot be made; -9 on no memory.
 * *out is written only on 0. */
int32_t queryEncrypt(const QueryKey *key, const char *text, char **out);

/* Reverses queryEncrypt. 0 and the NUL-terminated plain text in *out (a new heap string);
 * -3 for a null argument; -10 when the base64 decodes to nothing, has no "|" or gives a
 * length of 0; -13 when the bytes after "|" are not exactly N; -5 when the block does not
 * begin with "QUIL:" after decryption or N is below 6 (or too short to decrypt); -11 when the
 * stream does not inflate or inflates beyond CRYPT_MAX_PLAIN_BYTES; -9 on no memory. *out is
 * written only on 0. */
int32_t queryDecrypt(const QueryKey *key, const char *text, char **out);

/* Static text of a queryEncrypt/queryDecrypt result; "" for 0 and any unknown code. */
const char *cryptErrorText(int32_t code);

/* Rebuilds an answer whose "<quil:encryptedheader>" and "<quil:encrypteddata>" elements hold
 * URL-escaped framed texts: the text before the first header, each plain header, then
 * "<responsedata>", each plain data text, then the answer from the first "</responsedata>" on.
 * Only type "NQIO ENCRYPTION TYPE TEA" decrypts; another type drops the texts. 0 and a new
 * heap string in *out; -1 for a null argument, *out already set, or an answer lacking
 * "<quil:encryptedheader>", "</responsedata>", a complete header or a complete data element;
 * -11 when any text fails to decrypt (nothing is handed out); -3 on no memory. */
int32_t queryDecryptAnswer(const QueryKey *key, const char *type, const char *answer, char **out);

/* Turns the command path and parameter text of an execution into their encrypted form
 * (type "NQIO ENCRYPTION TYPE TEA" only): the plain text is path followed by the parameters;
 * GET (method 0) gives the path "ACTION=ENCRYPTED&DATA=" + escaped text and no parameters,
 * POST gives the path "ACTION=ENCRYPTED" and the parameters "DATA=" + escaped text. On 0 the
 * two heap strings are replaced (the old ones released). -10 when encryption fails, -3 when
 * the escaped text is empty or memory runs out, -12 for another type, -1 for a null argument;
 * the texts are unchanged on failure. */
int32_t queryEncryptCommand(const QueryKey *key, const char *type, int32_t method,
                            char **commandPath, char **paramText);

#ifdef __cplusplus
}
#endif

#endif
