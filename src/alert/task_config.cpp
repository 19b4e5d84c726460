/* task_config.cpp - making an alert task from its section: the key table's reads, then the
 * checks with the module's configuration messages, the task's own templates and its record
 * of its search server. */
#include "alert/call.h"
#include "alert/task_keys.h"
#include "charsets/charsets.h"
#include "query/exchange.h"
#include "query/query.h"
#include "config/config.h"
#include "delivery/digest.h"
#include "delivery/held.h"
#include "delivery/ledger.h"
#include "mail/mail.h"
#include "support/files.h"
#include "support/strops.h"

#include <ctype.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace {
constexpr const char *kContentField = "ZNECONTENT";

struct Reader {
    AlertTask *task;
    ConfigFile *config;
    const char *section;
    int result;
    int textSet; /* the set TEMPLATECHARSET names; CHARSET_NONE: UTF-8, else windows-1252 */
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

/* The key table's reads report through the configuring slot. */
void reportLine(void *context, int level, const char *line)
{
    configLog(*static_cast<const Reader *>(context), level, "%s", line);
}

int isEmpty(const char *text)
{
    return text == nullptr || *text == '\0';
}

/* A folder written to stays relative to the working folder; the log names it whole. */
std::string absolutePath(const char *name)
{
    if (name[0] == '/') return name;
    char *here = getcwd(nullptr, 0);
    std::string path = std::string(here != nullptr ? here : ".") + "/" + name;
    free(here);
    return path;
}

void reportNextTask(const Reader &r)
{
    // a task without a next task ends the chain, as README says: nothing to report
    if (!isEmpty(r.task->nextTask))
        configLog(r, HOST_LOG_INFO, "Next task set to '%s'\n", r.task->nextTask);
}

void readSearchServer(Reader &r)
{
    AlertTask *task = r.task;
    // A key written with an empty value is a value given, and malformed, not a missing one.
    const char *value = task->serverText != nullptr ? task->serverText : task->serverAlias;
    if (value == nullptr) {
        configLog(r, HOST_LOG_CONFIG_ERROR, "KOVAServer parameter missing\n");
        r.result = HOST_INVALID_CONFIG;
    } else if (!alertSplitHostPort(value, &task->serverHost, &task->serverPort)) {
        configLog(r, HOST_LOG_CONFIG_ERROR, "KOVAServer parameter malformed: '%s'\n", value);
        r.result = HOST_INVALID_CONFIG;
    } else {
        configLog(r, HOST_LOG_INFO, "Set to KOVAServer %s:%d\n", task->serverHost,
                  (int)task->serverPort);
    }
}

int countContentFields(const AlertTask *task)
{
    int n = 0;
    for (int i = 0; i < task->fieldsCount; i++) n += strcmp(task->fields[i], kContentField) == 0;
    return n;
}

/* The server field of every document field, in the order of FIELDS: the mappings given one
 * for one, or one for each field but ZNECONTENT, or none (each field keeps its own name). */
int mapFields(AlertTask *task)
{
    int contents = countContentFields(task);
    int given = task->fieldCount;
    if (given != task->fieldsCount && given != 0 && given != task->fieldsCount - contents)
        return 0;
    if (given == task->fieldsCount) return 1;
    char **mapped = static_cast<char **>(zeroAllocArray((size_t)task->fieldsCount + 1,
                                                        sizeof(char *)));
    if (mapped == nullptr) return 1;
    for (int i = 0, next = 0; i < task->fieldsCount; i++) {
        int content = strcmp(task->fields[i], kContentField) == 0;
        const char *name = given == 0 || content ? task->fields[i] : task->fieldMappings[next++];
        mapped[i] = strDup(name);
    }
    strArrayFree(&task->fieldCount, &task->fieldMappings);
    task->fieldMappings = mapped;
    task->fieldCount = task->fieldsCount;
    return 1;
}

void readFieldLists(Reader &r)
{
    AlertTask *task = r.task;
    if (!mapFields(task)) {
        configLog(r, HOST_LOG_CONFIG_ERROR,
                  "Invalid configuration - Parameters Fields and FieldMappings must contain the "
                  "same number of field names.\n");
        r.result = HOST_INVALID_CONFIG;
    } else if (task->fieldsCount == 0) {
        configLog(r, HOST_LOG_CONFIG_ERROR,
                  "Warning, parameter FIELDS is empty: the queries of this task carry no text "
                  "and match no agent.\n");
    }
}

/* TEMPLATECHARSET: a set the conversion knows and a C text can hold (not UCS-2). */
void readTextSet(Reader &r)
{
    const char *name = r.task->templateCharsetText;
    r.textSet = CHARSET_NONE;
    if (isEmpty(name)) return;
    int id = charsetIdFromName(name);
    if (id != CHARSET_NONE && id != CHARSET_UCS2) {
        r.textSet = id;
        return;
    }
    configLog(r, HOST_LOG_CONFIG_ERROR,
              "Invalid configuration - Parameter TemplateCharset names no character set a "
              "template can be written in: '%s'.\n",
              name);
    r.result = HOST_INVALID_CONFIG;
}

/* Mails are built from UTF-8 text. A text in another set is converted: the set TEMPLATECHARSET
 * names, or, when it names none and the text is not UTF-8, windows-1252 (what such templates
 * were written in before), with one warning at the first byte that is not UTF-8. The lines
 * name the parameter and its file (null for the subject). 0 when the text is refused. */
int readAsUtf8(const Reader &r, const char *parameter, const char *file, char **text)
{
    const char *fileWords = file != nullptr ? " - file " : "";
    if (file == nullptr) file = "";
    int set = r.textSet;
    long offset = alertUtf8ErrorOffset(*text);
    if (set == CHARSET_NONE && offset >= 0) {
        configLog(r, HOST_LOG_CONFIG_ERROR,
                  "Warning, parameter %s%s%s is not UTF-8 at byte %ld: read as windows-1252.\n",
                  parameter, fileWords, file, offset);
        set = CHARSET_WINDOWS_1252;
    } else if (set == CHARSET_UTF8 && offset >= 0) {
        configLog(r, HOST_LOG_CONFIG_ERROR,
                  "Invalid configuration - Parameter %s%s%s is not UTF-8 at byte %ld.\n", parameter,
                  fileWords, file, offset);
        return 0;
    }
    if (alertValueToUtf8(text, set)) return 1;
    configLog(r, HOST_LOG_CONFIG_ERROR,
              "Invalid configuration - Parameter %s%s%s could not be read as %s.\n", parameter,
              fileWords, file, charsetName(set));
    return 0;
}

/* The absolute name of a file the task reads into *path (to free); false with the reason
 * logged. */
int resolveFile(Reader &r, const char *parameter, const char *fileName, char **path)
{
    char *problem = nullptr;
    int found = alertResolveReadFile(r.config, fileName, path, &problem);
    if (found > 0) return 1;
    configLog(r, HOST_LOG_CONFIG_ERROR, "Invalid configuration - Parameter %s - file %s.\n",
              parameter, found == 0 ? problem : "cannot be looked up: out of memory");
    free(problem);
    return 0;
}

/* SMTPCAFILE is read at every TLS session; its absolute name is kept so that a session never
 * depends on the folder the host runs in. */
void readCaFile(Reader &r)
{
    char *path = nullptr;
    if (isEmpty(r.task->smtpCaFile)) return;
    if (!resolveFile(r, "SmtpCaFile", r.task->smtpCaFile, &path)) {
        r.result = HOST_INVALID_CONFIG;
        return;
    }
    configLog(r, HOST_LOG_INFO, "SmtpCaFile file %s\n", path);
    free(r.task->smtpCaFile);
    r.task->smtpCaFile = path;
}

int loadTemplate(Reader &r, const char *parameter, const char *fileName, char **templateText)
{
    char *path = nullptr;
    if (!resolveFile(r, parameter, fileName, &path)) return 0;
    if (fileReadAll(path, templateText) == 0) {
        configLog(r, HOST_LOG_CONFIG_ERROR,
                  "Invalid configuration - Parameter %s - file %s cannot be read.\n", parameter,
                  path);
        free(path);
        return 0;
    }
    int read = readAsUtf8(r, parameter, path, templateText);
    if (read)
        configLog(r, HOST_LOG_INFO, "%s file %s\n", parameter, path);
    else {
        free(*templateText);
        *templateText = nullptr;
    }
    free(path);
    return read;
}

void readTemplate(Reader &r, const char *fileName, const char *parameter, char **templateText)
{
    if (isEmpty(fileName)) {
        configLog(r, HOST_LOG_CONFIG_ERROR,
                  "Invalid configuration - Parameter %s not specified.\n", parameter);
        r.result = HOST_INVALID_CONFIG;
    } else if (!loadTemplate(r, parameter, fileName, templateText)) {
        r.result = HOST_INVALID_CONFIG;
    }
}

/* LISTTemplate is optional: without it list mails take the two templates as ever. */
void readListTemplate(Reader &r)
{
    const char *fileName = r.task->listTemplateFile;
    if (!isEmpty(fileName) && !loadTemplate(r, "ListTemplate", fileName, &r.task->listTemplate))
        r.result = HOST_INVALID_CONFIG;
}

/* The HTML alternatives are optional, each beside its plain template. */
void readHtmlTemplates(Reader &r)
{
    AlertTask *task = r.task;
    const struct {
        const char *parameter;
        const char *fileName;
        char **text;
    } templates[] = {
        {"HtmlTemplate", task->htmlTemplateFile, &task->htmlTemplate},
        {"AttachmentHtmlTemplate", task->attachmentHtmlTemplateFile,
         &task->attachmentHtmlTemplate},
        {"ListHtmlTemplate", task->listHtmlTemplateFile, &task->listHtmlTemplate},
    };
    for (const auto &one : templates)
        if (!isEmpty(one.fileName) && !loadTemplate(r, one.parameter, one.fileName, one.text))
            r.result = HOST_INVALID_CONFIG;
}

/* A list mail fills no agent's words: a template meant for one agent would go out with them
 * as written, so the task says so once, when it is made. */
void warnAgentWordsInList(const Reader &r)
{
    const AlertTask *task = r.task;
    if (!task->sendToList) return;
    std::string words;
    const char *parameter = "LISTTemplate";
    if (task->listTemplate != nullptr) {
        alertAgentWordsIn(task->listTemplate, &words);
    } else {
        parameter = "Template and ATTACHMENTTemplate";
        alertAgentWordsIn(task->mailTemplate, &words);
        alertAgentWordsIn(task->attachmentTemplate, &words);
    }
    alertAgentWordsIn(task->subject, &words);
    if (!words.empty())
        configLog(r, HOST_LOG_CONFIG_ERROR,
                  "Warning, list mails fill no agent words: %s (or SMTPSUBJECT) of this list task "
                  "hold %s, sent as written.\n",
                  parameter, words.c_str());
}

/* The connection cache keeps only sessions that may carry another mail: with one mail a
 * connection it keeps none, and the task says so once, when it is made. */
void warnCacheWithoutSessions(const Reader &r)
{
    if (!r.task->smtpConnectionCache || r.task->smtpSessionMessages > 1) return;
    configLog(r, HOST_LOG_CONFIG_ERROR,
              "Warning, SMTPCONNECTIONCACHE keeps no session while SMTPSESSIONMESSAGES is 1: "
              "set it above 1 (100 for a relay on another machine).\n");
}

/* What the key table cannot say alone: an empty spool folder is none, and the retries never
 * back off past their maximum. */
void checkSpool(Reader &r)
{
    AlertTask *task = r.task;
    if (isEmpty(task->spoolDirectory)) {
        free(task->spoolDirectory);
        task->spoolDirectory = nullptr;
    }
    if (task->spoolRetryMaximum < task->spoolRetryMinimum)
        task->spoolRetryMaximum = task->spoolRetryMinimum;
    if (task->spoolDirectory != nullptr)
        configLog(r, HOST_LOG_INFO, "Spool folder %s\n",
                  absolutePath(task->spoolDirectory).c_str());
}

// The longest wait for the ledger's lock or for the Redis server at creation and per batch.
constexpr int kLedgerBusyMs = 5000;
constexpr int kLedgerConnectMs = 2000;

/* The ledger's settings from the task: a reservation outlives the longest dialogue its mail
 * can take before it counts as left by a sender that is gone. */
LedgerSettings ledgerSettings(const AlertTask *task)
{
    LedgerSettings settings = {};
    settings.retentionSeconds = (long long)task->ledgerRetention * 86400;
    settings.alertOnUpdate = task->alertOnUpdate;
    settings.reservationSeconds =
        2 * ((long long)task->smtpFinalTimeout +
             (long long)task->smtpTimeout * ((long long)task->smtpRetries + 1));
    settings.spoolDirectory = task->spoolDirectory;
    settings.busyMilliseconds = kLedgerBusyMs;
    settings.connectMilliseconds = kLedgerConnectMs;
    return settings;
}

/* LEDGERFILE or LEDGER: a store that cannot be opened fails the task, naming it and the
 * engine's own message; nothing in it is changed. */
void openLedger(Reader &r)
{
    AlertTask *task = r.task;
    if (!isEmpty(task->ledgerFile) && !isEmpty(task->ledgerUrl)) {
        configLog(r, HOST_LOG_CONFIG_ERROR,
                  "Invalid configuration - Parameters LEDGER and LEDGERFILE exclude each "
                  "other.\n");
        r.result = HOST_INVALID_CONFIG;
        return;
    }
    const char *key = !isEmpty(task->ledgerFile) ? "LEDGERFILE" : "LEDGER";
    const char *location = !isEmpty(task->ledgerFile) ? task->ledgerFile : task->ledgerUrl;
    if (isEmpty(location)) return;
    LedgerSettings settings = ledgerSettings(task);
    char *why = nullptr;
    if (ledgerOpen(&task->ledger, location, &settings, &why) == LEDGER_OK) {
        configLog(r, HOST_LOG_INFO, "Ledger %s\n", ledgerName(task->ledger));
        return;
    }
    configLog(r, HOST_LOG_CONFIG_ERROR, "Invalid configuration - Parameter %s - %s.\n", key,
              why != nullptr ? why : "out of memory");
    free(why);
    r.result = HOST_INVALID_CONFIG;
}

/* One schedule key that does not read: the message and the value. */
struct ScheduleCheck {
    bool readable;
    const char *message;
    const char *value;
};

/* DIGEST, QUIETHOURS and the mail limits hold alerts in the ledger's store: any of them needs
 * a ledger, and every time and zone is read now, so that no match meets a schedule that
 * cannot be read. */
void readHolding(Reader &r)
{
    AlertTask *task = r.task;
    task->quietStart = task->quietEnd = DIGEST_NO_QUIET;
    task->holding = task->digestText != nullptr || !isEmpty(task->quietHoursText) ||
                    task->mailsPerHour > 0 || task->mailsPerDay > 0;
    if (!task->holding) return;
    const char *digest = task->digestText != nullptr ? strTrim(task->digestText) : "off";
    char *quiet = task->quietHoursText;
    const ScheduleCheck checks[] = {
        {digestModeOf(digest, &task->digestMode) != 0,
         "Parameter DIGEST must be off, hourly, daily or weekly", digest},
        {digestTimeOf(strTrim(task->digestTimeText), &task->digestMinute) != 0,
         "Parameter DIGESTTIME must be HH:MM", task->digestTimeText},
        {digestWeekdayOf(strTrim(task->digestDayText), &task->digestWeekday) != 0,
         "Parameter DIGESTDAY must name a day (monday to sunday)", task->digestDayText},
        {digestZoneKnown(strTrim(task->timeZone)) != 0,
         "Parameter TIMEZONE names no time zone of the system's database", task->timeZone},
        {isEmpty(quiet) || digestQuietOf(strTrim(quiet), &task->quietStart, &task->quietEnd),
         "Parameter QUIETHOURS must be HH:MM-HH:MM", quiet},
    };
    for (const ScheduleCheck &check : checks) {
        if (check.readable) continue;
        configLog(r, HOST_LOG_CONFIG_ERROR, "Invalid configuration - %s: '%s'.\n", check.message,
                  check.value);
        r.result = HOST_INVALID_CONFIG;
    }
    if (!isEmpty(task->digestTemplateFile) &&
        !loadTemplate(r, "DigestTemplate", task->digestTemplateFile, &task->digestTemplate))
        r.result = HOST_INVALID_CONFIG;
    if (!isEmpty(task->digestItemTemplateFile) &&
        !loadTemplate(r, "DigestItemTemplate", task->digestItemTemplateFile,
                      &task->digestItemTemplate))
        r.result = HOST_INVALID_CONFIG;
    task->heldRun = alertHeldRunCreate();
    if (task->ledger == nullptr) {
        configLog(r, HOST_LOG_CONFIG_ERROR,
                  "Invalid configuration - DIGEST, QUIETHOURS and MAXIMUMMAILSPERHOUR/DAY hold "
                  "alerts in the ledger: set LEDGERFILE or LEDGER.\n");
        r.result = HOST_INVALID_CONFIG;
    } else if (ledgerHeldPrepare(task->ledger) != LEDGER_OK) {
        configLog(r, HOST_LOG_CONFIG_ERROR, "Invalid configuration - Parameter LEDGERFILE - %s.\n",
                  ledgerLastError(task->ledger));
        r.result = HOST_INVALID_CONFIG;
    }
}

/* PREVIEWDIRECTORY: mails are written there as files and nothing is sent. */
void reportPreview(const Reader &r)
{
    if (!isEmpty(r.task->previewDirectory))
        configLog(r, HOST_LOG_INFO, "Preview: mails are written to %s and not sent\n",
                  absolutePath(r.task->previewDirectory).c_str());
}

/* The subject goes into encoded words as UTF-8, read in the set of the templates. */
void readSubject(Reader &r)
{
    if (!readAsUtf8(r, "SmtpSubject", nullptr, &r.task->subject)) r.result = HOST_INVALID_CONFIG;
}

/* SMTPSECURITY: starttls, tls or none; port 465 always speaks TLS from the first byte. */
void readSmtpSecurity(Reader &r)
{
    if (alertSmtpSecurity(r.task) == 0) return;
    configLog(r, HOST_LOG_CONFIG_ERROR,
              "Invalid configuration - Parameter SmtpSecurity must be starttls, tls or none: "
              "'%s'.\n", r.task->smtpSecurityText);
    r.result = HOST_INVALID_CONFIG;
}

/* The typed record the query client works from; nothing is written back into it. */
void buildServer(Reader &r)
{
    if (alertBuildServer(r.task) == 0) return;
    // a proxy written as a URL with credentials (user:password@host) is not echoed
    if (strchr(r.task->proxyText, '@') != nullptr)
        configLog(r, HOST_LOG_CONFIG_ERROR,
                  "Invalid configuration - Parameter KOVAPROXY must be host:port or %s.\n",
                  ALERT_AUTOPROXY);
    else
        configLog(r, HOST_LOG_CONFIG_ERROR,
                  "Invalid configuration - Parameter KOVAPROXY must be host:port or %s: '%s'.\n",
                  ALERT_AUTOPROXY, r.task->proxyText);
    r.result = HOST_INVALID_CONFIG;
}

/* The CONNECTION carries the server's options for callers of the option interface and holds
 * the answer cache. A task without a whole connection would fail every document; it fails
 * its creation instead. */
void buildConnection(Reader &r)
{
    AlertTask *task = r.task;
    buildServer(r);
    int failed = queryObjectCreate(QUERY_CONNECTION, &task->connection) != QUERY_OK;
    if (!failed && task->serverHost != nullptr)
        failed = querySetString(task->connection, QUERY_OPT_HOST, task->serverHost) != QUERY_OK;
    failed = failed || querySetLong(task->connection, QUERY_OPT_PORT, task->serverPort) != QUERY_OK;
    failed = failed || querySetLong(task->connection, QUERY_OPT_RETRIES, task->retries) != QUERY_OK;
    failed = failed || querySetLong(task->connection, QUERY_OPT_TIMEOUT, task->timeout) != QUERY_OK;
    if (!failed) return;
    configLog(r, HOST_LOG_CONFIG_ERROR,
              "Could not build the KOVAServer connection: out of memory.\n");
    r.result = HOST_INVALID_CONFIG;
}

void upperCase(char *text)
{
    for (; text != nullptr && *text != '\0'; text++) *text = (char)toupper((unsigned char)*text);
}

/* Keys whose absence ends the reading, in the order they are checked. */
int requireSmtpKeys(const Reader &r)
{
    const struct {
        const char *value;
        const char *message;
    } required[] = {
        {r.task->smtpServer, "Parameter SmtpServer not found.\n"},
        {r.task->sendFrom, "Parameter SmtpSendFrom not found.\n"},
        {r.task->subject, "Parameter SmtpSubject not found.\n"},
    };
    for (const auto &key : required) {
        if (key.value != nullptr) continue;
        configLog(r, HOST_LOG_CONFIG_ERROR, "%s", key.message);
        return 0;
    }
    return 1;
}
} // namespace

