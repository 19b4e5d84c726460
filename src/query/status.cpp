/* status.cpp - what an answer says about its action: the success test, the status reader
 * with its table of symbolic error codes and its warning walk, and the error answer the
 * client writes itself when it cannot decrypt one. */
#include "query/query.h"
#include "query/query_list.h"
#include "support/strbuf.h"
#include "support/strops.h"

#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace
{

// One row of kCodes: the exact upper-case text an answer's errorcode element may carry, and the
// number queryErrorCodeNumber gives back for it.
struct SymbolicCode {
    const char *text;
    int32_t number;
};

constexpr std::array<SymbolicCode, 17> kCodes = {{
    {"ERROROVERFLOW", 2},
    {"ERRORFILENOTFOUND", 4},
    {"ERRORINTERNAL", 5},
    {"ERRORNOTIMPLEMENTED", 6},
    {"ERRORDEPRECATED", 7},
    {"ERRORCONFIGURATION", 8},
    {"ERRORDISKSPACE", 9},
    {"ERRORMEMORY", 10},
    {"ERRORTIMEOUT", 11},
    {"ERRORPERMISSION", 12},
    {"ERRORDIVIDE", 13},
    {"ERRORPARAMBAD", 14},
    {"ERRORPARAMMISSING", 15},
    {"ERRORPARAMINVALID", 16},
    {"ERRORPARAMOUTOFRANGE", 17},
    {"ERRORNOTARGETMATCHED", 18},
    {"ERRORENCRYPTIONFAILED", 19},
}};

constexpr int32_t kUnknownCode = 21;
constexpr int kFirstWarningRoom = 8;

// The node's text entry, found by a case-insensitive name match in its options list; null for a
// null node or a node that stored no text.
const char *nodeValue(const QueryObject *node)
{
    const QueryParam *entry = node ? queryListFind(node->options, QUERY_NODE_VALUE) : nullptr;
    return entry ? entry->value : nullptr;
}

const char *valueBelow(const QueryObject *node, const char *name)
{
    return nodeValue(queryFindBelow(const_cast<QueryObject *>(node), name));
}

// The first run of decimal digits; 0 when there is none. Saturates instead of overflowing.
int32_t firstNumber(const char *text)
{
    if (!text) return 0;
    while (*text && (*text < '0' || *text > '9'))
        ++text;
    long long number = 0;
    // Example: "NQICLIENT-3" skips to the 3 and yields 3, since the minus sign is not a digit;
    // "99999999999" is held at INT32_MAX after each further digit.
    for (; *text >= '0' && *text <= '9'; ++text)
        if ((number = number * 10 + (*text - '0')) > INT32_MAX) number = INT32_MAX;
    return static_cast<int32_t>(number);
}

// Fills the error fields only when responsedata holds an error element, so an ERROR answer without
// one keeps the code kUnknownCode that the status was given on release.
void readError(const QueryObject *tree, QueryStatus *status)
{
    const QueryObject *data = queryFindBelow(const_cast<QueryObject *>(tree), "responsedata");
    const QueryObject *error =
        data ? queryFindBelow(const_cast<QueryObject *>(data), "error") : nullptr;
    if (!error) return;
    status->errorNumber = firstNumber(valueBelow(error, "errorid"));
    status->errorString = strDup(valueBelow(error, "errorstring"));
    status->errorDescription = strDup(valueBelow(error, "errordescription"));
    status->errorCode = queryErrorCodeNumber(valueBelow(error, "errorcode"));
}

// Expects a released status, with warningCount 0 and warnings null, because room starts at 0 here
// and is matched against warningCount.
int32_t readWarnings(const QueryObject *tree, QueryStatus *status)
{
    QueryObject *data = queryFindBelow(const_cast<QueryObject *>(tree), "responsedata");
    QueryObject *warning = data ? queryFindBelow(data, "quil:warning") : nullptr;
    int room = 0;
    while (warning) {
        if (status->warningCount == room) {
            int wanted = room ? room * 2 : kFirstWarningRoom;
            // Room grows 8, 16, 32 and so on. If growth fails, the warnings stored so far stay in
            // status for queryStatusRelease to free.
            void *grown = room < INT_MAX / 2
                              ? std::realloc(status->warnings, sizeof(char *) * wanted)
                              : nullptr;
            if (!grown) return QUERY_OUT_OF_MEMORY;
            status->warnings = static_cast<char **>(grown);
            room = wanted;
        }
        status->warnings[status->warningCount++] = strDup(nodeValue(warning));
        // Each search starts at the next sibling of the last warning found, and the loop ends when
        // a search yields null.
        warning = queryFindBelow(warning->nextSibling, "quil:warning");
    }
    return QUERY_OK;
}

} // namespace

