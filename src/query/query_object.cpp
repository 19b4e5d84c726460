/* query_object.cpp - creation and release of query objects, and the arena a parsed answer's
 * nodes are carved from; release walks a whole answer tree and the following siblings without
 * recursion, so any nesting depth is safe. */
#include "query/query.h"
#include "query/query_list.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

// The answer cache lives in its own module; a connection can only hold a cache when that
// module is linked, so a weak reference is enough to release one.
extern "C" int responseCacheFree(QueryObject *connection) __attribute__((weak));

// An answer of a few megabytes holds hundreds of thousands of nodes and entries; carving them
// from a few large blocks instead of one heap block each halves the time to build the tree
// and makes releasing it nearly free. Blocks grow to kArenaLargest; a larger request gets a
// block of its own. Under AddressSanitizer the unused part of a block and every released node
// are poisoned, so a node used after its release is still reported.
struct ArenaBlock {
    ArenaBlock *next;
    size_t size; // bytes of data after the header
    size_t used;
};

struct QueryArena {
    ArenaBlock *blocks;  // the newest first
    QueryTreePool *pool; // where blocks come from and go back to; null: the heap
    size_t references;  // the creator's, and one per node taken
    size_t nextSize;
    // Every node of an answer names its entries with the same two texts: one copy of each.
    char nodeName[sizeof(QUERY_NODE_NAME)];
    char nodeValue[sizeof(QUERY_NODE_VALUE)];
};

namespace
{

constexpr size_t kArenaAlign = 8;
constexpr size_t kArenaFirst = 64 * 1024;
constexpr size_t kArenaLargest = 1024 * 1024;

unsigned char *blockData(ArenaBlock *block)
{
    return reinterpret_cast<unsigned char *>(block + 1);
}

bool addBlock(QueryArena *arena, size_t wanted)
{
    size_t size = wanted > arena->nextSize ? wanted : arena->nextSize;
    if (size > SIZE_MAX - sizeof(ArenaBlock)) return false;
    size_t got = 0;
    auto *block = static_cast<ArenaBlock *>(
        queryTreePoolTake(arena->pool, sizeof(ArenaBlock) + size, &got));
    if (!block) return false;
    block->next = arena->blocks;
    block->size = got - sizeof(ArenaBlock);
    block->used = 0;
    arena->blocks = block;
    if (arena->nextSize < kArenaLargest) arena->nextSize *= 2;
    ARENA_POISON(blockData(block), block->size);
    return true;
}

} // namespace

QueryArena *queryArenaCreate(QueryTreePool *pool)
{
    auto *arena = static_cast<QueryArena *>(std::calloc(1, sizeof(QueryArena)));
    if (!arena) return nullptr;
    if (pool) queryTreePoolRetain(pool);
    arena->pool = pool;
    arena->references = 1;
    arena->nextSize = kArenaFirst;
    std::memcpy(arena->nodeName, QUERY_NODE_NAME, sizeof(QUERY_NODE_NAME));
    std::memcpy(arena->nodeValue, QUERY_NODE_VALUE, sizeof(QUERY_NODE_VALUE));
    return arena;
}

char *queryArenaName(QueryArena *arena, const char *name)
{
    if (std::strcmp(name, QUERY_NODE_NAME) == 0) return arena->nodeName;
    if (std::strcmp(name, QUERY_NODE_VALUE) == 0) return arena->nodeValue;
    return nullptr;
}

void queryArenaRelease(QueryArena *arena)
{
    if (!arena || --arena->references > 0) return;
    ArenaBlock *block = arena->blocks;
    while (block) {
        ArenaBlock *next = block->next;
        // a kept block stays poisoned until an arena takes its bytes again
        ARENA_POISON(blockData(block), block->size);
        queryTreePoolGive(arena->pool, block, sizeof(ArenaBlock) + block->size);
        block = next;
    }
    queryTreePoolRelease(arena->pool);
    std::free(arena);
}

