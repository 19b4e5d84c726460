/* arrival_mail.cpp - what a task with unsubscribes or bounces does to its mails: an agent
 * whose address is suppressed gets none (one line, one count); a per-agent mail carries
 * List-Unsubscribe (RFC 2369) with its token, and one-click List-Unsubscribe-Post (RFC 8058)
 * for an https link; with BOUNCEADDRESS the return path is LOCAL+TOKEN@DOMAIN. */
#include "alert/call.h"
#include "delivery/suppress.h"
#include "delivery/token.h"
#include "support/nothrow.h"
#include "support/strops.h"

#include <stdlib.h>
#include <string.h>

#include <string>

namespace
{

// The fixed body value RFC 8058 defines for a one-click POST.
constexpr const char *kOneClick = "List-Unsubscribe=One-Click";

bool given(const char *text)
{
    return text != nullptr && *text != '\0';
}

/* The link with every agent word URL-encoded and the token in place. */
std::string unsubscribeLink(const AlertTask *task, const AlertAgent *agent, const char *token)
{
    const struct {
        const char *word;
        const char *value;
    } words[] = {
        {"UNSUBSCRIBETOKEN", token},     {"USERNAME", agent->userName},
        {"AGENTNAME", agent->name},      {"AGENTTRAINING", agent->training},
        {"RESULTWEIGHT", agent->weight}, {"RESULTLINKS", agent->links},
    };
    std::string link = task->unsubscribeUrl;
    for (const auto &word : words) {
        // A word whose agent value is missing stays in the link as written.
        if (word.value == nullptr) continue;
        HeapText encoded(urlEncode(word.value), &free);
        if (!encoded) throw std::bad_alloc();
        // The search goes on after the inserted text. A value that itself holds a word, such as a
        // user name containing AGENTNAME, is therefore not replaced again.
        for (size_t at = link.find(word.word); at != std::string::npos;
             at = link.find(word.word, at + strlen(encoded.get())))
            link.replace(at, strlen(word.word), encoded.get());
    }
    return link;
}

/* "<https://...>, <mailto:...>" and the one-click header when the link is https. */
bool addUnsubscribe(const AlertTask *task, MailMessage *message, const AlertAgent *agent)
{
    if (!given(task->unsubscribeUrl) && !given(task->unsubscribeMailto)) return true;
    char *token = nullptr;
    const char *user = agent->userName != nullptr ? agent->userName : "";
    // The token binds the task, user ("" without one) and address to today's day, so an
    // unsubscribe can later be checked against the same secret.
    if (tokenIssue(task->unsubscribeSecret, TOKEN_UNSUBSCRIBE, task->name, user, agent->address,
                   alertToday(), &token) != TOKEN_OK)
        return false;
    // The token is freed when the function returns, on every path.
    HeapText held(token, &free);
    std::string value;
    if (given(task->unsubscribeUrl)) value = "<" + unsubscribeLink(task, agent, token) + ">";
    if (given(task->unsubscribeMailto))
        value += std::string(value.empty() ? "" : ", ") + "<mailto:" + task->unsubscribeMailto +
                 "?subject=unsubscribe%20" + token + ">";
    if (mailAddHeader(message, "List-Unsubscribe", value.c_str()) != MAIL_OK) return false;
    bool https =
        given(task->unsubscribeUrl) && strncasecmp(task->unsubscribeUrl, "https://", 8) == 0;
    // The one-click header is added only for an https link; an http link or a mailto alone gets
    // List-Unsubscribe only.
    return !https || mailAddHeader(message, "List-Unsubscribe-Post", kOneClick) == MAIL_OK;
}

/* bounces@example.test -> bounces+TOKEN@example.test; a list mail's token names no address. */
bool setReturnPath(const AlertTask *task, MailMessage *message, const AlertAgent *agent)
{
    if (!given(task->bounceAddress)) return true;
    char *token = nullptr;
    // A list mail passes no agent, so its token is issued for the empty address. Matching a bounce
    // to a recipient then needs a delivery report.
    if (tokenIssueReturn(task->unsubscribeSecret, task->name,
                         agent != nullptr ? agent->address : "", alertToday(), &token) != TOKEN_OK)
        return false;
    HeapText held(token, &free);
    // The address holds an '@', because alertCheckArrivalKeys refuses a BOUNCEADDRESS without one.
    const char *at = strrchr(task->bounceAddress, '@');
    std::string path =
        std::string(task->bounceAddress, (size_t)(at - task->bounceAddress)) + "+" + token + at;
    return mailSetEnvelopeSender(message, path.c_str()) == MAIL_OK;
}

const char *reasonText(int reason)
{
    // Any reason other than unsubscribed is read as a bounce.
    return reason == SUPPRESS_UNSUBSCRIBED ? "unsubscribed from this task"
                                           : "suppressed: mail to it bounces";
}

} // namespace

int alertSuppressionAdmit(AlertCall *call, const AlertAgent *agent)
{
    AlertTask *task = call->task;
    // Without the feature, a ledger or an address, every agent is mailed.
    if (!alertSuppressionOn(task) || task->ledger == nullptr || !given(agent->address)) return 1;
    int reason = 0;
    if (ledgerSuppressed(task->ledger, task->name, agent->address, &reason) != LEDGER_OK) {
        alertLog(task, HOST_LOG_CONFIG_ERROR,
                 "Warning, the suppression list of ledger %s cannot be read (%s): mailing %s.\n",
                 ledgerName(task->ledger), ledgerLastError(task->ledger), agent->address);
        // A ledger that cannot be read does not stop the mail; the address is mailed with a
        // warning line.
        return 1;
    }
    // A reason of 0 means the ledger holds no suppression for this task or for every task.
    if (reason == 0) return 1;
    alertCount(&task->recipientsSuppressed, 1);
    alertLog(task, HOST_LOG_DOCUMENT, "Alert for user %s not sent: %s %s.\n", alertUserName(agent),
             agent->address, reasonText(reason));
    return 0;
}

int alertMarkMail(const AlertCall *call, MailMessage *message, const AlertAgent *agent)
{
    const AlertTask *task = call->task;
    if (!alertSuppressionOn(task)) return 1;
    // An exception, such as the bad_alloc from unsubscribeLink, turns into 0, the no-memory
    // answer. A null agent marks a list mail: it gets the return path but no unsubscribe headers.
    return noThrow<int>(0, [&] {
        return (agent == nullptr || addUnsubscribe(task, message, agent)) &&
               setReturnPath(task, message, agent);
    });
}
