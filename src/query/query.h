/* query.h - the query client's objects: CONNECTION, COMMAND and DATA nodes with their ordered
 * parameter lists and typed access, the client's result codes, the answer tree (parse, build,
 * search, navigation) and the status, error record and warnings of an answer. */
#ifndef ALERT_CLIENT_QUERY_H
#define ALERT_CLIENT_QUERY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Object kinds; stored unchanged, creation does not test them. */
#define QUERY_CONNECTION 1
#define QUERY_COMMAND 2
#define QUERY_DATA 3

/* The client's result codes; queryErrorText gives their texts. */
#define QUERY_OK 0
#define QUERY_BAD_PARAMETER (-1)
#define QUERY_CANNOT_CONNECT (-2)
#define QUERY_OUT_OF_MEMORY (-3)
#define QUERY_NOT_FOUND (-4)
#define QUERY_BAD_TAG_VALUE (-5)
#define QUERY_NOT_MULTIPART (-6)
#define QUERY_FILE_NOT_FOUND (-7)
#define QUERY_ENCODING_ERROR (-8)
#define QUERY_XML_ERROR (-9)
#define QUERY_ENCRYPTION_ERROR (-10)
#define QUERY_DECRYPTION_ERROR (-11)
#define QUERY_NOT_IMPLEMENTED (-12)

/* Option names a CONNECTION reads. */
#define QUERY_OPT_HOST "NQIO HOST"
#define QUERY_OPT_PORT "NQIO PORT"
#define QUERY_OPT_RETRIES "NQIO RETRIES"
#define QUERY_OPT_TIMEOUT "NQIO TIMEOUT"
#define QUERY_OPT_PROXY_HOSTNAME "NQIO PROXY HOSTNAME"
#define QUERY_OPT_PROXY_PORT "NQIO PROXY PORT"
#define QUERY_OPT_PROXY_USERNAME "NQIO PROXY USERNAME"
#define QUERY_OPT_PROXY_PASSWORD "NQIO PROXY PASSWORD"
#define QUERY_OPT_ENCRYPTION "NQIO ENCRYPTION"
#define QUERY_OPT_ENCRYPTION_TYPE "NQIO ENCRYPTION TYPE"
#define QUERY_ENCRYPTION_TYPE_TEA "NQIO ENCRYPTION TYPE TEA"
#define QUERY_OPT_SECKEY1 "NQIO SECKEY1"
#define QUERY_OPT_SECKEY2 "NQIO SECKEY2"
#define QUERY_OPT_SECKEY3 "NQIO SECKEY3"
#define QUERY_OPT_SECKEY4 "NQIO SECKEY4"
#define QUERY_OPT_CACHE_SIZE "NQIO CACHE SIZE"
/* Option names a COMMAND reads; its other entries are parameters of the action. */
#define QUERY_OPT_COMMAND "NQIO COMMAND"
#define QUERY_OPT_METHOD "NQIO METHOD"
#define QUERY_OPT_MULTIPART "NQIO MULTIPART"
#define QUERY_OPT_DONTCACHE "NQIO DONTCACHE"
#define QUERY_OPT_IDXDATA "NQIO IDXDATA"
#define QUERY_OPT_ENCRYPTRESPONSE "ENCRYPTRESPONSE"
/* Entries of a DATA node; QUERY_OPT_DATA only on the root of a parsed answer. */
#define QUERY_NODE_NAME "NQIO NODE NAME"
#define QUERY_NODE_VALUE "NQIO NODE VALUE"
#define QUERY_OPT_DATA "NQIO DATA"

/* The server's response namespace, named by the client's own error answer. */
#define QUERY_RESPONSE_NAMESPACE "http://schemas.quillon.example/quil/response"

/* One named text of an object's list. The object owns the entry and both strings; name is
 * never empty, value never null (possibly empty). */
typedef struct QueryParam {
    char *name;
    char *value;
    struct QueryParam *next;
} QueryParam;

/* Answer cache of a CONNECTION; defined by the cache's own header. */
typedef struct ResponseCache ResponseCache;

/* Blocks the nodes of a parsed answer are carved from; internal to the query client. */
typedef struct QueryArena QueryArena;
/* Blocks kept between the answers of one connection, so that each answer's tree reuses the
 * memory the one before it was built in instead of faulting in fresh pages. */
typedef struct QueryTreePool QueryTreePool;
/* The records of an answer parsed record by record: its text and where each record lies in
 * it; internal to the query client. */
typedef struct QueryRecords QueryRecords;

/* A CONNECTION, COMMAND or DATA node. The lists keep insertion order. The tree links are used
 * by DATA nodes only; the cache and proxy fields by a CONNECTION only. arena is set on the
 * nodes of a parsed answer: they and their entries live in blocks the answer owns, released
 * when its last node is freed; null for an object allocated on its own. */
