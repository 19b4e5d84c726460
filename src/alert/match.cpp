/* match.cpp - one document against the search server: the command with its parameters and
 * query text, the exchange, the match count and the walk over the agent records. */
#include "alert/call.h"
#include "query/exchange.h"
#include "query/query.h"
#include "config/config.h"
#include "support/strings.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace {
constexpr const char *kContentField = "ZNECONTENT";
constexpr int kNamedWithoutAddress = 10;

/* Adds every name=value segment of the configured query parameters, in their order. */
void addQueryParameterPairs(QueryObject *command, const char *parameters)
{
    if (parameters == nullptr || *parameters == '\0') return;
    char *copy = strDup(parameters);
    char *position = nullptr;
    for (char *segment = strToken(copy, "&", &position); segment != nullptr;
         segment = strToken(nullptr, "&", &position)) {
        char *equals = strchr(segment, '=');
        if (equals == nullptr) continue;
        *equals = '\0';
        querySetString(command, segment, equals + 1);
    }
    free(copy);
}

/* First value of a host field, or null when the document lacks it. */
const char *hostFieldValue(DocumentRecord *document, const char *field)
{
    if (alertHost->fieldValues == nullptr) return nullptr;
    char **values = nullptr;
    if (alertHost->fieldValues(document, field, &values) == 0 || values == nullptr) return nullptr;
    return values[0];
}

void appendContents(char **text, DocumentRecord *document)
{
    for (DocumentRecord *record = document; record != nullptr; record = record->next) {
        strAppend(text, record->content);
        strAppend(text, " ");
    }
    strTrim(*text);
}

/* The Text parameter: `"value":FIELD` terms joined by the boolean; ZNECONTENT contributes
 * the contents of the whole list. */
char *buildQueryText(const AlertTask *task, DocumentRecord *document)
{
    char *text = nullptr;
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
            strAppend(&text, " ");
            strAppend(&text, task->fieldBoolean);
            strAppend(&text, " ");
        }
        strAppend(&text, "\"");
        strAppend(&text, value);
        strAppend(&text, "\":");
        strAppend(&text, task->fieldMappings[i]);
    }
    return text;
}

QueryObject *buildCommand(const AlertTask *task, const char *text)
{
    QueryObject *command = nullptr;
    if (queryObjectCreate(QUERY_COMMAND, &command) != QUERY_OK) return nullptr;
    const char *parameters = task->queryParameters;
    querySetBool(command, QUERY_OPT_METHOD, 1);
    querySetString(command, QUERY_OPT_COMMAND,
                   task->queryAction ? "ACTION=Query" : "ACTION=SuggestOnText");
    if (strFindNoCase(parameters, "maxresults") == nullptr)
        querySetString(command, "MaxResults", "5000");
    addQueryParameterPairs(command, parameters);
    querySetString(command, "Print", "All");
    if (strFindNoCase(parameters, "databasematch") == nullptr)
        querySetString(command, "DatabaseMatch", "Agent");
    if (task->encryptResponse) querySetString(command, QUERY_OPT_ENCRYPTRESPONSE, "true");
    if (*text == '\0') alertLog(task, HOST_LOG_DOCUMENT, "Error, No input for KOVAServer.\n");
    querySetString(command, "Text", text);
    return command;
}

char *nodeValue(QueryObject *record, const char *name)
{
    char *value = nullptr;
    if (queryGetNodeValue(record, name, &value) != QUERY_OK) return nullptr;
    return value;
}

void releaseAgent(AlertAgent *agent)
{
    char *texts[] = {agent->userName, agent->address, agent->name,
                     agent->training, agent->weight,  agent->links};
    for (char *text : texts) free(text);
    memset(agent, 0, sizeof *agent);
}

enum AgentVerdict { AGENT_SKIPPED, AGENT_NO_ADDRESS, AGENT_TO_MAIL };

/* Reads one agent record, its texts in UTF-8 whatever set the answer came in, and says
 * whether it is mailed. */
AgentVerdict readAgent(const AlertTask *task, QueryObject *record, int charsetId,
                       AlertAgent *agent)
{
    agent->userName = nodeValue(record, "USERNAME");
    agent->address = nodeValue(record, "EMAILADDRESS");
    agent->name = nodeValue(record, "NAME");
    agent->training = nodeValue(record, "TRAINING");
    agent->weight = nodeValue(record, "quil:weight");
    agent->links = nodeValue(record, "quil:links");
    char **texts[] = {&agent->userName, &agent->address, &agent->name,
                      &agent->training, &agent->weight,  &agent->links};
    for (char **text : texts) alertValueToUtf8(text, charsetId);
    if (task->retrainedOnly && (agent->training == nullptr || strstr(agent->training, "~[") == nullptr))
        return AGENT_SKIPPED;
    agent->wantsAttachment = task->alwaysSendAttachment;
    char *wish = nodeValue(record, task->attachmentUserField);
    if (wish != nullptr && configBoolWord(wish)) agent->wantsAttachment = 1;
    free(wish);
    if (task->testAddress != nullptr && *task->testAddress != '\0') {
        free(agent->address);
        agent->address = strDup(task->testAddress);
    }
    if (agent->address == nullptr || *agent->address == '\0') return AGENT_NO_ADDRESS;
    return AGENT_TO_MAIL;
}

