/* query_list.h - internal to the query client: the ordered QueryParam list shared by the
 * option and attribute setters, the getters and the tree builder. Not part of the API. */
#ifndef ALERT_CLIENT_QUERY_LIST_H
#define ALERT_CLIENT_QUERY_LIST_H

#include "query/query.h"

#include <stddef.h>

/* First entry whose name equals name without regard to ASCII letter case, or null. */
QueryParam *queryListFind(QueryParam *list, const char *name);
/* Replace-or-append: an entry whose name equals name exactly gets a copy of value in its
 * place, otherwise a new entry is appended. 0, or -3 with the list unchanged. */
int32_t queryListSet(QueryParam **list, const char *name, const char *value);
/* As queryListSet with a copy of exactly length bytes of value. */
int32_t queryListSetBytes(QueryParam **list, const char *name, const char *value, size_t length);
/* As queryListSet, adopting value (a heap string) on success; on failure value is freed. */
int32_t queryListSetOwned(QueryParam **list, const char *name, char *value);
/* 1 when the entry's value still lives in the entry's own block (not separately allocated). */
int queryParamValueInline(const QueryParam *param);
/* Builds an entry in block, which must hold sizeof(QueryParam) + strlen(name) + 1 +
 * valueLength + 1 bytes: name and value follow the entry. */
void queryParamPlace(void *block, const char *name, const char *value, size_t valueLength);
/* A new DATA node whose first option, "NQIO NODE NAME" = the length bytes of name, shares the
 * node's allocation; null when memory is exhausted. queryObjectFree knows the layout. */
QueryObject *queryNodeCreate(const char *name, size_t length);

/* Releases every entry of *list and clears it. */
void queryListFree(QueryParam **list);

#endif