typedef struct QueryObject {
    int32_t kind;
    QueryParam *options;
    QueryParam *attributes;
    struct QueryObject *firstChild;
    struct QueryObject *nextSibling;
    struct QueryObject *lastChild;
    struct QueryObject *parent;
    int32_t cacheShared;
    ResponseCache *cache;
    int32_t proxyPort;
    char *proxyHost;
    char *proxyUser;
    char *proxyPassword;
    QueryArena *arena;
    QueryTreePool *treePool; /* CONNECTION: its answers' blocks, made at its first answer */
    QueryRecords *records;   /* root of an answer parsed record by record, else null */
} QueryObject;

/* Status of an answer as read by queryGetStatus. Start from a zero-filled record; release
 * what it holds with queryStatusRelease. */
typedef struct QueryStatus {
    int32_t status;         /* 0 none or unrecognised, 1 success, 2 error */
    int32_t errorCode;      /* symbolic code's number; 0 for success; 21 when none was read */
    char *errorString;      /* "errorstring", null when missing */
    char *errorDescription; /* "errordescription", null when missing */
    int32_t errorNumber;    /* first run of digits in "errorid", 0 when none */
    int32_t warningCount;
    char **warnings; /* warningCount texts (an entry is null for a warning without text) */
} QueryStatus;

/* ---- objects and their lists ---- */

/* A new zero-filled object of the given kind in *object. 0; -1 when object is null or the
 * object cannot be allocated (*object is then left unchanged). */
int32_t queryObjectCreate(int32_t kind, QueryObject **object);

/* Releases *object, its whole subtree and every following sibling with their subtrees (lists,
 * strings, proxy fields, an owned cache), without recursion and without allocating, and clears
 * *object. 0; -1 when object or *object is null. */
int32_t queryObjectFree(QueryObject **object);

/* Adds name=value to the options: an entry whose name equals name exactly (case-sensitive)
 * gets the new value in its place, otherwise the entry is appended. The name "NQIO COMMAND"
 * (exactly) stores "ACTION=" + value unless the value begins with "/" or contains "ACTION="
 * in any letter case. 0; -1 for a null object, a null or empty name or a null value; -3 on
 * allocation failure. The list is unchanged on failure. */
int32_t querySetString(QueryObject *object, const char *name, const char *value);
/* As querySetString with value in decimal ("-7", "0"). */
int32_t querySetLong(QueryObject *object, const char *name, int32_t value);
/* As querySetString with "true" for a non-zero flag, else "false". */
int32_t querySetBool(QueryObject *object, const char *name, int32_t flag);

/* Looks name up without regard to letter case, first match in list order. 0 and a new copy of
 * the value in *value (an empty value gives ""); -1 for a null object or out pointer or a null
 * or empty name; -4 when absent; -3 when the copy fails. *value is written only on 0. */
int32_t queryGetString(const QueryObject *object, const char *name, char **value);
/* Reads the value as a decimal number (leading white space, optional sign, digits up to the
 * first other byte; no digits reads 0). 0; -1 bad argument or null out pointer; -4 absent;
 * -5 empty value. On -4 and -5 *value keeps what the caller put there. */
int32_t queryGetInt(const QueryObject *object, const char *name, int *value);
/* As queryGetInt, into a signed 32-bit number. */
int32_t queryGetLong(const QueryObject *object, const char *name, int32_t *value);
/* As queryGetInt, reading the value by the boolean word rule (y/on/true are true, n/off/false
 * false, otherwise a non-zero leading number); *flag becomes 1 or 0. */
int32_t queryGetBool(const QueryObject *object, const char *name, int32_t *flag);

/* Adds name=value to the attribute list by the same replace-or-append rule. 0; -1 for a null
 * object, an object that is not DATA, a null or empty name or a null or empty value; -3 on
 * allocation failure. */
int32_t querySetAttribute(QueryObject *object, const char *name, const char *value);
/* Attribute lookup as queryGetString (case-insensitive, first match). */
int32_t queryGetAttribute(const QueryObject *object, const char *name, char **value);

/* Static text of a result code of the table above; "Unknown Error" for any other code. */
const char *queryErrorText(int32_t code);

/* ---- the answer tree ---- */

/* Parses an answer into a tree of DATA nodes rooted at the document element. *tree must be
 * null. The text is trimmed in place; when it does not parse, control bytes (below 32 but tab,
 * LF, CR) and then bytes above 127 are replaced in place by spaces and the parse retried.
 * 0 and the tree; -9 and an unparsable-answer tree (a nameless DATA node with an "error"
 * record); either way the root carries "NQIO DATA" with the text as trimmed and replaced.
 * -1 with *tree unchanged when tree is null, *tree is set, or the text is null or empty;
 * -3 when not even the error tree can be built. */
int32_t queryParseAnswer(QueryObject **tree, char *answer);

/* queryParseAnswer with the tree's blocks taken from pool and given back to it when the tree
 * is freed (null: from the heap, as queryParseAnswer). The pool lives on while a tree of it
 * does. */
