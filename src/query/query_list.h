/* query_list.h - internal to the query client: the ordered QueryParam list shared by the
 * option and attribute setters, the getters and the tree builder. Not part of the API. */
#ifndef ALERT_CLIENT_QUERY_LIST_H
#define ALERT_CLIENT_QUERY_LIST_H

#include "query/query.h"

#include <stddef.h>

#if defined(__SANITIZE_ADDRESS__)
#define ARENA_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ARENA_ASAN 1
#endif
#endif

/* Under AddressSanitizer the bytes of an arena that no node holds are poisoned, so a node
 * used after its release is still reported, also while its block waits in a pool. */
#if defined(ARENA_ASAN)
#include <sanitizer/asan_interface.h>
#define ARENA_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define ARENA_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
#define ARENA_POISON(address, size) ((void)(address), (void)(size))
#define ARENA_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

/* A new arena holding one reference, its creator's, and one on pool (null: blocks come from
 * and go back to the heap); null when memory is exhausted. Every node taken from it holds one
 * more. Not locked: an answer is used by one thread at a time. */
QueryArena *queryArenaCreate(QueryTreePool *pool);
/* Drops one reference; the last one releases every block. Accepts null. */
void queryArenaRelease(QueryArena *arena);
/* The arena's one copy of name when name is "NQIO NODE NAME" or "NQIO NODE VALUE", else
 * null: the entries of an answer's nodes share it instead of each holding the text. */
char *queryArenaName(QueryArena *arena, const char *name);
/* size bytes (not zeroed) aligned for any entry, living as long as the arena; null when
 * memory is exhausted or size is 0. */
void *queryArenaTake(QueryArena *arena, size_t size);

/* One more reference on pool (not null). */
void queryTreePoolRetain(QueryTreePool *pool);
/* Drops one reference; the last one frees the kept blocks and the pool. Accepts null. */
void queryTreePoolRelease(QueryTreePool *pool);
/* A block of at least wanted bytes (wanted: at least two words), its whole size in *size: a
 * kept one of pool when one is large enough, else a new heap block; null when memory is
 * exhausted. */
void *queryTreePoolTake(QueryTreePool *pool, size_t wanted, size_t *size);
/* Keeps the block of size bytes for the next answer while the pool's bound allows (its bytes
 * past the first two words may stay poisoned), else frees it. A null pool frees it. */
void queryTreePoolGive(QueryTreePool *pool, void *memory, size_t size);

/* First entry whose name equals name without regard to ASCII letter case, or null. */
QueryParam *queryListFind(QueryParam *list, const char *name);
/* Replace-or-append: an entry whose name equals name exactly gets a copy of value in its
 * place, otherwise a new entry is appended. With an arena (the list's node's), new entries and
 * copies come from it and replaced values stay in it; without, from the heap. 0, or -3 with
 * the list unchanged. */
int32_t queryListSet(QueryArena *arena, QueryParam **list, const char *name, const char *value);
/* As queryListSet with a copy of exactly length bytes of value. */
int32_t queryListSetBytes(QueryArena *arena, QueryParam **list, const char *name, const char *value,
                          size_t length);
/* As queryListSet, taking over value (a heap string): adopted by a heap list, copied into the
 * arena and freed otherwise; on failure value is freed. */
int32_t queryListSetOwned(QueryArena *arena, QueryParam **list, const char *name, char *value);
/* 1 when the entry's value still lives in the entry's own block (not separately allocated). */
int queryParamValueInline(const QueryParam *param);
/* Builds an entry in block, which must hold sizeof(QueryParam) + strlen(name) + 1 +
 * valueLength + 1 bytes: name and value follow the entry. */
void queryParamPlace(void *block, const char *name, const char *value, size_t valueLength);
/* Builds an entry in block, which must hold sizeof(QueryParam) + valueLength + 1 bytes, named
 * by name (kept, not copied: an arena's shared copy); the value follows the entry. */
void queryParamPlaceNamed(void *block, char *name, const char *value, size_t valueLength);
/* A new DATA node whose first option, "NQIO NODE NAME" = the length bytes of name, shares the
 * node's block: taken from arena (the node then holds a reference to it) or, with a null
 * arena, allocated alone. Null when memory is exhausted. queryObjectFree knows both layouts. */
QueryObject *queryNodeCreate(QueryArena *arena, const char *name, size_t length);

/* The records of an answer parsed record by record (queryParseAnswerRecords). */
struct QueryRecords {
    char *text;                 /* the whole answer, owned */
    int charsetId;              /* the set it declares, as the tree builder takes it */
    const char *parserEncoding; /* what the parser is told (a constant), null: nothing */
    QueryTreePool *pool;        /* the blocks each record's tree takes (one reference) */
    unsigned *places;           /* two a record: its first byte in text and its length */
    size_t count;
    size_t capacity;
    void *parser; /* the parser the records are built with, kept between them */
};

/* New records without text or places, holding a reference on pool (may be null); null when
 * memory is exhausted. */
QueryRecords *queryRecordsCreate(QueryTreePool *pool, int charsetId, const char *parserEncoding);
/* Appends a record's place. 0, or -3 when memory ran out. */
int32_t queryRecordsAdd(QueryRecords *records, size_t offset, size_t length);
/* Releases the records, their text and their pool reference; accepts null. */
void queryRecordsFree(QueryRecords **records);
/* 1 when text can be parsed record by record (not converted, no document type declaration),
 * with the set and the parser's name for it; else 0. */
int queryRecordsFit(const char *text, int *charsetId, const char **parserEncoding);
/* The tree of text without its records, whose places go into records (text not yet taken);
 * null when the text does not parse or memory ran out (records then hold whatever places
 * the parse reached). */
QueryObject *queryBuildTreeRecords(QueryTreePool *pool, const char *text, QueryRecords *records);
/* Builds the tree of record index with the records' parser (made at the first); result 0 or
 * -3. */
QueryObject *queryBuildRecord(QueryRecords *records, size_t index, int32_t *result);

/* Releases every entry of a heap list (never an arena node's) and clears it. */
void queryListFree(QueryParam **list);

#endif
