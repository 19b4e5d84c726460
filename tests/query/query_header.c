/* query_header.c - the query client header is usable from C. */
#include "query/query.h"

int queryHeaderCompilesAsC(void);

int queryHeaderCompilesAsC(void)
{
    QueryObject *command = 0;
    QueryStatus status = {0};
    if (queryObjectCreate(QUERY_COMMAND, &command) != QUERY_OK) return -1;
    querySetString(command, QUERY_OPT_COMMAND, "Query");
    queryObjectFree(&command);
    return queryStatusRelease(&status);
}
