/* cache.cpp - the answer cache of a CONNECTION: creation on first need, lookup by key,
 * storing with eviction in storing order, release. The process-wide cache lock is always
 * taken before a cache's own lock. */
#include "query/cache.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "support/strops.h"

namespace
{

// One node of the recency list. The key and answer are heap strings that the entry owns. The same
// key pointer is also the key the index holds for this entry.
struct CacheEntry {
    CacheEntry *newer; // towards the newest end
    CacheEntry *older; // towards the oldest end
    char *key;
    char *answer;
};

} // namespace

// Allocated with calloc and built with placement new, so it must be torn down by destroyCache and
// never by delete. storeLocked keeps count at or below capacity.
struct ResponseCache {
    std::mutex lock;
    int32_t count = 0;
    int32_t capacity = 0;
    HashTable *index = nullptr;
    CacheEntry *newest = nullptr;
    CacheEntry *oldest = nullptr;
};

namespace
{

// Guards the connection's cache field and every cache against use after release; built
// once, on first use, thread-safely.
std::mutex &cacheLock()
{
    // A function-local static, so its construction is thread-safe and happens before any cache is
    // touched.
    static std::mutex lock;
    return lock;
}

// Patches whichever neighbours exist, or moves the cache's end pointers when the entry sits at an
// end. It leaves the index and count alone, so callers must handle those.
void unlinkEntry(ResponseCache *cache, CacheEntry *entry)
{
    if (entry->newer)
        entry->newer->older = entry->older;
    else
        cache->newest = entry->older;
    if (entry->older)
        entry->older->newer = entry->newer;
    else
        cache->oldest = entry->newer;
    entry->newer = entry->older = nullptr;
}

void linkNewest(ResponseCache *cache, CacheEntry *entry)
{
    entry->older = cache->newest;
    entry->newer = nullptr;
    if (cache->newest) cache->newest->newer = entry;
    cache->newest = entry;
    if (!cache->oldest) cache->oldest = entry;
}

// The index entry goes first, while entry->key is still valid. The index keeps that very pointer,
// so freeing the key first would leave the index holding a freed key.
void releaseEntry(ResponseCache *cache, CacheEntry *entry)
{
    hashTableRemove(cache->index, entry->key);
    unlinkEntry(cache, entry);
    free(entry->key);
    free(entry->answer);
    free(entry);
    cache->count--;
}

// hashTableFree releases only chains and buckets, so the entries are freed here first. The
// explicit destructor pairs with the placement new in responseCacheCreate.
void destroyCache(ResponseCache *cache)
{
    while (cache->oldest)
        releaseEntry(cache, cache->oldest);
    hashTableFree(cache->index);
    cache->~ResponseCache();
    free(cache);
}

// Puts key/answer (both taken over) at the newest end; false on no memory (nothing taken).
bool storeLocked(ResponseCache *cache, char *key, char *answer)
{
    // An existing entry is reused in place. Its old key and answer are freed at the common step
    // below, and it moves to the newest end.
    auto *entry = static_cast<CacheEntry *>(hashTableFind(cache->index, key));
    if (entry) {
        hashTableRemove(cache->index, entry->key);
        unlinkEntry(cache, entry);
    } else if (cache->count < cache->capacity) {
        // calloc leaves key and answer null, so the free calls below do nothing for a fresh entry.
        entry = static_cast<CacheEntry *>(calloc(1, sizeof(CacheEntry)));
        if (!entry) return false;
        cache->count++;
    } else {
        // The cache is full, so the oldest entry is recycled. Because a find never relinks an
        // entry, eviction follows storing order, not use.
        entry = cache->oldest;
        hashTableRemove(cache->index, entry->key);
        unlinkEntry(cache, entry);
    }
    free(entry->key);
    free(entry->answer);
    entry->key = key;
    entry->answer = answer;
    linkNewest(cache, entry);
    // Any failure from the insert means no memory, since the key was removed above. The entry is
    // dropped and false is returned. The caller still frees keyCopy and answerCopy, which are the
    // pointers just stored here.
    if (hashTableInsert(cache->index, entry->key, entry) != 0) {
        // Without its index entry the answer could never be found or evicted: drop it.
        unlinkEntry(cache, entry);
        free(entry);
        cache->count--;
        return false;
    }
    return true;
}

} // namespace

