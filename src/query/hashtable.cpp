/* hashtable.cpp - chained hash table with head insertion, growth by 2 x size + 1 once the
 * load factor passes its maximum, removal that hands back the stored key, and invariant
 * checks that stop the process. */
#include "query/cache.h"
#include "query/hashtable_internal.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace
{

// An inconsistency inside the table is a programming fault: say which and stop.
[[noreturn]] void assertFailed(const char *what)
{
    // stderr is flushed before abort so the message is not lost when the process stops.
    fprintf(stderr, "ASSERT_a failed: %s\n", what);
    fflush(stderr);
    abort();
}

// The do/while(0) wrapper makes the macro a single statement, which keeps it correct inside an if
// without braces.
#define HT_CHECK(condition, text)                                                                  \
    do {                                                                                           \
        if (!(condition)) assertFailed(text);                                                      \
    } while (0)

// Growth needs the load to be above its maximum and the table to be below maxSize.
bool shouldGrow(const HashTable *table)
{
    return table->load_factor > table->max_load_factor && table->table_size < table->maxSize;
}

// Without a compare function, keys are equal only when they are the same pointer.
int compareKeys(const HashTable *table, const void *a, const void *b)
{
    if (table->compare) return table->compare(a, b);
    const auto x = reinterpret_cast<intptr_t>(a), y = reinterpret_cast<intptr_t>(b);
    return x == y ? 0 : (x < y ? -1 : 1);
}

// Without a hash function, the pointer value itself, cut to 32 bits, is the hash.
uint32_t hashKey(const HashTable *table, const void *key)
{
    if (table->hash) return table->hash(key);
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key));
}

void updateLoad(HashTable *table)
{
    // For example, 7 entries in 11 buckets give a load of 0.636.
    table->load_factor = static_cast<float>(table->count) / static_cast<float>(table->table_size);
}

} // namespace

