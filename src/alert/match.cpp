/* match.cpp - one document against the search server: the command with its parameters and
 * query text, the exchange, the match count and the walk over the agent records. */
#include "alert/call.h"
#include "query/exchange.h"
#include "query/query.h"
#include "config/config.h"
#include "support/strbuf.h"
#include "support/strops.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <unordered_set>

namespace {
constexpr const char *kContentField = "ZNECONTENT";
constexpr int kNamedWithoutAddress = 10;
constexpr const char *kDefaultMaxResults = "5000";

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
        added = querySetString(command, segment, equals + 1) != QUERY_OUT_OF_MEMORY;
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

void appendContents(StringBuilder *text, DocumentRecord *document)
{
    for (DocumentRecord *record = document; record != nullptr; record = record->next) {
        stringBuilderAppend(text, record->content);
        stringBuilderAppend(text, " ");
    }
    if (!stringBuilderFailed(text)) strTrimLength(text->data, &text->length);
}

/* A value of nothing but blanks and line ends asks the server nothing. */
bool isBlank(const char *text)
{
    return text == nullptr || text[strspn(text, " \t\r\n")] == '\0';
}

/* The Text parameter: `"value":FIELD` terms joined by the boolean; ZNECONTENT contributes
 * the contents of the whole list. *out is null when no field gave a value that is more than
 * blanks (there is nothing to ask); 0 when memory ran out, so a query never goes out with a
 * term missing. */
int buildQueryText(const AlertTask *task, DocumentRecord *document, char **out)
{
    StringBuilder *text = stringBuilderCreate("");
    bool given = false;
    int count = task->fieldCount < task->fieldsCount ? task->fieldCount : task->fieldsCount;
    for (int i = 0; i < count && !stringBuilderFailed(text); i++) {
        const char *field = task->fields[i];
        if (field != nullptr && strcmp(field, kContentField) == 0) {
            int before = text->length;
            appendContents(text, document);
            // the terms before never end in a blank: the text grew only by content
            given = given || text->length > before;
            continue;
        }
        const char *value = field != nullptr ? hostFieldValue(document, field) : nullptr;
        if (isBlank(value)) continue;
        given = true;
        if (text->length > 0) {
            stringBuilderAppend(text, " ");
            stringBuilderAppend(text, task->fieldBoolean);
            stringBuilderAppend(text, " ");
        }
        stringBuilderAppend(text, "\"");
        stringBuilderAppend(text, value);
        stringBuilderAppend(text, "\":");
        stringBuilderAppend(text, task->fieldMappings[i]);
    }
    if (text == nullptr) return 0;
    if (!given) {
        stringBuilderFree(text);
        *out = nullptr;
        return 1;
    }
    *out = stringBuilderDetach(text);
    return *out != nullptr;
}

/* The command for the query text, or null (with a line) when memory ran out while building
 * it: a command with a parameter missing is never sent. */
QueryObject *buildCommand(const AlertTask *task, const char *text)
{
    QueryObject *command = nullptr;
    const char *parameters = task->queryParameters;
    int failed = queryObjectCreate(QUERY_COMMAND, &command) != QUERY_OK;
    failed = failed || querySetBool(command, QUERY_OPT_METHOD, 1) != QUERY_OK;
    const char *action = task->queryAction ? "ACTION=Query" : "ACTION=SuggestOnText";
    failed = failed || querySetString(command, QUERY_OPT_COMMAND, action) != QUERY_OK;
    if (!failed && strFindNoCase(parameters, "maxresults") == nullptr)
        failed = querySetString(command, "MaxResults", kDefaultMaxResults) != QUERY_OK;
    failed = failed || !addQueryParameterPairs(command, parameters);
    failed = failed || querySetString(command, "Print", "All") != QUERY_OK;
    if (!failed && strFindNoCase(parameters, "databasematch") == nullptr)
        failed = querySetString(command, "DatabaseMatch", "Agent") != QUERY_OK;
    if (!failed && task->encryptResponse)
        failed = querySetString(command, QUERY_OPT_ENCRYPTRESPONSE, "true") != QUERY_OK;
    failed = failed || querySetString(command, "Text", text) != QUERY_OK;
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
    if (result == QUERY_OUT_OF_MEMORY && failed != nullptr) *failed = 1;
    if (result != QUERY_OK) return nullptr;
    return value;
}

void releaseAgent(AlertAgent *agent)
{
    char *texts[] = {agent->userName, agent->address,  agent->name,
                     agent->training, agent->weight,   agent->links,
                     agent->digest,   agent->timeZone, agent->urgent};
    for (char *text : texts) free(text);
    memset(agent, 0, sizeof *agent);
}

enum AgentVerdict { AGENT_SKIPPED, AGENT_NO_ADDRESS, AGENT_TO_MAIL, AGENT_NO_MEMORY };

/* Reads one agent record, its texts in UTF-8 whatever set the answer came in, and says
 * whether it is mailed; AGENT_NO_MEMORY when a value could not be read (a mail with a value
 * missing would go out with the bare placeholder word in its place). */
AgentVerdict readAgent(const AlertTask *task, QueryObject *record, int charsetId,
                       AlertAgent *agent)
{
    int failed = 0;
    agent->userName = nodeValue(record, "USERNAME", &failed);
    agent->address = nodeValue(record, "EMAILADDRESS", &failed);
    agent->name = nodeValue(record, "NAME", &failed);
    agent->training = nodeValue(record, "TRAINING", &failed);
    agent->weight = nodeValue(record, "quil:weight", &failed);
    agent->links = nodeValue(record, "quil:links", &failed);
    if (failed) return AGENT_NO_MEMORY;
    char **texts[] = {&agent->userName, &agent->address, &agent->name,
                      &agent->training, &agent->weight,  &agent->links};
    for (char **text : texts) failed = failed || !alertValueToUtf8(text, charsetId);
    if (failed) return AGENT_NO_MEMORY;
    if (task->retrainedOnly && (agent->training == nullptr || strstr(agent->training, "~[") == nullptr))
        return AGENT_SKIPPED;
    agent->wantsAttachment = task->alwaysSendAttachment;
    char *wish = nodeValue(record, task->attachmentUserField, &failed);
    if (wish != nullptr && configBoolWord(wish)) agent->wantsAttachment = 1;
    free(wish);
    // the agent's own schedule matters only to a task that may hold alerts
    if (task->holding) {
        agent->digest = nodeValue(record, "DIGEST", &failed);
        agent->timeZone = nodeValue(record, "TIMEZONE", &failed);
        agent->urgent = nodeValue(record, task->urgentField, &failed);
    }
    if (task->testAddress != nullptr && *task->testAddress != '\0') {
        free(agent->address);
        agent->address = strDup(task->testAddress);
        failed = failed || agent->address == nullptr;
    }
    if (failed) return AGENT_NO_MEMORY;
    if (agent->address == nullptr || *agent->address == '\0') return AGENT_NO_ADDRESS;
    return AGENT_TO_MAIL;
}

/* Calls visit with each of the first limit agent records of the answer (0: every one) in
 * turn: the nodes from the first hit on, or, when the answer kept its records aside, each
 * built from its text and released after (null when it could not be built). The number of
 * records past the limit, which are never built. */
template <typename Visit> long forEachRecord(QueryObject *answer, long limit, Visit visit)
{
    long seen = 0;
    int32_t apart = queryRecordCount(answer);
    if (apart < 0) {
        for (QueryObject *record = queryFindNode(answer, "quil:hit"); record != nullptr;
             record = queryNextSibling(record))
            if (limit <= 0 || ++seen <= limit) visit(record);
        return limit > 0 && seen > limit ? seen - limit : 0;
    }
    long built = limit > 0 && limit < apart ? limit : apart;
    for (int32_t i = 0; i < built; i++) {
        QueryObject *record = nullptr;
        if (queryRecordOpen(answer, i, &record) != QUERY_OK) record = nullptr;
        visit(record);
        if (record != nullptr) queryObjectFree(&record);
    }
    return apart - built;
}

int countRecords(QueryObject *answer)
{
    int32_t apart = queryRecordCount(answer);
    if (apart >= 0) return apart;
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

/* The MaxResults the query asked for: the task's own parameter (any letter case), else the
 * default; 0 when the task's value is no positive number (no bound is known then). */
long askedMaxResults(const AlertTask *task)
{
    const char *parameters = task->queryParameters != nullptr ? task->queryParameters : "";
    const char *value = kDefaultMaxResults;
    for (const char *segment = parameters; segment != nullptr && *segment != '\0';) {
        const char *equals = strchr(segment, '=');
        const char *amp = strchr(segment, '&');
        size_t nameLength = strlen("MaxResults");
        if (equals != nullptr && (amp == nullptr || equals < amp) &&
            (size_t)(equals - segment) == nameLength &&
            strEqualNoCaseN(segment, "MaxResults", nameLength))
            value = equals + 1;
        segment = amp != nullptr ? amp + 1 : nullptr;
    }
    char *end = nullptr;
    long asked = strtol(value, &end, 10);
    return asked > 0 && (*end == '\0' || *end == '&') ? asked : 0;
}

/* What the walk over one answer held back, for its summary lines. */
struct WalkCounts {
    int withoutAddress;
    long pastMaxResults;
    long repeated;
    long pastCap;
};

/* 1 the first time the agent (its user name, else its address) comes up in this answer, 0
 * for a repeat, -1 when memory ran out. */
int firstTime(std::unordered_set<std::string> *seen, const AlertAgent *agent)
{
    const char *key =
        agent->userName != nullptr && *agent->userName != '\0' ? agent->userName : agent->address;
    try {
        return seen->insert(std::string(agent->userName == key ? "u:" : "a:") + key).second ? 1 : 0;
    } catch (...) {
        return -1;
    }
}

/* An agent to mail: once per answer, and in per-agent mode only while the document has room
 * under MAXIMUMMAILSPERDOCUMENT. */
void mailOnce(AlertCall *call, const AlertAgent *agent, std::unordered_set<std::string> *seen,
              WalkCounts *counts)
{
    const AlertTask *task = call->task;
    int first = firstTime(seen, agent);
    if (first == 0) {
        counts->repeated++;
        return;
    }
    if (first < 0) {
        alertLog(task, HOST_LOG_CONFIG_ERROR,
                 "Error, could not build alert mail for %s: out of memory.\n", agent->address);
        return;
    }
    int built = call->mailsBefore + (call->batch != nullptr ? call->batch->count : 0);
    if (!task->sendToList && built >= task->maxMailsPerDocument) {
        counts->pastCap++;
        return;
    }
    alertMailAgent(call, agent);
}

void logWalkCounts(const AlertTask *task, const WalkCounts &counts, long maxResults)
{
    if (counts.withoutAddress > kNamedWithoutAddress)
        alertLog(task, HOST_LOG_DOCUMENT, "Warning, no email address set for %d more users.\n",
                 counts.withoutAddress - kNamedWithoutAddress);
    if (counts.pastMaxResults > 0)
        alertLog(task, HOST_LOG_DOCUMENT,
                 "Warning, KOVAServer returned %ld hits past MaxResults=%ld; they are ignored.\n",
                 counts.pastMaxResults, maxResults);
    if (counts.repeated > 0)
        alertLog(task, HOST_LOG_DOCUMENT,
                 "Warning, %ld hits repeated an agent of the same answer; each agent is mailed "
                 "once.\n",
                 counts.repeated);
    if (counts.pastCap > 0)
        alertLog(task, HOST_LOG_DOCUMENT,
                 "Error, document reached MAXIMUMMAILSPERDOCUMENT=%d; %ld more agents get no "
                 "mail.\n",
                 (int)task->maxMailsPerDocument, counts.pastCap);
}

/* Mails the agents of the answer, bounded by what the query asked for: hits past MaxResults
 * and repeats of an agent are never mailed, however many a faulty server sends. */
void walkAgents(AlertCall *call, QueryObject *answer)
{
    WalkCounts counts = {};
    long maxResults = askedMaxResults(call->task);
    std::unordered_set<std::string> seen;
    counts.pastMaxResults = forEachRecord(answer, maxResults, [&](QueryObject *record) {
        AlertAgent agent = {};
        AgentVerdict verdict = record != nullptr
                                   ? readAgent(call->task, record, call->answerCharset, &agent)
                                   : AGENT_NO_MEMORY;
        if (verdict == AGENT_TO_MAIL) mailOnce(call, &agent, &seen, &counts);
        // one answer can hold thousands of such records: a few by name, then their count
        if (verdict == AGENT_NO_ADDRESS && ++counts.withoutAddress <= kNamedWithoutAddress)
            alertLog(call->task, HOST_LOG_DOCUMENT, "Warning, no email address set for user %s.\n",
                     alertUserName(&agent));
        if (verdict == AGENT_NO_MEMORY)
            alertLog(call->task, HOST_LOG_CONFIG_ERROR,
                     "Error, could not build alert mail for %s.\n",
                     agent.address ? agent.address : "an agent");
        releaseAgent(&agent);
    });
    logWalkCounts(call->task, counts, maxResults);
}
} // namespace

int alertProcessDocument(AlertTask *task, DocumentRecord *document)
{
    AlertCall call = {};
    call.task = task;
    call.document = document;
    call.sliceMails = ALERT_SLICE_MAILS;
    if (mailBatchCreate(&call.batch, call.sliceMails + 3) != MAIL_OK) call.batch = nullptr;
    call.plainList = stringBuilderCreate("");
    call.attachmentList = stringBuilderCreate("");

    if (document->title != nullptr) strTrim(document->title);
    // No field gave a value (no content, no field, or only blanks): there is nothing to ask,
    // and whatever the server would answer to a query without text is no match for it.
    char *text = nullptr;
    if (!buildQueryText(task, document, &text)) {
        alertLog(task, HOST_LOG_DOCUMENT,
                 "Error, could not build the query for KOVAServer: out of memory.\n");
        alertCount(&task->queryFailures, 1);
        return alertFinishCall(&call);
    }
    if (text == nullptr) {
        alertLog(task, HOST_LOG_DOCUMENT, "Error, No input for KOVAServer.\n");
        return alertFinishCall(&call);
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
        // a command that could not be built has had its own line
        if (command != nullptr) {
            alertLog(task, HOST_LOG_DOCUMENT, "Error, KOVAServer not found.\n");
            logCause(task, &cause);
        }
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
    return alertFinishCall(&call);
}
