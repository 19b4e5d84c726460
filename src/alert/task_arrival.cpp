/* task_arrival.cpp - a task's settings for how its mails arrive: the List-Id domain, the DKIM
 * key (loaded and checked when the task is made, so a key that cannot sign fails the task and
 * not its mails), the attachment type and its detector, and the per-call detection. */
#include "alert/call.h"
#include "alert/task_keys.h"
#include "config/config.h"
#include "support/nothrow.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <magic.h>

#include <string>

namespace
{

bool isEmpty(const char *text)
{
    return text == nullptr || *text == '\0';
}

// A domain name: dot-separated labels of letters, digits and hyphens.
bool isDomain(const char *text)
{
    if (isEmpty(text) || strlen(text) > 253 || text[0] == '.') return false;
    for (const char *p = text; *p != '\0'; p++)
        if (!isalnum((unsigned char)*p) && *p != '-' && !(*p == '.' && p[1] != '.' && p[1] != '\0'))
            return false;
    return true;
}

// A content type as a header may carry it: type/subtype and parameters, nothing that could
// end the line or quote past it.
bool isContentType(const char *text)
{
    if (isEmpty(text) || strchr(text, '/') == nullptr) return false;
    for (const char *p = text; *p != '\0'; p++)
        if (!isalnum((unsigned char)*p) && strchr("!#$&^_.+-/;= ", *p) == nullptr) return false;
    return true;
}

bool readDkim(AlertTask *task, const ConfigFile *config, AlertKeyReport sink, void *context)
{
    int given =
        !isEmpty(task->dkimDomain) + !isEmpty(task->dkimSelector) + !isEmpty(task->dkimKeyFile);
    if (given == 0) return true;
    if (given < 3) {
        configReport(
            sink, context, HOST_LOG_CONFIG_ERROR,
            "Invalid configuration - Parameters DKIMDOMAIN, DKIMSELECTOR and DKIMKEYFILE go "
            "together.\n");
        return false;
    }
    char *path = nullptr, *problem = nullptr;
    int found = alertResolveReadFile(config, task->dkimKeyFile, &path, &problem);
    int rc = found > 0
                 ? mailDkimLoad(&task->dkim, task->dkimDomain, task->dkimSelector, path, &problem)
                 : MAIL_EFILE;
    if (rc == MAIL_EPARAM)
        configReport(
            sink, context, HOST_LOG_CONFIG_ERROR,
            "Invalid configuration - Parameters DKIMDOMAIN and DKIMSELECTOR must be domain "
            "labels: '%s', '%s'.\n",
            task->dkimDomain, task->dkimSelector);
    else if (rc != MAIL_OK)
        configReport(sink, context, HOST_LOG_CONFIG_ERROR,
                     "Invalid configuration - Parameter DKIMKEYFILE - file %s.\n",
                     problem != nullptr ? problem : "cannot be used: out of memory");
    else
        configReport(sink, context, HOST_LOG_INFO, "DKIM signing as %s with the key %s\n",
                     task->dkimDomain, path);
    free(path);
    free(problem);
    return rc == MAIL_OK;
}

bool readAttachmentType(AlertTask *task, AlertKeyReport sink, void *context)
{
    if (strcasecmp(task->attachmentType, "detect") != 0) {
        if (isContentType(task->attachmentType)) return true;
        configReport(sink, context, HOST_LOG_CONFIG_ERROR,
                     "Invalid configuration - Parameter ATTACHMENTTYPE must be detect or a content "
                     "type: '%s'.\n",
                     task->attachmentType);
        return false;
    }
    // the detector reads outside content: it never looks inside compressed data
    magic_t cookie = magic_open(MAGIC_MIME | MAGIC_NO_CHECK_COMPRESS | MAGIC_ERROR);
    if (cookie != nullptr && magic_load(cookie, nullptr) == 0) {
        task->magic = cookie;
        return true;
    }
    configReport(sink, context, HOST_LOG_CONFIG_ERROR,
                 "Invalid configuration - Parameter ATTACHMENTTYPE - the type database cannot be "
                 "loaded: %s.\n",
                 cookie != nullptr && magic_error(cookie) != nullptr ? magic_error(cookie)
                                                                     : "out of memory");
    if (cookie != nullptr) magic_close(cookie);
    return false;
}

// The detector's answer as a header value: the type, and a charset only for text types and
// only when one was found.
char *typeFromDetector(const char *found)
{
    std::string text = found != nullptr ? found : "";
    std::string type = text.substr(0, text.find(';'));
    size_t at = text.find("charset=");
    std::string charset = at != std::string::npos ? text.substr(at + 8) : "";
    if (type.empty() || !isContentType(type.c_str()) || type.find(' ') != std::string::npos)
        type = "application/octet-stream";
    bool known = !charset.empty() && charset != "binary" && charset.rfind("unknown", 0) != 0 &&
                 isContentType(("x/x; charset=" + charset).c_str());
    if (type.rfind("text/", 0) == 0 && known) type += "; charset=" + charset;
    return strdup(type.c_str());
}

} // namespace

int alertConfigureArrival(AlertTask *task, const ConfigFile *config, AlertKeyReport sink,
                          void *context)
{
    bool good = true;
    if (!isEmpty(task->listIdDomain) && !isDomain(task->listIdDomain)) {
        configReport(
            sink, context, HOST_LOG_CONFIG_ERROR,
            "Invalid configuration - Parameter LISTIDDOMAIN must be a domain name: '%s'.\n",
            task->listIdDomain);
        good = false;
    }
    good = readDkim(task, config, sink, context) && good;
    good = readAttachmentType(task, sink, context) && good;
    return good ? HOST_OK : HOST_INVALID_CONFIG;
}

void alertReleaseArrival(AlertTask *task)
{
    mailDkimFree(&task->dkim);
    if (task->magic != nullptr) magic_close(static_cast<magic_t>(task->magic));
    task->magic = nullptr;
    char **texts[] = {&task->htmlTemplate, &task->attachmentHtmlTemplate, &task->listHtmlTemplate};
    for (char **text : texts) {
        free(*text);
        *text = nullptr;
    }
}

char *alertAttachmentType(const AlertTask *task, const char *file)
{
    if (task->magic == nullptr) return strdup(task->attachmentType);
    return noThrow<char *>(nullptr, [&] {
        return typeFromDetector(magic_file(static_cast<magic_t>(task->magic), file));
    });
}
