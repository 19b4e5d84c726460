/* cache.h - the answer cache of a CONNECTION: MD5 keys over the request's parts, a recency
 * list that evicts in storing order, and the chained HashTable that indexes it. The cache lock
 * is process-wide and taken before each cache's own lock. */
#ifndef ALERT_CLIENT_CACHE_H
#define ALERT_CLIENT_CACHE_H

#include <stdint.h>

#include "query/query.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- chained hash table ---- */

/* 0 when the two keys are equal. */
typedef int (*HashCompare)(const void *a, const void *b);
typedef uint32_t (*HashFunction)(const void *key);

typedef struct HashEntry {
    const void *key;
    void *value;
    struct HashEntry *next;
} HashEntry;

typedef struct HashTable {
    uint32_t maxSize;      /* upper bound of table_size; all bits set = unlimited */
    uint32_t table_size;   /* buckets */
    float max_load_factor; /* 5.0 */
    float load_factor;     /* count / table_size */
    uint32_t count;
    HashCompare compare; /* null: keys compared as numbers */
    HashFunction hash;   /* null: a key hashes to itself */
    HashEntry **buckets;
} HashTable;

#define HASH_DEFAULT_SIZE 11u
#define HASH_MAX_LOAD_FACTOR 5.0f
#define HASH_UNLIMITED 0xFFFFFFFFu

/* A table of bucketCount buckets (11 when 0), unlimited size; null on no memory. Null
 * functions compare keys as numbers and hash a key to itself. */
HashTable *hashTableCreate(uint32_t bucketCount, HashCompare compare, HashFunction hash);
/* Puts key at the head of its bucket. When the load factor then exceeds max_load_factor the
 * table grows to 2 x table_size + 1 buckets (at most maxSize). 0; -1 when the key is already
 * present or an argument is null; -3 on no memory (table unchanged). */
int32_t hashTableInsert(HashTable *table, const void *key, void *value);
/* The value stored under key, or null (also for a null table). */
void *hashTableFind(const HashTable *table, const void *key);
/* Unlinks key's entry and hands back the key as stored, or null. Never shrinks. */
const void *hashTableRemove(HashTable *table, const void *key);
/* Releases chains and buckets, not keys or values. Null is accepted. */
void hashTableFree(HashTable *table);

/* The cache's key functions: byte-wise text equality, and h = h xor ((h << 6) + c). */
int hashTextCompare(const void *a, const void *b);
uint32_t hashTextHash(const void *key);

/* ---- answer cache ---- */

#define CACHE_KEY_LENGTH 32

/* Writes into key (33 bytes) the MD5 of "path:host:port:params:method:multipart" as 32
 * lower-case hex digits. 0; -1 for a null text or key; -3 when the digest fails. */
int32_t responseCacheKey(const char *commandPath, const char *host, int32_t port,
                         const char *paramText, int32_t method, int32_t multipart,
                         char key[CACHE_KEY_LENGTH + 1]);

/* A cache holding at most capacity answers; null for a capacity below 1 or on no memory. */
ResponseCache *responseCacheCreate(int32_t capacity);
/* Under the cache lock: gives connection a cache of capacity answers when it has none and
 * capacity is above 0. 1 when the connection has a cache afterwards, else 0. */
int32_t responseCacheAttach(QueryObject *connection, int32_t capacity);
/* 1 with a copy of the answer stored for the request in *answer; 0 (out untouched) when the
 * connection has no cache, dontCache is set, the request is not stored or a copy fails.
 * A hit does not change the eviction order. */
int32_t responseCacheFind(QueryObject *connection, const char *commandPath, const char *host,
                          int32_t port, const char *paramText, int32_t method, int32_t multipart,
                          int32_t dontCache, char **answer);
/* Stores a copy of answer for the request, as the newest entry; a request already stored
 * moves to the newest end with the new answer; a full cache evicts the entry stored longest
 * ago. 1 when the connection has a cache (stored, unless memory ran out); 0 when it has none
 * or an argument is null. */
int32_t responseCacheStore(QueryObject *connection, const char *commandPath, const char *host,
                           int32_t port, const char *paramText, int32_t method, int32_t multipart,
                           const char *answer);
/* Releases the connection's cache when it owns one and clears the field. 0; -1 for a null
 * connection. */
int responseCacheFree(QueryObject *connection);
/* Answers held by the connection's cache (0 without one). */
int32_t responseCacheCount(QueryObject *connection);

#ifdef __cplusplus
}
#endif

#endif