extern "C" {

ResponseCache *responseCacheCreate(int32_t capacity)
{
    if (capacity < 1) return nullptr;
    void *memory = calloc(1, sizeof(ResponseCache));
    if (!memory) return nullptr;
    // The fields are initialised by the constructor. The mutex needs a real construction, which
    // zeroed memory alone does not give it.
    auto *cache = new (memory) ResponseCache;
    cache->capacity = capacity;
    cache->index = hashTableCreate(static_cast<uint32_t>(capacity), hashTextCompare, hashTextHash);
    if (!cache->index) {
        // Safe on a half-built cache: oldest is null and hashTableFree accepts null.
        destroyCache(cache);
        return nullptr;
    }
    return cache;
}

int32_t responseCacheAttach(QueryObject *connection, int32_t capacity)
{
    if (!connection) return 0;
    std::lock_guard<std::mutex> guard(cacheLock());
    if (!connection->cache && capacity > 0) {
        connection->cache = responseCacheCreate(capacity);
        // A cache made here is owned by the connection, so responseCacheFree will release it.
        connection->cacheShared = 0;
    }
    return connection->cache ? 1 : 0;
}

int32_t responseCacheFind(QueryObject *connection, const char *commandPath, const char *host,
                          int32_t port, const char *paramText, int32_t method, int32_t multipart,
                          int32_t dontCache, char **answer)
{
    // dontCache is checked before taking any lock, so a skipped lookup costs nothing.
    if (!connection || !answer || dontCache) return 0;
    std::lock_guard<std::mutex> guard(cacheLock());
    ResponseCache *cache = connection->cache;
    if (!cache) return 0;
    char key[CACHE_KEY_LENGTH + 1];
    // A key that cannot be built counts as a miss.
    if (responseCacheKey(commandPath, host, port, paramText, method, multipart, key) != 0) return 0;
    std::lock_guard<std::mutex> own(cache->lock);
    auto *entry = static_cast<CacheEntry *>(hashTableFind(cache->index, key));
    if (!entry) return 0;
    char *copy = strDup(entry->answer);
    if (!copy) return 0;
    *answer = copy;
    return 1;
}

int32_t responseCacheStore(QueryObject *connection, const char *commandPath, const char *host,
                           int32_t port, const char *paramText, int32_t method, int32_t multipart,
                           const char *answer)
{
    if (!connection || !answer) return 0;
    std::lock_guard<std::mutex> guard(cacheLock());
    ResponseCache *cache = connection->cache;
    if (!cache) return 0;
    char key[CACHE_KEY_LENGTH + 1];
    // A key failure still reports 1, because the connection does have a cache; nothing is stored.
    if (responseCacheKey(commandPath, host, port, paramText, method, multipart, key) != 0) return 1;
    char *keyCopy = strDup(key);
    char *answerCopy = strDup(answer);
    // If either copy failed, both are freed below, and free ignores the null one.
    if (keyCopy && answerCopy) {
        std::lock_guard<std::mutex> own(cache->lock);
        // On success the cache now owns both copies, so this returns before the frees.
        if (storeLocked(cache, keyCopy, answerCopy)) return 1;
    }
    free(keyCopy);
    free(answerCopy);
    return 1;
}

int responseCacheFree(QueryObject *connection)
{
    if (!connection) return -1;
    std::lock_guard<std::mutex> guard(cacheLock());
    ResponseCache *cache = connection->cache;
    // A shared cache is left intact, and the connection keeps its pointer.
    if (!cache || connection->cacheShared) return 0;
    {
        std::lock_guard<std::mutex> own(cache->lock);
        while (cache->oldest)
            releaseEntry(cache, cache->oldest);
    }
    destroyCache(cache);
    connection->cache = nullptr;
    return 0;
}

int32_t responseCacheCount(QueryObject *connection)
{
    if (!connection) return 0;
    std::lock_guard<std::mutex> guard(cacheLock());
    ResponseCache *cache = connection->cache;
    if (!cache) return 0;
    std::lock_guard<std::mutex> own(cache->lock);
    return cache->count;
}

} // extern "C"