extern "C" {

int alertConfigureTask(AlertTask *task, ConfigFile *config, const char *section)
{
    Reader r = {task, config, section, HOST_OK, CHARSET_NONE};
    alertCheckUnknownKeys(config, section, reportLine, &r);
    if (alertReadTaskKeys(task, config, section, reportLine, &r) != HOST_OK)
        r.result = HOST_INVALID_CONFIG;
    reportNextTask(r);
    readSearchServer(r);
    readFieldLists(r);
    readTextSet(r);
    readTemplate(r, task->templateFile, "Template", &task->mailTemplate);
    readTemplate(r, task->attachmentTemplateFile, "AttachmentTemplate",
                 &task->attachmentTemplate);
    readListTemplate(r);
    readHtmlTemplates(r);
    readCaFile(r);
    task->contentCharset = alertContentCharset(task->contentType);
    if (!requireSmtpKeys(r)) return HOST_INVALID_CONFIG;
    readSubject(r);
    warnAgentWordsInList(r);
    upperCase(task->fieldBoolean);
    readSmtpSecurity(r);
    warnCacheWithoutSessions(r);
    reportPreview(r);
    checkSpool(r);
    if (alertConfigureArrival(task, config, reportLine, &r) != HOST_OK)
        r.result = HOST_INVALID_CONFIG;
    openLedger(r);
    readHolding(r);
    if (alertCheckArrivalKeys(task, reportLine, &r) != 0) r.result = HOST_INVALID_CONFIG;
    buildConnection(r);
    return r.result;
}

void alertReleaseTask(AlertTask *task)
{
    alertReleaseTaskKeys(task);
    alertReleaseArrival(task);
    char **derived[] = {&task->serverHost,     &task->proxyHost,          &task->name,
                        &task->mailTemplate,   &task->attachmentTemplate, &task->listTemplate,
                        &task->digestTemplate, &task->digestItemTemplate};
    for (char **text : derived) {
        free(*text);
        *text = nullptr;
    }
    free(task->server);
    task->server = nullptr;
    ledgerClose(&task->ledger);
    alertHeldRunFree(&task->heldRun);
    if (task->connection != nullptr) queryObjectFree(&task->connection);
}

} // extern "C"
