/* crypt.cpp - the simulator's side of the encrypted exchange: commands that arrive as
 * ACTION=ENCRYPTED with DATA, and answers whose header and data travel encrypted, both with
 * the project's own cipher and framing. */
#include "sim.h"
#include "query/crypt.h"
#include "support/strops.h"

#include <cstdlib>
#include <cstring>

namespace
{

QueryKey keyOf(const uint32_t words[4])
{
    QueryKey key{};
    memcpy(key.k, words, sizeof key.k);
    return key;
}

// Encrypted, framed, base64 and URL-escaped, as the client expects inside the elements.
bool encryptPiece(const QueryKey &key, const std::string &text, std::string *out)
{
    char *framed = nullptr;
    if (queryEncrypt(&key, text.c_str(), &framed) != CRYPT_OK || !framed) return false;
    char *escaped = urlEncode(framed);
    free(framed);
    if (!escaped) return false;
    *out = escaped;
    free(escaped);
    return true;
}

} // namespace

bool simEncryptAnswer(const SimAnswer &answer, const uint32_t words[4], std::string *out)
{
    QueryKey key = keyOf(words);
    std::string header, data;
    if (!encryptPiece(key, answer.header, &header) || !encryptPiece(key, answer.data, &data))
        return false;
    *out = answer.prefix + "<quil:encryptedheader>" + header + "</quil:encryptedheader>\n" +
           "<responsedata>\n<quil:encrypteddata>" + data + "</quil:encrypteddata>\n" +
           "</responsedata>\n" + answer.suffix;
    return true;
}

bool simDecryptRequest(const std::string &data, const uint32_t words[4], std::string *plain)
{
    QueryKey key = keyOf(words);
    char *text = nullptr;
    if (queryDecrypt(&key, data.c_str(), &text) != CRYPT_OK || !text) return false;
    *plain = text;
    free(text);
    return true;
}