int32_t queryErrorCodeNumber(const char *code)
{
    // The prefix test is case-sensitive and needs at least one byte after "ERROR". "ERRORMEMORY"
    // gives 10, while "errormemory" and "ERROR" give kUnknownCode.
    if (!code || std::strlen(code) < 6 || std::strncmp(code, "ERROR", 5) != 0) return kUnknownCode;
    for (const SymbolicCode &entry : kCodes)
        if (std::strcmp(entry.text, code) == 0) return entry.number;
    return kUnknownCode;
}

int32_t queryIsSuccess(const QueryObject *tree)
{
    if (!tree || tree->kind != QUERY_DATA) return 0;
    const char *value = nodeValue(queryFindNode(const_cast<QueryObject *>(tree), "response"));
    // The value must be exactly seven bytes and match "success" in any letter case, so "Success"
    // passes here. queryGetStatus, by contrast, takes only "SUCCESS".
    return value && strlen(value) == 7 && strFindNoCase(value, "success") == value;
}

int32_t queryStatusRelease(QueryStatus *status)
{
    if (!status) return QUERY_BAD_PARAMETER;
    std::free(status->errorString);
    std::free(status->errorDescription);
    for (int i = 0; i < status->warningCount; ++i)
        std::free(status->warnings[i]);
    std::free(status->warnings);
    *status = QueryStatus{};
    // A released status reads as an unknown error, not as success, until queryGetStatus sets
    // something else.
    status->errorCode = kUnknownCode;
    return QUERY_OK;
}

int32_t queryGetStatus(const QueryObject *tree, QueryStatus *status)
{
    if (!tree || !status) return QUERY_BAD_PARAMETER;
    // Frees whatever status holds, so status must be zeroed or the result of an earlier call. A
    // response that is missing, or that is neither SUCCESS nor ERROR, returns QUERY_OK with status
    // 0.
    queryStatusRelease(status);
    const char *response = valueBelow(tree, "response");
    if (!response) return QUERY_OK;
    if (std::strcmp(response, "SUCCESS") == 0) {
        status->status = 1;
        status->errorCode = 0;
        return readWarnings(tree, status);
    }
    if (std::strcmp(response, "ERROR") == 0) {
        status->status = 2;
        readError(tree, status);
    }
    return QUERY_OK;
}

int32_t queryErrorAnswer(int32_t result, char **answer)
{
    if (!answer) return QUERY_BAD_PARAMETER;
    // The result goes into errorid, so a result of -3 gives "NQICLIENT-3". readError then reads
    // that back as the number 3. On failure *answer is left unchanged.
    char *text = formatString(
        "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>"
        "<quilresponse xmlns:quil=\"%s\">"
        "<action>UNKNOWN</action><response>ERROR</response>"
        "<responsedata><error>"
        "<errorid>NQICLIENT%ld</errorid>"
        "<errorstring>Decryption Failed</errorstring>"
        "<errordescription>Failed to decrypt encrypted response. Check your decryption keys "
        "are correct</errordescription>"
        "<errorcode>ERRORDECRYPTIONFAILED</errorcode>"
        "</error></responsedata></quilresponse>",
        QUERY_RESPONSE_NAMESPACE, static_cast<long>(result));
    if (!text) return QUERY_OUT_OF_MEMORY;
    *answer = text;
    return QUERY_OK;
}
