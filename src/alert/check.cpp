/* check.cpp - the check command: a task's search server asked for one harmless action and its
 * SMTP relay greeted, without a document or a message, and what each answered in words a
 * table can show. */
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

// What the greeting of a sent message found.
void noteGreeting(const MailMessage *message, Row *row)
{
    int status = MAIL_DELIVERY_NOT_SENT;
    char *why = nullptr;
    if (mailGetDeliveryStatus(message, &status, &why) != MAIL_OK) status = MAIL_DELIVERY_FAILED;
    if (status == MAIL_DELIVERY_ACCEPTED) {
        row->relayState = std::string("reachable, ") + (message->greetedTls ? "TLS" : "no TLS") +
                          ", " + (message->greetedAuth ? "authenticated" : "no authentication");
    } else {
        row->relayState = why ? why : "no answer";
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
    const int sent = mailBatchSend(batch, 1); // the message's status says what happened
    (void)sent;
    noteGreeting(message, row);
    mailBatchFree(&batch);
}

} // namespace

int alertCheckServers(const AlertTask *task, ModuleCommandResult *result)
{
    try {
        Row row;
        checkSearch(*task, &row);
        checkRelay(*task, &row);
        const char *cells[] = {row.server.c_str(), row.serverState.c_str(), row.relay.c_str(),
                               row.relayState.c_str()};
        result->number = row.answered ? 1 : 0;
        return alertCommandTexts(result, cells, 4);
    } catch (...) {
        return HOST_OUT_OF_MEMORY;
    }
}