extern "C" {

// Bytes are compared as unsigned, so bytes above 127 sort after ASCII. The result is the
// difference of the first differing bytes.
int hashTextCompare(const void *a, const void *b)
{
    const auto *x = static_cast<const unsigned char *>(a);
    const auto *y = static_cast<const unsigned char *>(b);
    while (*x != '\0' && *x == *y) {
        ++x;
        ++y;
    }
    return static_cast<int>(*x) - static_cast<int>(*y);
}

// Arithmetic wraps modulo 2^32. For "ab": 0 becomes 97, then 97 ^ (6208 + 98) = 6339.
uint32_t hashTextHash(const void *key)
{
    uint32_t h = 0;
    for (const auto *c = static_cast<const unsigned char *>(key); *c != '\0'; ++c)
        h ^= (h << 6) + *c;
    return h;
}

// calloc leaves count and load at zero. A bucketCount of 0 takes HASH_DEFAULT_SIZE, and a failed
// bucket allocation frees the table again.
HashTable *hashTableCreate(uint32_t bucketCount, HashCompare compare, HashFunction hash)
{
    auto *table = static_cast<HashTable *>(calloc(1, sizeof(HashTable)));
    if (!table) return nullptr;
    table->maxSize = HASH_UNLIMITED;
    table->table_size = bucketCount ? bucketCount : HASH_DEFAULT_SIZE;
    table->max_load_factor = HASH_MAX_LOAD_FACTOR;
    table->compare = compare;
    table->hash = hash;
    table->buckets = static_cast<HashEntry **>(calloc(table->table_size, sizeof(HashEntry *)));
    if (!table->buckets) {
        free(table);
        return nullptr;
    }
    return table;
}

// *hcode receives the bucket index. *prevb receives the entry before the match (null when the
// match heads its bucket), or the last entry of the chain when nothing matches.
HashEntry *hashTableLocate(const HashTable *table, const void *key, uint32_t *hcode,
                           HashEntry **prevb)
{
    HT_CHECK(table != nullptr, "ht != NULL");
    HT_CHECK(key != nullptr, "key != NULL");
    HT_CHECK(hcode != nullptr, "hcode != NULL");
    HT_CHECK(prevb != nullptr, "prevb != NULL");
    *hcode = hashKey(table, key) % table->table_size;
    *prevb = nullptr;
    for (HashEntry *entry = table->buckets[*hcode]; entry; entry = entry->next) {
        if (compareKeys(table, entry->key, key) == 0) return entry;
        *prevb = entry;
    }
    return nullptr;
}

int32_t hashTableGrow(HashTable *table)
{
    HT_CHECK(table != nullptr, "ht != NULL");
    HT_CHECK(shouldGrow(table), "_HT_SHOULD_GROW( ht )");
    uint32_t size = table->table_size;
    // Comparing against (maxSize - 1) / 2 keeps 2 × size + 1 from overflowing; past that point the
    // size is capped at maxSize. For example, 11 buckets become 23.
    uint32_t wanted = size > (table->maxSize - 1) / 2 ? table->maxSize : 2 * size + 1;
    auto **buckets = static_cast<HashEntry **>(calloc(wanted, sizeof(HashEntry *)));
    // On no memory the old buckets stay in place, so the table is unchanged.
    if (!buckets) return -3;
    // Entries are relinked, not copied, and rehashed modulo the new size. Their order within each
    // chain may change.
    for (uint32_t i = 0; i < size; ++i) {
        HashEntry *entry = table->buckets[i];
        while (entry) {
            HashEntry *next = entry->next;
            uint32_t slot = hashKey(table, entry->key) % wanted;
            entry->next = buckets[slot];
            buckets[slot] = entry;
            entry = next;
        }
    }
    free(table->buckets);
    table->buckets = buckets;
    table->table_size = wanted;
    updateLoad(table);
    HT_CHECK(table->load_factor < table->max_load_factor,
             "ht -> load_factor < ht -> max_load_factor");
    return 0;
}

// A key that is already present (equal under compare) gives -1. The key pointer is stored as
// given; the table does not copy it.
int32_t hashTableInsert(HashTable *table, const void *key, void *value)
{
    if (!table || !key) return -1;
    uint32_t slot = 0;
    HashEntry *previous = nullptr;
    if (hashTableLocate(table, key, &slot, &previous)) return -1;
    auto *entry = static_cast<HashEntry *>(calloc(1, sizeof(HashEntry)));
    if (!entry) return -3;
    entry->key = key;
    entry->value = value;
    entry->next = table->buckets[slot];
    table->buckets[slot] = entry;
    table->count++;
    updateLoad(table);
    // A failed growth leaves a correct, only more crowded, table.
    if (shouldGrow(table)) (void)hashTableGrow(table);
    return 0;
}

void *hashTableFind(const HashTable *table, const void *key)
{
    if (!table || !key) return nullptr;
    uint32_t slot = 0;
    HashEntry *previous = nullptr;
    HashEntry *entry = hashTableLocate(table, key, &slot, &previous);
    // Null means either an absent key or a stored null value.
    return entry ? entry->value : nullptr;
}

// The key that is returned is the stored pointer, which can differ from the argument that compared
// equal, so the caller can release it. The bucket array never shrinks.
const void *hashTableRemove(HashTable *table, const void *key)
{
    if (!table || !key) return nullptr;
    uint32_t slot = 0;
    HashEntry *previous = nullptr;
    HashEntry *entry = hashTableLocate(table, key, &slot, &previous);
    if (!entry) return nullptr;
    if (previous)
        previous->next = entry->next;
    else
        table->buckets[slot] = entry->next;
    const void *stored = entry->key;
    free(entry);
    table->count--;
    updateLoad(table);
    return stored;
}

// Only the entries and the bucket array are freed; keys and values stay with the caller.
void hashTableFree(HashTable *table)
{
    if (!table) return;
    for (uint32_t i = 0; i < table->table_size; ++i) {
        HashEntry *entry = table->buckets[i];
        while (entry) {
            HashEntry *next = entry->next;
            free(entry);
            entry = next;
        }
    }
    free(table->buckets);
    free(table);
}

} // extern "C"