void *queryArenaTake(QueryArena *arena, size_t size)
{
    if (!arena || size == 0 || size > SIZE_MAX - kArenaAlign) return nullptr;
    size = (size + kArenaAlign - 1) & ~(kArenaAlign - 1);
    ArenaBlock *block = arena->blocks;
    if (!block || block->size - block->used < size) {
        if (!addBlock(arena, size)) return nullptr;
        block = arena->blocks;
    }
    unsigned char *taken = blockData(block) + block->used;
    block->used += size;
    ARENA_UNPOISON(taken, size);
    return taken;
}

namespace
{

// A node from queryNodeCreate carries its name entry inside its own block, right after the
// node; that entry stays first in the list because entries are never removed. Every other
// object is allocated one byte longer, so no separately allocated entry can start there.
QueryParam *embeddedName(QueryObject *object)
{
    return reinterpret_cast<QueryParam *>(object + 1);
}

void releaseHeapFields(QueryObject *object)
{
    queryTreePoolFree(&object->treePool);
    queryRecordsFree(&object->records);
    std::free(object->proxyHost);
    std::free(object->proxyUser);
    std::free(object->proxyPassword);
    if (object->cache && !object->cacheShared && responseCacheFree) responseCacheFree(object);
}

void releaseOwn(QueryObject *object)
{
    QueryParam *embedded = embeddedName(object);
    if (object->options == embedded) {
        object->options = embedded->next;
        if (!queryParamValueInline(embedded)) std::free(embedded->value);
    }
    queryListFree(&object->options);
    queryListFree(&object->attributes);
    releaseHeapFields(object);
    std::free(object);
}

// Releases one node the walk reached: an object of its own is freed; an arena node gives
// back what the heap holds for it (rare: proxy texts or a cache) and its reference, its
// entries staying in the arena until the answer's last node goes.
void releaseNode(QueryObject *node)
{
    QueryArena *arena = node->arena;
    if (!arena) return releaseOwn(node);
    releaseHeapFields(node);
    ARENA_POISON(node, sizeof(QueryObject));
    queryArenaRelease(arena);
}

} // namespace

int32_t queryObjectCreate(int32_t kind, QueryObject **object)
{
    if (!object) return QUERY_BAD_PARAMETER;
    auto *created = static_cast<QueryObject *>(std::calloc(1, sizeof(QueryObject) + 1));
    if (!created) return QUERY_BAD_PARAMETER;
    created->kind = kind;
    *object = created;
    return QUERY_OK;
}

QueryObject *queryNodeCreate(QueryArena *arena, const char *name, size_t length)
{
    size_t extra = sizeof(QueryParam) + sizeof(QUERY_NODE_NAME) + 1;
    if (length > SIZE_MAX / 2 - sizeof(QueryObject) - extra) return nullptr;
    extra += length;
    QueryObject *node = nullptr;
    if (arena) {
        // the entry's name is the arena's shared copy, so only the value follows the entry
        extra -= sizeof(QUERY_NODE_NAME);
        node = static_cast<QueryObject *>(queryArenaTake(arena, sizeof(QueryObject) + extra));
        if (!node) return nullptr;
        std::memset(node, 0, sizeof *node);
        node->arena = arena;
        ++arena->references;
        queryParamPlaceNamed(embeddedName(node), arena->nodeName, name, length);
    } else {
        node = static_cast<QueryObject *>(std::calloc(1, sizeof(QueryObject) + extra));
        if (!node) return nullptr;
        queryParamPlace(embeddedName(node), QUERY_NODE_NAME, name, length);
    }
    node->kind = QUERY_DATA;
    node->options = embeddedName(node);
    return node;
}

int32_t queryObjectFree(QueryObject **object)
{
    if (!object || !*object) return QUERY_BAD_PARAMETER;
    // Each node's children are spliced into the chain right after it before it is released,
    // so the walk needs no memory of its own: a release cannot fail and leak the tree.
    QueryObject *current = *object;
    while (current) {
        if (QueryObject *last = current->firstChild) {
            while (last->nextSibling)
                last = last->nextSibling;
            last->nextSibling = current->nextSibling;
            current->nextSibling = current->firstChild;
        }
        QueryObject *next = current->nextSibling;
        releaseNode(current);
        current = next;
    }
    *object = nullptr;
    return QUERY_OK;
}
