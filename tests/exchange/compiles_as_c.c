/* compiles_as_c.c - the exchange, cache and cipher headers are usable from C. */
#include "query/cache.h"
#include "query/crypt.h"
#include "query/exchange.h"

int exchangeHeadersCompileAsC(void);

int exchangeHeadersCompileAsC(void)
{
    QueryKey key = {{1, 2, 3, 4}};
    uint32_t words[2] = {0, 0};
    HashTable *table = hashTableCreate(0, hashTextCompare, hashTextHash);
    hashTableFree(table);
    return blockTeaEncrypt(words, 2, key.k);
}
