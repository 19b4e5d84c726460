/* task_server.cpp - a task's two servers as the client libraries take them: the host-and-port
 * rule of KOVASERVER and KOVAPROXY, the typed search-server record built from the keys, and
 * the SMTP security mode. */
#include "alert/task_keys.h"
#include "query/exchange.h"
#include "mail/mail.h"
#include "support/strops.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

namespace {
/* the system HTTP library takes its proxy from the environment; the port is never used */
constexpr int kAutoProxyPort = 80;
constexpr int kImplicitTlsPort = 465;

int isEmpty(const char *text)
{
    return text == nullptr || *text == '\0';
}

/* KOVAPROXY: host:port, or the automatic proxy name alone. 1 with the parts (none when the
 * key is absent), 0 for a value that does not split. */
int splitProxy(const char *value, char **host, uint16_t *port)
{
    if (isEmpty(value)) return 1;
    if (strcasecmp(value, ALERT_AUTOPROXY) == 0) {
        *host = strDup(value);
        *port = kAutoProxyPort;
        return *host != nullptr;
    }
    return alertSplitHostPort(value, host, port);
}
} // namespace

extern "C" {

int alertSplitHostPort(const char *value, char **host, uint16_t *port)
{
    if (isEmpty(value)) return 0;
    const char *colon = strchr(value, ':');
    if (colon == nullptr || colon == value) return 0;
    const char *p = colon + 1;
    while (*p == ' ' || *p == '\t') p++;
    int negative = 0;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    long long number = 0;
    int digits = 0;
    for (; isdigit((unsigned char)*p) && number <= 65535; p++, digits++) number = number * 10 + (*p - '0');
    if (negative) number = -number;
    if (digits == 0 || number < 1 || number > 65535) return 0;
    char *copy = strDupN(value, (int)(colon - value));
    if (copy == nullptr) return 0;
    *host = copy;
    *port = (uint16_t)number;
    return 1;
}

int alertBuildServer(AlertTask *task)
{
    QueryServer *server = static_cast<QueryServer *>(zeroAlloc(sizeof(QueryServer)));
    if (server == nullptr) return 0;
    free(task->server);
    task->server = server;
    server->host = task->serverHost;
    server->port = task->serverPort;
    server->timeoutMs = task->timeout;
    server->retries = task->retries;
    server->maxAnswer = task->maxAnswerSize;
    server->proxyUser = task->proxyUser;
    server->proxyPassword = task->proxyPassword;
    uint16_t proxyPort = 0;
    int split = splitProxy(task->proxyText, &task->proxyHost, &proxyPort);
    server->proxyHost = task->proxyHost;
    server->proxyPort = proxyPort;
    server->encrypt = task->encrypt;
    // a missing later word repeats the one before it, as the client's key options do
    for (int i = 0; i < 4; i++) {
        uint32_t word = (uint32_t)task->keyWords[i];
        server->keyWords[i] = word == 0 && i > 0 ? server->keyWords[i - 1] : word;
    }
    server->cacheSize = task->cacheSize;
    // an answer of 100,000 agents would take over 200 MiB as one tree
    server->recordsApart = 1;
    return split ? 0 : -1;
}

int alertSmtpSecurity(AlertTask *task)
{
    static constexpr struct {
        const char *word;
        int security;
    } kModes[] = {{"starttls", MAIL_SECURITY_STARTTLS},
                  {"tls", MAIL_SECURITY_TLS},
                  {"none", MAIL_SECURITY_NONE}};
    const char *mode = isEmpty(task->smtpSecurityText) ? "starttls" : task->smtpSecurityText;
    int known = 0;
    task->smtpSecurity = MAIL_SECURITY_STARTTLS;
    for (const auto &m : kModes) {
        if (strcasecmp(mode, m.word) != 0) continue;
        task->smtpSecurity = m.security;
        known = 1;
    }
    if (task->smtpPort == kImplicitTlsPort) task->smtpSecurity = MAIL_SECURITY_TLS;
    return known ? 0 : -1;
}

} // extern "C"