int countRecords(QueryObject *answer)
{
    int n = 0;
    for (QueryObject *record = queryFindNode(answer, "quil:hit"); record != nullptr;
         record = queryNextSibling(record))
        n++;
    return n;
}

/* The counter follows the server's figure; a figure below zero adds nothing, and the sum
 * holds at the largest count rather than wrap. A server that matched more agents than it
 * returned was held by MaxResults: those agents get no mail, so the user hears which key
 * lets them through. */
void countMatches(AlertTask *task, QueryObject *answer)
{
    char *hits = nodeValue(answer, "quil:numhits");
    if (hits == nullptr) return;
    long long n = strtoll(hits, nullptr, 10);
    free(hits);
    alertLog(task, HOST_LOG_DOCUMENT, "Document matched %lld %s.\n", n,
             n == 1 ? "agent" : "agents");
    if (n <= 0) return;
    long long sum = (long long)task->matches + (n > INT32_MAX ? INT32_MAX : n);
    task->matches = sum > INT32_MAX ? INT32_MAX : (int32_t)sum;
    int returned = countRecords(answer);
    if (n > returned)
        alertLog(task, HOST_LOG_CONFIG_ERROR,
                 "Warning, only %d of %lld matching agents returned; MaxResults in "
                 "Queryparameters raises the limit.\n",
                 returned, n);
}

/* The line after a failed query: where the module looked and why it got no usable answer. */
void logCause(const AlertTask *task, const QueryCause *cause)
{
    char *why = queryCauseText(cause);
    if (why == nullptr || *why == '\0') {
        free(why);
        return;
    }
    const QueryServer *server = task->server;
    if (server != nullptr && server->proxyHost != nullptr && server->proxyPort > 0)
        alertLog(task, HOST_LOG_CONFIG_ERROR,
                 "Error, KOVAServer %s:%d through proxy %s:%d: %s.\n", task->serverHost,
                 (int)task->serverPort, server->proxyHost, (int)server->proxyPort, why);
    else
        alertLog(task, HOST_LOG_CONFIG_ERROR, "Error, KOVAServer %s:%d: %s.\n",
                 task->serverHost ? task->serverHost : "", (int)task->serverPort, why);
    free(why);
}

void walkAgents(AlertCall *call, QueryObject *answer)
{
    int withoutAddress = 0;
    for (QueryObject *record = queryFindNode(answer, "quil:hit"); record != nullptr;
         record = queryNextSibling(record)) {
        AlertAgent agent = {};
        AgentVerdict verdict = readAgent(call->task, record, call->answerCharset, &agent);
        if (verdict == AGENT_TO_MAIL) alertMailAgent(call, &agent);
        // one answer can hold thousands of such records: a few by name, then their count
        if (verdict == AGENT_NO_ADDRESS && ++withoutAddress <= kNamedWithoutAddress)
            alertLog(call->task, HOST_LOG_DOCUMENT, "Warning, no email address set for user %s.\n",
                     alertUserName(&agent));
        releaseAgent(&agent);
    }
    if (withoutAddress > kNamedWithoutAddress)
        alertLog(call->task, HOST_LOG_DOCUMENT, "Warning, no email address set for %d more users.\n",
                 withoutAddress - kNamedWithoutAddress);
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
    // No field gave a value: there is nothing to ask, and whatever the server would answer
    // to a query without text is no match for this document.
    char *text = buildQueryText(task, document);
    if (text == nullptr) {
        alertLog(task, HOST_LOG_DOCUMENT, "Error, No input for KOVAServer.\n");
        alertFinishCall(&call);
        return;
    }
    if (task->attachFromReference) alertDownloadReference(&call);

    QueryObject *command = buildCommand(task, text);
    free(text);
    QueryObject *answer = nullptr;
    QueryCause cause = {};
    int result = command && task->server != nullptr
                     ? queryExecuteServer(task->server, task->connection, command, &answer, &cause)
                     : QUERY_BAD_PARAMETER;
    if (result != QUERY_OK) {
        alertLog(task, HOST_LOG_DOCUMENT, "Error, KOVAServer not found.\n");
        logCause(task, &cause);
        alertCount(&task->queryFailures, 1);
    } else if (!queryIsSuccess(answer)) {
        alertLog(task, HOST_LOG_DOCUMENT, "Error, KOVAServer responded with an error.\n");
        logCause(task, &cause); // an error page of the server or of a proxy says its status
    } else {
        countMatches(task, answer);
        call.answerCharset = alertAnswerCharset(answer);
        walkAgents(&call, answer);
        if (task->sendToList) alertQueueListMails(&call);
    }
    if (answer != nullptr) queryObjectFree(&answer);
    if (command != nullptr) queryObjectFree(&command);
    alertFinishCall(&call);
}
