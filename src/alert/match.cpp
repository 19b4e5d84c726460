/* match.cpp - one document against the search server: the command with its parameters and
 * query text, the exchange, the match count and the walk over the agent records. */
#include "alert/call.h"
#include "query/exchange.h"
#include "query/query.h"
#include "config/config.h"
#include "support/strings.h"

#include <stdlib.h>
#include <string.h>

namespace {
constexpr const char *kContentField = "ZNECONTENT";

/* Adds every name=value segment of the configured query parameters, in their order; 0 when
 * memory ran out and the command would go out without some of them. */
int addQueryParameterPairs(QueryObject *command, const char *parameters)
{
    if (parameters == nullptr || *parameters == '\0') return 1;
    char *copy = strDup(parameters);
    if (copy == nullptr) return 0;
    char *position = nullptr;
    int added = 1;
    for (char *segment = strToken(copy, "&", &position); segment != nullptr && added;
         segment = strToken(nullptr, "&", &position)) {
        char *equals = strchr(segment, '=');
        if (equals == nullptr) continue;
        *equals = '\0';
        added = querySetString(command, segment, equals + 1) != QUERY_NO_MEMORY;
    }
    free(copy);
    return added;
}

/* First value of a host field, or null when the document lacks it. */
const char *hostFieldValue(DocumentRecord *document, const char *field)
{
    if (alertHost->fieldValues == nullptr) return nullptr;
    char **values = nullptr;
    if (alertHost->fieldValues(document, field, &values) == 0 || values == nullptr) return nullptr;
    return values[0];
}

/* The text starts as "" and a failed append leaves it null; nothing is added after that, so a
 * query never goes out with a term missing. */
void put(char **text, const char *piece)
{
    if (*text != nullptr && strAppend(text, piece) != STRBUF_OK) *text = nullptr;
}

void appendContents(char **text, DocumentRecord *document)
{
    for (DocumentRecord *record = document; record != nullptr; record = record->next) {
        put(text, record->content);
        put(text, " ");
    }
    strTrim(*text);
}

/* The Text parameter: `"value":FIELD` terms joined by the boolean; ZNECONTENT contributes
 * the contents of the whole list. Null when memory ran out. */
char *buildQueryText(const AlertTask *task, DocumentRecord *document)
{
    char *text = strDup("");
    int count = task->fieldCount < task->fieldsCount ? task->fieldCount : task->fieldsCount;
    for (int i = 0; i < count; i++) {
        const char *field = task->fields[i];
        if (field != nullptr && strcmp(field, kContentField) == 0) {
            appendContents(&text, document);
            continue;
        }
        const char *value = field != nullptr ? hostFieldValue(document, field) : nullptr;
        if (value == nullptr) continue;
        if (text != nullptr && *text != '\0') {
            put(&text, " ");
            put(&text, task->fieldBoolean);
            put(&text, " ");
        }
        put(&text, "\"");
        put(&text, value);
        put(&text, "\":");
        put(&text, task->fieldMappings[i]);
    }
    return text;
}

/* The command for the document, or null (with a line) when memory ran out while building it:
 * a command with a parameter missing is never sent. */
QueryObject *buildCommand(const AlertTask *task, DocumentRecord *document)
{
    QueryObject *command = nullptr;
    const char *parameters = task->queryParameters;
    int failed = queryObjectCreate(QUERY_COMMAND, &command) != QUERY_OK;
    failed = failed || querySetBool(command, QUERY_OPT_METHOD, 1) != QUERY_OK;
    const char *action = task->queryAction ? "ACTION=Query" : "ACTION=SuggestOnText";
    failed = failed || querySetString(command, QUERY_OPT_COMMAND, action) != QUERY_OK;
    if (!failed && strFindNoCase(parameters, "maxresults") == nullptr)
        failed = querySetString(command, "MaxResults", "5000") != QUERY_OK;
    failed = failed || !addQueryParameterPairs(command, parameters);
    failed = failed || querySetString(command, "Print", "All") != QUERY_OK;
    if (!failed && strFindNoCase(parameters, "databasematch") == nullptr)
        failed = querySetString(command, "DatabaseMatch", "Agent") != QUERY_OK;
    char *text = failed ? nullptr : buildQueryText(task, document);
    failed = failed || text == nullptr;
    if (!failed && *text == '\0')
        alertLog(task, HOST_LOG_DOCUMENT, "Error, No input for KOVAServer.\n");
    failed = failed || querySetString(command, "Text", text) != QUERY_OK;
    free(text);
    if (failed) {
        alertLog(task, HOST_LOG_DOCUMENT,
                 "Error, could not build the query for KOVAServer: out of memory.\n");
        if (command != nullptr) queryObjectFree(&command);
    }
    return command;
}

/* The value, or null when absent; a value that could not be copied also sets *failed. */
char *nodeValue(QueryObject *record, const char *name, int *failed = nullptr)
{
    char *value = nullptr;
    int32_t result = queryGetNodeValue(record, name, &value);
    if (result == QUERY_NO_MEMORY && failed != nullptr) *failed = 1;
    if (result != QUERY_OK) return nullptr;
    return value;
}

void releaseAgent(AlertAgent *agent)
{
    char *texts[] = {agent->userName, agent->address, agent->name,
                     agent->training, agent->weight,  agent->links};
    for (char *text : texts) free(text);
    memset(agent, 0, sizeof *agent);
}

/* Reads one agent record; 0 when the record is skipped, -1 when memory ran out (a mail with
 * a value missing would go out with the bare placeholder word in its place). */
int readAgent(const AlertTask *task, QueryObject *record, AlertAgent *agent)
{
    int failed = 0;
    agent->userName = nodeValue(record, "USERNAME", &failed);
    agent->address = nodeValue(record, "EMAILADDRESS", &failed);
    agent->name = nodeValue(record, "NAME", &failed);
    agent->training = nodeValue(record, "TRAINING", &failed);
    agent->weight = nodeValue(record, "quil:weight", &failed);
    agent->links = nodeValue(record, "quil:links", &failed);
    if (failed) return -1;
    if (task->retrainedOnly && (agent->training == nullptr || strstr(agent->training, "~[") == nullptr))
        return 0;
    agent->wantsAttachment = task->alwaysSendAttachment;
    char *wish = nodeValue(record, task->attachmentUserField, &failed);
    if (wish != nullptr && configBoolWord(wish)) agent->wantsAttachment = 1;
    free(wish);
    if (task->testAddress != nullptr && *task->testAddress != '\0') {
        free(agent->address);
        agent->address = strDup(task->testAddress);
        failed = failed || agent->address == nullptr;
    }
    if (failed) return -1;
    if (agent->address == nullptr || *agent->address == '\0') {
        alertLog(task, HOST_LOG_DOCUMENT, "Warning, no email address set for user %s.\n",
                 agent->userName ? agent->userName : "(null)");
        return 0;
    }
    return 1;
}

void countMatches(AlertTask *task, QueryObject *answer)
{
    char *hits = nodeValue(answer, "quil:numhits");
    if (hits == nullptr) return;
    long long n = strtoll(hits, nullptr, 10);
    free(hits);
    alertLog(task, HOST_LOG_DOCUMENT, "Document matched %ld %s.\n", (long)n,
             n == 1 ? "agent" : "agents");
    alertCount(&task->matches, n);
}

void walkAgents(AlertCall *call, QueryObject *answer)
{
    for (QueryObject *record = queryFindNode(answer, "quil:hit"); record != nullptr;
         record = queryNextSibling(record)) {
        AlertAgent agent = {};
        int read = readAgent(call->task, record, &agent);
        if (read > 0) alertMailAgent(call, &agent);
        if (read < 0)
            alertLog(call->task, HOST_LOG_DOCUMENT, "Error, could not build alert mail for %s.\n",
                     agent.address ? agent.address : "an agent");
        releaseAgent(&agent);
    }
}
} // namespace

