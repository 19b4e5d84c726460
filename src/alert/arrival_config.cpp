/* arrival_config.cpp - the rules of the keys of mail that arrives, checked when a task is
 * created: an unsubscribe link with its token word, addresses that are plain mailboxes, and
 * the secret and the ledger every token and suppression needs. */
#include "alert/call.h"
#include "support/strbuf.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

namespace
{

// The shortest UNSUBSCRIBESECRET accepted, in bytes as strlen counts them.
constexpr size_t kSecretMinimum = 16;

// The state of one configuration check: its fixed parts, and result, which turns -1 at the first
// refusal and stays there.
struct Rules {
    const AlertTask *task;
    void (*report)(void *, int, const char *);
    void *context;
    int result;
};

void refuse(Rules &r, const char *line)
{
    r.report(r.context, HOST_LOG_CONFIG_ERROR, line);
    // Checking goes on after a refusal, so one task creation reports every problem.
    r.result = -1;
}

bool given(const char *text)
{
    return text != nullptr && *text != '\0';
}

bool startsWith(const char *text, const char *start)
{
    return strncasecmp(text, start, strlen(start)) == 0;
}

/* An http(s) URL of printable ASCII without blanks or angle brackets, with the token word. */
void checkUrl(Rules &r)
{
    const char *url = r.task->unsubscribeUrl;
    if (!given(url)) return;
    bool printable = true;
    for (const char *c = url; *c != '\0'; c++)
        printable = printable && *c > ' ' && *c < 0x7F && *c != '<' && *c != '>' && *c != '"';
    if (!(startsWith(url, "https://") || startsWith(url, "http://")) || !printable)
        refuse(r, "Invalid configuration - Parameter UNSUBSCRIBEURL must be an http or https URL "
                  "without blanks or angle brackets.\n");
    else if (strstr(url, "UNSUBSCRIBETOKEN") == nullptr)
        refuse(r, "Invalid configuration - Parameter UNSUBSCRIBEURL must hold UNSUBSCRIBETOKEN: "
                  "without it anybody could unsubscribe anybody.\n");
}

void checkMailbox(Rules &r, const char *value, const char *key, bool plainLocal)
{
    if (!given(value)) return;
    // The last '@' splits the address, so the local part is everything before it.
    const char *at = strrchr(value, '@');
    bool tagged = at != nullptr && memchr(value, '+', (size_t)(at - value)) != nullptr;
    // For BOUNCEADDRESS a '+' in the local part is refused, because setReturnPath adds "+token"
    // before the last '@'.
    if (mailHasControlByte(value) || !mailIsMailbox(value) || at == nullptr ||
        (plainLocal && tagged)) {
        char *line = formatString("Invalid configuration - Parameter %s must be a plain mail "
                                  "address%s.\n",
                                  key, plainLocal ? " without '+'" : "");
        // When formatString finds no memory, a fixed line is reported instead and free gets null.
        refuse(r, line != nullptr ? line : "Invalid configuration - out of memory.\n");
        free(line);
    }
}

/* The first key that turns the feature on, for the lines that name it. */
const char *featureKey(const AlertTask *task)
{
    return given(task->unsubscribeUrl)      ? "UNSUBSCRIBEURL"
           : given(task->unsubscribeMailto) ? "UNSUBSCRIBEMAILTO"
                                            : "BOUNCEADDRESS";
}

void checkNeeds(Rules &r)
{
    const char *key = featureKey(r.task);
    char *line = nullptr;
    // Tokens are signed with the secret and suppressions are kept in the ledger. Each arrival key
    // is therefore refused without both, naming the first key set.
    if (!given(r.task->unsubscribeSecret) || strlen(r.task->unsubscribeSecret) < kSecretMinimum)
        line = formatString("Invalid configuration - Parameter %s needs UNSUBSCRIBESECRET of %zu "
                            "characters or more.\n",
                            key, kSecretMinimum);
    else if (r.task->ledger == nullptr)
        line = formatString("Invalid configuration - Parameter %s needs LEDGERFILE or LEDGER: the "
                            "suppression list is kept there.\n",
                            key);
    else
        return;
    refuse(r, line != nullptr ? line : "Invalid configuration - out of memory.\n");
    free(line);
}

} // namespace

int alertSuppressionOn(const AlertTask *task)
{
    return given(task->unsubscribeUrl) || given(task->unsubscribeMailto) ||
           given(task->bounceAddress);
}

int alertCheckArrivalKeys(const AlertTask *task, void (*report)(void *, int, const char *),
                          void *context)
{
    Rules r = {task, report, context, 0};
    // A task with none of the three keys passes unchecked, with result 0.
    if (!alertSuppressionOn(task)) return 0;
    checkUrl(r);
    checkMailbox(r, task->unsubscribeMailto, "UNSUBSCRIBEMAILTO", false);
    checkMailbox(r, task->bounceAddress, "BOUNCEADDRESS", true);
    checkNeeds(r);
    return r.result;
}

long long alertToday(void)
{
    // Whole days in UTC, since time counts seconds from the epoch and integer division drops the
    // part of a day.
    return (long long)time(nullptr) / 86400;
}