int32_t queryParseAnswerIn(QueryTreePool *pool, QueryObject **tree, char *answer);
/* queryParseAnswerIn for an answer with many records, whose tree would take several times the
 * answer's own size: takes over answer (a heap string, released with the tree, or at once on
 * every failure) and keeps it with the tree instead of a copy. The records (the first
 * "quil:hit" element and every element after it under the same parent) are not built with
 * the tree: queryRecordCount counts them and queryRecordOpen builds one at a time. An answer
 * the parse must convert (a set other than UTF-8 and ISO-8859-1), one with a document type
 * declaration and one that does not parse is read whole as queryParseAnswerIn reads it, with
 * "NQIO DATA" and its records in the tree. Results as queryParseAnswerIn. */
int32_t queryParseAnswerRecords(QueryTreePool *pool, QueryObject **tree, char *answer);
/* The records a tree of queryParseAnswerRecords kept aside; -1 when it kept none aside (its
 * records are nodes of the tree). */
int32_t queryRecordCount(const QueryObject *tree);
/* Builds record index (from 0) of such a tree as a tree of its own, its root the record's
 * element, exactly as the whole parse would have built it; the caller frees it. 0; -1 for a
 * bad argument or index (*record unchanged); -3 when it could not be built (memory ran out). */
int32_t queryRecordOpen(const QueryObject *tree, int32_t index, QueryObject **record);
/* The answer text a parsed tree came from (trimmed and sanitised as parsed), borrowed from
 * the tree; null when it holds none. */
const char *queryAnswerText(const QueryObject *tree);
/* A new empty pool, null when memory is exhausted; it keeps at most 16 MiB between answers. */
QueryTreePool *queryTreePoolCreate(void);
/* Drops the holder's reference and clears *pool; the blocks go back to the system once no
 * tree built from them lives on. Accepts null. */
void queryTreePoolFree(QueryTreePool **pool);

/* Builds the tree of one XML text, honouring its declared character set (answers declaring
 * another set than UTF-8 or ISO-8859-1 are converted for the parse and their texts converted
 * back). Null for a null or empty text, an unknown or missing declared encoding, a failed
 * conversion or a parse error. The caller frees the tree with queryObjectFree. */
QueryObject *queryBuildTree(const char *text);
/* queryBuildTree with the tree's blocks from pool (null: the heap). */
QueryObject *queryBuildTreeIn(QueryTreePool *pool, const char *text);

/* First node, in this order: node, its descendants depth-first, then each following sibling
 * of node with its descendants, whose trimmed name equals the trimmed name without regard to
 * letter case. Null for a null node or a null or empty name, or when none matches. Iterative;
 * never climbs above node's own level. */
QueryObject *queryFindNode(QueryObject *node, const char *name);
/* node itself when its name matches, else queryFindNode from its first child: the node and
 * its descendants only, never its following siblings. */
QueryObject *queryFindBelow(QueryObject *node, const char *name);
/* Value of the node queryFindBelow(node, name) finds: 0 with a copy in *value, or 0 with *value
 * set to null when that node has no value; -4 when nothing matches; -1 for a null node, a null
 * or empty name or a null out pointer; -3 when the copy fails. */
int32_t queryGetNodeValue(QueryObject *node, const char *name, char **value);
/* Next sibling or first child; null for a null node. */
QueryObject *queryNextSibling(const QueryObject *node);
QueryObject *queryFirstChild(const QueryObject *node);
/* Appends child as parent's last child and sets child's parent. 0; -1 for a null argument. */
int32_t queryAddChild(QueryObject *parent, QueryObject *child);
/* Attaches, as node's first child, an "error" node with the children "errorid",
 * "errorstring", "errordescription" and "errorcode" holding the four texts. 0; -1 when node is
 * null or not DATA or a text is null or empty; the failing step's result when the "error" or
 * "errorcode" node cannot be built (nothing is attached then); a failure for one of the other
 * three only leaves it out. */
int32_t queryAddError(QueryObject *node, const char *errorid, const char *errorstring,
                      const char *errordescription, const char *errorcode);

/* ---- status of an answer ---- */

/* 1 when the first "response" element of the tree reads "success" in any letter case, else 0
 * (also for a null tree or one that is not DATA). */
int32_t queryIsSuccess(const QueryObject *tree);
/* Releases what status holds and resets it (status 0, error code 21), then reads the answer's
 * status (1 "SUCCESS", 2 "ERROR", exact), its error record and its "quil:warning" texts.
 * 0, also when the answer holds no status; -1 for a null argument; -3 when the warning list
 * cannot grow (the warnings found so far are kept). */
int32_t queryGetStatus(const QueryObject *tree, QueryStatus *status);
/* Releases the texts and warnings of status and resets it as queryGetStatus does. 0; -1 for a
 * null record. */
int32_t queryStatusRelease(QueryStatus *status);
/* Number of a symbolic error code ("ERRORPARAMMISSING" gives 15); 21 for any other text,
 * null included. The comparison is exact. */
int32_t queryErrorCodeNumber(const char *code);
/* The error answer the client substitutes for an answer it cannot decrypt, with errorid
 * "NQICLIENT" and result in decimal. 0 and a new text in *answer; -1 for a null out pointer;
 * -3 on allocation failure. */
int32_t queryErrorAnswer(int32_t result, char **answer);

#ifdef __cplusplus
}
#endif

#endif