void alertProcessDocument(AlertTask *task, DocumentRecord *document)
{
    AlertCall call = {};
    call.task = task;
    call.document = document;
    if (mailBatchCreate(&call.batch, 19999) != MAIL_OK) call.batch = nullptr;
    call.plainList = stringBuilderCreate("");
    call.attachmentList = stringBuilderCreate("");

    if (document->title != nullptr) strTrim(document->title);
    if (task->attachFromReference) alertDownloadReference(&call);

    QueryObject *command = buildCommand(task, document);
    QueryObject *answer = nullptr;
    int result = command ? queryExecute(task->connection, command, &answer) : QUERY_BAD_PARAMETER;
    if (result != QUERY_OK) {
        // a command that could not be built has had its own line
        if (command != nullptr) alertLog(task, HOST_LOG_DOCUMENT, "Error, KOVAServer not found.\n");
        alertCount(&task->queryFailures, 1);
    } else if (!queryIsSuccess(answer)) {
        alertLog(task, HOST_LOG_DOCUMENT, "Error, KOVAServer responded with an error.\n");
    } else {
        countMatches(task, answer);
        walkAgents(&call, answer);
        if (task->sendToList) alertQueueListMails(&call);
    }
    if (answer != nullptr) queryObjectFree(&answer);
    if (command != nullptr) queryObjectFree(&command);
    alertFinishCall(&call);
}
