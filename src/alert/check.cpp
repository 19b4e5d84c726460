/* check.cpp - the check command: a task's search server asked for one harmless action and its
 * SMTP relay greeted (each alone, or both), without a document or a message, and what each
 * answered in words a table can show; or, contacting nothing, what each check depends on. */
#include "alert/call.h"
#include "query/exchange.h"
#include "query/query.h"
#include "mail/mail.h"
#include "mail/smtp.h"
#include "support/clock.h"

#include <cstdlib>
#include <string>

namespace
{

// An action every server answers, even with an error, and that changes nothing.
constexpr const char *kHarmlessAction = "ACTION=GetVersion";

struct Row {
    std::string server, serverState, relay, relayState;
    bool answered = true;
};

std::string withCause(const QueryCause &cause)
{
    char *text = queryCauseText(&cause);
    std::string out = text && *text ? text : "no answer";
    free(text);
    return out;
}

void checkSearch(const AlertTask &task, Row *row)
{
    row->server = std::string(task.serverHost ? task.serverHost : "?") + ":" +
                  std::to_string(task.serverPort);
    QueryObject *command = nullptr;
    if (!task.server || queryObjectCreate(QUERY_COMMAND, &command) != QUERY_OK) {
        row->serverState = "not checked";
        row->answered = false;
        return;
    }
    (void)querySetString(command, QUERY_OPT_COMMAND, kHarmlessAction);
    QueryObject *answer = nullptr;
    QueryCause cause{};
    int64_t started = clockNowMs();
    int32_t result = queryExecuteServer(task.server, nullptr, command, &answer, &cause);
    int64_t took = clockNowMs() - started;
    if (result == QUERY_OK) {
        row->serverState = "reachable, " + std::to_string(took) + " ms";
    } else {
        row->serverState = withCause(cause);
        row->answered = false;
    }
    queryObjectFree(&answer);
    queryObjectFree(&command);
}

// A message that only greets the task's relay as its mails would: HELO, or with credentials
// EHLO, STARTTLS (or TLS from the first byte) and AUTH; then QUIT. Null on failure.
MailMessage *greeting(const AlertTask &task)
{
    MailMessage *message = nullptr;
    // the recipient is never named: a greeting ends before the envelope
    const char *from = task.sendFrom ? task.sendFrom : "check@localhost";
    if (mailCreate(&message, 1, from, from, nullptr, task.smtpServer, task.smtpPort,
                   task.smtpFromHost) != MAIL_OK)
        return nullptr;
    message->greetOnly = 1;
    if (task.smtpUserName && task.smtpPassword &&
        (mailSetCredentials(message, task.smtpUserName, task.smtpPassword) != MAIL_OK ||
         mailSetSecurity(message, task.smtpSecurity, task.smtpTlsVerify, task.smtpCaFile) !=
             MAIL_OK))
        mailFree(&message);
    return message;
}

// What the greeting of a sent message found; a relay it did not reach in the search server's
// words ("connection refused", "no answer within 2 s").
void noteGreeting(const MailMessage *message, Row *row)
{
    int status = MAIL_DELIVERY_NOT_SENT;
    char *why = nullptr;
    if (mailGetDeliveryStatus(message, &status, &why) != MAIL_OK) status = MAIL_DELIVERY_FAILED;
    if (status == MAIL_DELIVERY_ACCEPTED) {
        row->relayState = std::string("reachable, ") + (message->greetedTls ? "TLS" : "no TLS") +
                          ", " + (message->greetedAuth ? "authenticated" : "no authentication");
    } else {
        const char *unreached = message->relay->unreachable;
        row->relayState = *unreached ? unreached : why ? why : "no answer";
        row->answered = false;
    }
    free(why);
}

void checkRelay(const AlertTask &task, Row *row)
{
    row->relay =
        std::string(task.smtpServer ? task.smtpServer : "?") + ":" + std::to_string(task.smtpPort);
    MailMessage *message = greeting(task);
    MailBatch *batch = nullptr;
    if (!message || mailBatchCreate(&batch, 1) != MAIL_OK ||
        mailBatchAdd(batch, message) != MAIL_OK) {
        mailFree(&message);
        mailBatchFree(&batch);
        row->relayState = "not checked";
        row->answered = false;
        return;
    }
    // One try within the task's own bound: a relay that never greets costs SMTPTIMEOUT once.
    MailSendLimits limits = {
        task.smtpTimeout, task.smtpFinalTimeout, 0, 1, 1, 0, nullptr, nullptr, 0, 0};
    const int sent = mailBatchSendLimited(batch, 1, &limits); // the status says what happened
    (void)sent;
    noteGreeting(message, row);
    mailBatchFree(&batch);
}

// What a check of each server depends on besides its address, so that tasks whose texts are
// equal need one check between them. No secret goes into them.
std::string searchTarget(const AlertTask &task)
{
    return std::string(task.serverHost ? task.serverHost : "?") + ":" +
           std::to_string(task.serverPort) + " proxy=" + (task.proxyText ? task.proxyText : "") +
           " timeout=" + std::to_string(task.timeout) + " retries=" + std::to_string(task.retries) +
           " encrypt=" + std::to_string(task.encrypt);
}

std::string relayTarget(const AlertTask &task)
{
    return std::string(task.smtpServer ? task.smtpServer : "?") + ":" +
           std::to_string(task.smtpPort) + " helo=" + (task.smtpFromHost ? task.smtpFromHost : "") +
           " user=" + (task.smtpUserName ? task.smtpUserName : "") +
           " security=" + std::to_string(task.smtpSecurity) +
           " verify=" + std::to_string(task.smtpTlsVerify) +
           " ca=" + (task.smtpCaFile ? task.smtpCaFile : "") +
           " timeout=" + std::to_string(task.smtpTimeout);
}

} // namespace

int alertCheckServers(const AlertTask *task, const char *part, ModuleCommandResult *result)
{
    try {
        const std::string asked = part != nullptr ? part : "";
        const bool search = asked == "search", relay = asked == "relay", both = asked.empty();
        if (asked == "targets") {
            const std::string targets[] = {searchTarget(*task), relayTarget(*task)};
            const char *cells[] = {targets[0].c_str(), targets[1].c_str()};
            return alertCommandTexts(result, cells, 2);
        }
        if (!search && !relay && !both) return HOST_UNKNOWN_COMMAND;
        Row row;
        if (search || both) checkSearch(*task, &row);
        if (relay || both) checkRelay(*task, &row);
        result->number = row.answered ? 1 : 0;
        if (both) {
            const char *cells[] = {row.server.c_str(), row.serverState.c_str(), row.relay.c_str(),
                                   row.relayState.c_str()};
            return alertCommandTexts(result, cells, 4);
        }
        const char *cells[] = {search ? row.server.c_str() : row.relay.c_str(),
                               search ? row.serverState.c_str() : row.relayState.c_str()};
        return alertCommandTexts(result, cells, 2);
    } catch (...) {
        return HOST_OUT_OF_MEMORY;
    }
}
