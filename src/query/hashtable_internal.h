/* hashtable_internal.h - the hash table's own lookup and growth steps, shared with its tests.
 * Not part of the public interface. */
#ifndef ALERT_CLIENT_HASHTABLE_INTERNAL_H
#define ALERT_CLIENT_HASHTABLE_INTERNAL_H

#include "query/cache.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Finds key: its entry (or null), with the key's bucket in *hcode and the entry before it in
 * its chain (null at the head) in *prevb. Stops the process with "ASSERT_a failed: ..." when
 * table, key, hcode or prevb is null. */
HashEntry *hashTableLocate(const HashTable *table, const void *key, uint32_t *hcode,
                           HashEntry **prevb);
/* Rehashes into 2 x table_size + 1 buckets (at most maxSize). Stops the process when the
 * table should not grow, or when the load factor is not below the maximum afterwards.
 * 0; -3 on no memory (table unchanged). */
int32_t hashTableGrow(HashTable *table);

#ifdef __cplusplus
}
#endif

#endif
