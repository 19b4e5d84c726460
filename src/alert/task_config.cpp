/* task_config.cpp - reading an alert task's section: every key in its fixed order with its
 * default, the module's configuration messages, the two module-wide templates and the task's
 * connection to the search server. */
#include "alert/call.h"
#include "client/query.h"
#include "config/config.h"
#include "mail/mail.h"
#include "support/files.h"
#include "support/strings.h"

#include <ctype.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

char *alertMailTemplate = nullptr;
char *alertAttachmentTemplate = nullptr;

namespace {
constexpr int kDefaultTimeoutMs = 10000;
constexpr int kDefaultRetries = 1;
constexpr int kImplicitTlsPort = 465;
constexpr int kSmtpTimeoutSeconds = 60;
// RFC 5321, 4.5.3.2.6: the server may take ten minutes to take the message for good.
constexpr int kSmtpFinalTimeoutSeconds = 600;
constexpr int kSmtpRetries = 3;
constexpr int kSpoolRetryMinimum = 60;
constexpr int kSpoolRetryMaximum = 3600;
constexpr int kSpoolMaximumAge = 5 * 24 * 3600;
constexpr int kDownloadTimeoutSeconds = 30;
constexpr int kAttachmentMaximumSize = 10 * 1024 * 1024;

struct Reader {
    AlertTask *task;
    ConfigFile *config;
    const char *section;
    int result;
};

void configLog(const Reader &r, int level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

void configLog(const Reader &r, int level, const char *format, ...)
{
    if (alertHost == nullptr) return;
    va_list args;
    va_start(args, format);
    alertLogVia(alertHost->logConfiguring, r.section, level, format, args);
    va_end(args);
}

char *readString(const Reader &r, const char *key, const char *defaultValue)
{
    char *value = nullptr;
    configString(r.config, r.section, key, &value, defaultValue);
    return value;
}

int readFlag(const Reader &r, const char *key, int defaultValue)
{
    int value = defaultValue;
    configBool(r.config, r.section, key, &value, defaultValue);
    return value;
}

int isEmpty(const char *text)
{
    return text == nullptr || *text == '\0';
}

void readSearchServer(Reader &r)
{
    char *value = readString(r, "KOVASERVER", nullptr);
    if (isEmpty(value)) {
        free(value);
        value = readString(r, "SUIR", nullptr);
    }
    if (isEmpty(value)) {
        configLog(r, HOST_LOG_CONFIG_ERROR, "KOVAServer parameter missing\n");
        r.result = HOST_INVALID_CONFIG;
    } else if (!alertSplitHostPort(value, &r.task->serverHost, &r.task->serverPort)) {
        configLog(r, HOST_LOG_CONFIG_ERROR, "KOVAServer parameter malformed: '%s'\n", value);
        r.result = HOST_INVALID_CONFIG;
    } else {
        configLog(r, HOST_LOG_INFO, "Set to KOVAServer %s:%d\n", r.task->serverHost,
                  (int)r.task->serverPort);
    }
    free(value);
}

void readFieldLists(Reader &r)
{
    AlertTask *task = r.task;
    configList(r.config, r.section, "FIELDS", &task->fieldsCount, &task->fields);
    configList(r.config, r.section, "FIELDMAPPINGS", &task->fieldCount, &task->fieldMappings);
    if (task->fieldsCount != task->fieldCount) {
        configLog(r, HOST_LOG_CONFIG_ERROR,
                  "Invalid configuration - Parameters Fields and FieldMappings must contain the "
                  "same number of field names.\n");
        r.result = HOST_INVALID_CONFIG;
    }
}

/* A failed load empties the module-wide template for every task. */
void readTemplate(Reader &r, const char *key, const char *parameter, char **templateText)
{
    char *fileName = readString(r, key, nullptr);
    if (isEmpty(fileName)) {
        configLog(r, HOST_LOG_CONFIG_ERROR,
                  "Invalid configuration - Parameter %s not specified.\n", parameter);
        r.result = HOST_INVALID_CONFIG;
    } else {
        free(*templateText);
        *templateText = nullptr;
        if (fileReadAll(fileName, templateText) == 0) {
            configLog(r, HOST_LOG_CONFIG_ERROR,
                      "Invalid configuration - Parameter %s - file %s not found or empty.\n",
                      parameter, fileName);
            r.result = HOST_INVALID_CONFIG;
        }
    }
    free(fileName);
}

/* SMTPSECURITY: starttls, tls or none; a user name makes starttls the default, port 465
 * always speaks TLS from the first byte. */
void readSmtpSecurity(Reader &r)
{
    AlertTask *task = r.task;
    char *mode = readString(r, "SMTPSECURITY", nullptr);
    task->smtpSecurity = MAIL_SECURITY_STARTTLS;
    if (mode == nullptr || *mode == '\0' || strcasecmp(mode, "starttls") == 0) {
        task->smtpSecurity = MAIL_SECURITY_STARTTLS;
    } else if (strcasecmp(mode, "tls") == 0) {
        task->smtpSecurity = MAIL_SECURITY_TLS;
    } else if (strcasecmp(mode, "none") == 0) {
        task->smtpSecurity = MAIL_SECURITY_NONE;
    } else {
        configLog(r, HOST_LOG_CONFIG_ERROR,
                  "Invalid configuration - Parameter SmtpSecurity must be starttls, tls or none: "
                  "'%s'.\n", mode);
        r.result = HOST_INVALID_CONFIG;
    }
    if (task->smtpPort == kImplicitTlsPort) task->smtpSecurity = MAIL_SECURITY_TLS;
    free(mode);
    task->smtpTlsVerify = readFlag(r, "SMTPTLSVERIFY", 1);
    task->smtpCaFile = readString(r, "SMTPCAFILE", nullptr);
}

/* The SMTP engine's waits and retries; a value out of range keeps the default. */
void readDelivery(Reader &r)
{
    AlertTask *task = r.task;
    task->smtpTimeout = kSmtpTimeoutSeconds;
    configLong(r.config, r.section, "SMTPTIMEOUT", &task->smtpTimeout, kSmtpTimeoutSeconds);
    if (task->smtpTimeout < 1) task->smtpTimeout = kSmtpTimeoutSeconds;
    task->smtpFinalTimeout = kSmtpFinalTimeoutSeconds;
    configLong(r.config, r.section, "SMTPDATADONETIMEOUT", &task->smtpFinalTimeout,
               kSmtpFinalTimeoutSeconds);
    if (task->smtpFinalTimeout < 1) task->smtpFinalTimeout = kSmtpFinalTimeoutSeconds;
    task->smtpRetries = kSmtpRetries;
    configLong(r.config, r.section, "SMTPRETRIES", &task->smtpRetries, kSmtpRetries);
    if (task->smtpRetries < 0) task->smtpRetries = kSmtpRetries;
}

/* Bounds of the reference download; a value below 1 keeps the default. */
void readDownload(Reader &r)
{
    AlertTask *task = r.task;
    task->downloadTimeout = kDownloadTimeoutSeconds;
    configLong(r.config, r.section, "DOWNLOADTIMEOUT", &task->downloadTimeout,
               kDownloadTimeoutSeconds);
    if (task->downloadTimeout < 1) task->downloadTimeout = kDownloadTimeoutSeconds;
    task->attachmentMaxSize = kAttachmentMaximumSize;
    configLong(r.config, r.section, "ATTACHMENTMAXIMUMSIZE", &task->attachmentMaxSize,
               kAttachmentMaximumSize);
    if (task->attachmentMaxSize < 1) task->attachmentMaxSize = kAttachmentMaximumSize;
}

/* A positive number of seconds, else the default. */
int32_t readSeconds(Reader &r, const char *key, int32_t defaultValue)
{
    int32_t value = defaultValue;
    configLong(r.config, r.section, key, &value, defaultValue);
    return value < 1 ? defaultValue : value;
}

/* The outbound spool: off unless a directory is named. */
void readSpool(Reader &r)
{
    AlertTask *task = r.task;
    task->spoolDirectory = readString(r, "SPOOLDIRECTORY", nullptr);
    if (isEmpty(task->spoolDirectory)) {
        free(task->spoolDirectory);
        task->spoolDirectory = nullptr;
    }
    task->spoolRetryMinimum = readSeconds(r, "SPOOLRETRYMINIMUM", kSpoolRetryMinimum);
    task->spoolRetryMaximum = readSeconds(r, "SPOOLRETRYMAXIMUM", kSpoolRetryMaximum);
    if (task->spoolRetryMaximum < task->spoolRetryMinimum)
        task->spoolRetryMaximum = task->spoolRetryMinimum;
    task->spoolMaximumAge = readSeconds(r, "SPOOLMAXIMUMAGE", kSpoolMaximumAge);
}

void readExtensions(Reader &r)
{
    AlertTask *task = r.task;
    task->timeout = kDefaultTimeoutMs;
    configLong(r.config, r.section, "KOVATIMEOUT", &task->timeout, kDefaultTimeoutMs);
    task->retries = kDefaultRetries;
    configLong(r.config, r.section, "KOVARETRIES", &task->retries, kDefaultRetries);
    readSmtpSecurity(r);
    readDelivery(r);
    readDownload(r);
    readSpool(r);
}

void buildConnection(Reader &r)
{
    AlertTask *task = r.task;
    if (queryObjectCreate(QUERY_CONNECTION, &task->connection) != QUERY_OK) return;
    if (task->serverHost != nullptr) querySetString(task->connection, QUERY_OPT_HOST, task->serverHost);
    querySetLong(task->connection, QUERY_OPT_PORT, task->serverPort);
    querySetLong(task->connection, QUERY_OPT_RETRIES, task->retries);
    querySetLong(task->connection, QUERY_OPT_TIMEOUT, task->timeout);
}

void upperCase(char *text)
{
    for (; text != nullptr && *text != '\0'; text++) *text = (char)toupper((unsigned char)*text);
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

int alertConfigureTask(AlertTask *task, ConfigFile *config, const char *section)
{
    Reader r = {task, config, section, HOST_OK};

    task->nextTask = readString(r, "NextTask", nullptr);
    if (isEmpty(task->nextTask))
        configLog(r, HOST_LOG_CONFIG_ERROR, "NextTask parameter not configured\n");
    else
        configLog(r, HOST_LOG_INFO, "Next task set to '%s'\n", task->nextTask);
    task->contentType = readString(r, "CONTENTTYPE", "text/plain");
    task->attachmentUserField = readString(r, "ATTACHMENTUserField", "attachment");
    task->smtpFromHost = readString(r, "SMTPFROMHOST", "127.0.0.1");
    task->queryParameters = readString(r, "Queryparameters", nullptr);
    task->testAddress = readString(r, "TESTEMAILADDRESS", nullptr);
    task->queryAction = readFlag(r, "QUERYACTION", 0);
    task->retrainedOnly = readFlag(r, "ALERTRETRAINEDAGENTSONLY", 1);
    readSearchServer(r);
    task->sendFrom = readString(r, "SMTPSENDFROM", nullptr);
    task->smtpServer = readString(r, "SMTPSERVER", nullptr);
    task->smtpPort = 25;
    configLong(config, section, "SMTPPORT", &task->smtpPort, 25);
    task->attachFromReference = readFlag(r, "ATTACHFILEFROMREFERENCE", 0);
    task->alwaysSendAttachment = readFlag(r, "ALWAYSSENDATTACHMENT", 0);
    task->sendToList = readFlag(r, "SENDTOLIST", 0);
    readFieldLists(r);
    readTemplate(r, "Template", "Template", &alertMailTemplate);
    readTemplate(r, "ATTACHMENTTemplate", "AttachmentTemplate", &alertAttachmentTemplate);

    if (task->smtpServer == nullptr) {
        configLog(r, HOST_LOG_CONFIG_ERROR, "Parameter SmtpServer not found.\n");
        return HOST_INVALID_CONFIG;
    }
    if (task->sendFrom == nullptr) {
        configLog(r, HOST_LOG_CONFIG_ERROR, "Parameter SmtpSendFrom not found.\n");
        return HOST_INVALID_CONFIG;
    }
    task->smtpUserName = readString(r, "SMTPSENDUSERNAME", nullptr);
    task->smtpPassword = readString(r, "SMTPSENDPASSWORD", nullptr);
    task->fieldBoolean = readString(r, "FIELDBOOLEAN", "OR");
    upperCase(task->fieldBoolean);
    task->subject = readString(r, "SMTPSUBJECT", nullptr);
    if (task->subject == nullptr) {
        configLog(r, HOST_LOG_CONFIG_ERROR, "Parameter SmtpSubject not found.\n");
        return HOST_INVALID_CONFIG;
    }
    readExtensions(r);
    buildConnection(r);
    return r.result;
}

void alertReleaseTask(AlertTask *task)
{
    char **texts[] = {&task->nextTask,       &task->serverHost,   &task->smtpFromHost,
                      &task->attachmentUserField, &task->contentType, &task->smtpServer,
                      &task->sendFrom,       &task->smtpPassword, &task->subject,
                      &task->smtpUserName,   &task->fieldBoolean, &task->queryParameters,
                      &task->testAddress,    &task->name,         &task->smtpCaFile,
                      &task->spoolDirectory};
    for (char **text : texts) {
        free(*text);
        *text = nullptr;
    }
    strArrayFree(&task->fieldsCount, &task->fields);
    strArrayFree(&task->fieldCount, &task->fieldMappings);
    if (task->connection != nullptr) queryObjectFree(&task->connection);
}

} // extern "C"
