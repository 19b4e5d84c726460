/* tree_pool.cpp - the blocks a connection's answer trees are carved from, kept between
 * answers: a fresh block costs a page fault per 4 KiB on its first touch, which on a virtual
 * machine made the blocks dearer than the parse that fills them. */
#include "query/query.h"
#include "query/query_list.h"

#include <cstdlib>
#include <mutex>
#include <new>

namespace
{

// What one pool keeps at most between answers (a 5,000-hit answer's tree takes 14 MiB);
// blocks beyond it go back to the system, so 16 workers keep at most 256 MiB.
constexpr size_t kKeptMost = 16u * 1024 * 1024;

struct KeptBlock {
    KeptBlock *next;
    size_t size; // bytes of the whole block
};

// An arena hands its blocks back poisoned; the heap gets them clean.
void freeBlock(void *memory, size_t size)
{
    ARENA_UNPOISON(memory, size);
    std::free(memory);
}

} // namespace

struct QueryTreePool {
    std::mutex lock;
    KeptBlock *kept = nullptr;
    size_t keptBytes = 0;
    size_t references = 1; // the holder's, and one per arena drawing on it
};

QueryTreePool *queryTreePoolCreate(void)
{
    return new (std::nothrow) QueryTreePool;
}

void queryTreePoolRetain(QueryTreePool *pool)
{
    std::lock_guard<std::mutex> guard(pool->lock);
    ++pool->references;
}

void queryTreePoolRelease(QueryTreePool *pool)
{
    if (!pool) return;
    {
        std::lock_guard<std::mutex> guard(pool->lock);
        if (--pool->references > 0) return;
    }
    for (KeptBlock *block = pool->kept; block;) {
        KeptBlock *next = block->next;
        freeBlock(block, block->size);
        block = next;
    }
    delete pool;
}

void queryTreePoolFree(QueryTreePool **pool)
{
    if (!pool) return;
    queryTreePoolRelease(*pool);
    *pool = nullptr;
}

void *queryTreePoolTake(QueryTreePool *pool, size_t wanted, size_t *size)
{
    if (pool) {
        std::lock_guard<std::mutex> guard(pool->lock);
        for (KeptBlock **at = &pool->kept; *at; at = &(*at)->next) {
            KeptBlock *block = *at;
            if (block->size < wanted) continue;
            *at = block->next;
            pool->keptBytes -= block->size;
            *size = block->size;
            return block;
        }
    }
    *size = wanted;
    return wanted >= sizeof(KeptBlock) ? std::malloc(wanted) : nullptr;
}

void queryTreePoolGive(QueryTreePool *pool, void *memory, size_t size)
{
    if (pool && size >= sizeof(KeptBlock)) {
        std::lock_guard<std::mutex> guard(pool->lock);
        if (pool->keptBytes + size <= kKeptMost) {
            auto *block = static_cast<KeptBlock *>(memory);
            block->next = pool->kept;
            block->size = size;
            pool->kept = block;
            pool->keptBytes += size;
            return;
        }
    }
    freeBlock(memory, size);
}
