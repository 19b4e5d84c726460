/* crypt_key.cpp - the 128-bit key of the encrypted exchange, taken from a connection's four
 * key options: an absent option repeats the word before it, and a 0 ends the key. */
#include "query/crypt.h"

extern "C" int32_t queryKeyFromConnection(const QueryObject *connection, QueryKey *key)
{
    if (!connection || !key) return -1;
    static const char *const names[4] = {QUERY_OPT_SECKEY1, QUERY_OPT_SECKEY2, QUERY_OPT_SECKEY3,
                                         QUERY_OPT_SECKEY4};
    int32_t read[4];
    int32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        (void)queryGetLong(connection, names[i], &value); // absent or empty keeps value
        read[i] = value;
    }
    QueryKey built{};
    for (int i = 0; i < 4 && read[i] != 0; ++i)
        built.k[i] = static_cast<uint32_t>(read[i]);
    *key = built;
    return 0;
}
