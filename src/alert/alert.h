/* alert.h - the alert module's own state: one AlertTask per configured alert task, the
 * module-wide host table, and the steps of one process call. Internal to
 * the plug-in; hosts see only host/host.h and the three exports. */
#ifndef ALERT_ALERT_ALERT_H
#define ALERT_ALERT_ALERT_H

#include "host/host.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ConfigFile;
struct Ledger;
struct QueryObject;
struct QueryServer;

#define ALERT_MODULE_NAME "Alert"

/* One configured alert task; texts are owned copies, flags are 0 or 1. */
typedef struct AlertTask {
    char *nextTask;
    char *serverHost;
    uint16_t serverPort;
    struct QueryObject *connection;
    char *smtpFromHost;
    char *attachmentUserField;
    char *contentType;
    int32_t alwaysSendAttachment;
    int32_t sendToList;
    int32_t smtpPort;
    char *smtpServer;
    char *sendFrom;
    char *smtpPassword;
    char *subject;
    char *smtpUserName;
    int32_t attachFromReference;
    char *fieldBoolean;
    char **fields;
    int32_t fieldsCount;
    char **fieldMappings;
    int32_t fieldCount;
    char *queryParameters;
    char *testAddress;
    int32_t queryAction;
    char *name;
    int32_t timeout;
    int32_t documentInputs;
    int32_t matches;
    int32_t queryFailures;
    int32_t retrainedOnly;
    /* settings beyond the classic keys */
    int32_t retries;
    int32_t smtpSecurity;
    int32_t smtpTlsVerify;
    char *smtpCaFile;
    /* the task's own templates (UTF-8); the list template is optional */
    char *mailTemplate;
    char *attachmentTemplate;
    char *listTemplate;
    int32_t contentCharset; /* the set CONTENTTYPE names, -1 for none */
    char *previewDirectory; /* set: mails are written there instead of sent */
    int32_t previewNumber;  /* the number of the last preview file written */
    /* raw texts of the keys checked after the reads (the key table fills them) */
    char *serverText;
    char *serverAlias;
    char *templateFile;
    char *attachmentTemplateFile;
    char *listTemplateFile;
    char *templateCharsetText; /* TEMPLATECHARSET: the set templates and subject are written in */
    char *smtpSecurityText;
    /* the search server as the query client takes it: proxy, encryption, cache */
    char *proxyText;
    char *proxyHost; /* the host part of proxyText */
    char *proxyUser;
    char *proxyPassword;
    int32_t encrypt;
    int32_t encryptResponse;
    int32_t keyWords[4];
    int32_t cacheSize;
    int32_t maxAnswerSize;       /* bytes of the largest search answer read */
    int32_t maxMailsPerDocument; /* mails one document may build */
    struct QueryServer *server;
    /* delivery: waits and retries of the SMTP engine (seconds), outcomes counted per message */
    int32_t smtpTimeout;
    int32_t smtpFinalTimeout;
    int32_t smtpRetries;
    int32_t smtpSessionMessages;
    int32_t smtpConnectionCache;    /* sessions kept between documents, process-wide */
    int32_t smtpMaximumConnections; /* the cache's connections in all */
    long long relayDownUntil;  /* seconds since the epoch: mails wait untried until then */
    char relayDownCause[128];  /* why the relay was marked down ("no answer within 2 s") */
    int32_t downloadTimeout;   /* seconds for the whole reference download */
    int32_t attachmentMaxSize; /* bytes of the largest document attached */
    char *spoolDirectory;      /* null: no spool */
    int32_t spoolRetryMinimum; /* seconds before the first retry, doubling */
    int32_t spoolRetryMaximum; /* ... up to this */
    int32_t spoolMaximumAge;   /* seconds a mail may wait before it counts as failed */
    int32_t spoolCommitDelay;  /* ms a batch may wait to be flushed with other workers' */
    long long spoolPassMs;     /* when the last pass of a process call ran */
    int32_t mailsAccepted;
    int32_t mailsDeferred;
    int32_t mailsFailed;
    int32_t mailsUncertain;
    int32_t mailsPreviewed;
    /* recipients of accepted mails that did not get them: kept back in a copy of their own,
       refused for good */
    int32_t recipientsDeferred;
    int32_t recipientsFailed;
    /* what each person gets: the recipient ledger (off when neither key is set) */
    char *ledgerFile;         /* LEDGERFILE: SQLite */
    char *ledgerUrl;          /* LEDGER: redis://... */
    int32_t ledgerRetention;  /* days a record is kept */
    char *documentIdField;    /* the field naming a document (null: the reference) */
    int32_t alertOnUpdate;    /* a changed text is mailed again */
    struct Ledger *ledger;    /* null: every match is mailed */
    long long ledgerWarnedMs; /* when the last "may repeat" warning went out */
    int32_t mailsSuppressed;
    /* mail that arrives: list headers, DKIM, HTML alternatives, attachment types */
    char *listIdDomain;            /* LISTIDDOMAIN: list mails carry List-Id (null: none) */
    char *dkimDomain;              /* DKIMDOMAIN, DKIMSELECTOR, DKIMKEYFILE: all or none */
    char *dkimSelector;
    char *dkimKeyFile;
    struct MailDkim *dkim;         /* null: mails go unsigned */
    char *htmlTemplateFile;        /* HTMLTemplate and its kin: file names as configured */
    char *attachmentHtmlTemplateFile;
    char *listHtmlTemplateFile;
    char *htmlTemplate;            /* the HTML alternatives (UTF-8); null: none */
    char *attachmentHtmlTemplate;
    char *listHtmlTemplate;
    char *attachmentType;          /* ATTACHMENTTYPE: a content type, or "detect" */
    void *magic;                   /* the content-type detector when ATTACHMENTTYPE=detect */
    /* held alerts: digests, quiet hours, mail limits (off unless one of their keys is set) */
    char *digestText;     /* DIGEST as written; null: the task sends no digests */
    char *digestTimeText; /* DIGESTTIME */
    char *digestDayText;  /* DIGESTDAY */
    char *timeZone;       /* TIMEZONE */
    char *quietHoursText; /* QUIETHOURS */
    char *urgentField;    /* URGENTFIELD: the agent field that passes quiet hours */
    int32_t mailsPerHour; /* 0: no limit */
    int32_t mailsPerDay;
    char *digestTemplateFile;
    char *digestItemTemplateFile;
    char *digestSubject;
    int32_t digestMaximumItems;
    char *digestTemplate; /* loaded, UTF-8 */
    char *digestItemTemplate;
    int32_t holding;    /* a key above is set: matches may be held */
    int32_t digestMode; /* DIGEST_* as read */
    int32_t digestMinute;
    int32_t digestWeekday;
    int32_t quietStart; /* DIGEST_NO_QUIET: none */
    int32_t quietEnd;
    struct AlertHeldRun *heldRun; /* the agents already warned about this run */
    int32_t itemsHeld;
    int32_t digestsSent;
    /* mail that arrives: unsubscribe links, return paths and the suppression list */
    char *unsubscribeUrl;         /* UNSUBSCRIBEURL: a template with UNSUBSCRIBETOKEN */
    char *unsubscribeMailto;      /* UNSUBSCRIBEMAILTO: an address */
    char *unsubscribeSecret;      /* UNSUBSCRIBESECRET: never logged */
    char *bounceAddress;          /* BOUNCEADDRESS: local@domain, VERP when set */
    int32_t bounceSoftLimit;      /* temporary bounces that suppress */
    int32_t bounceWindow;         /* days they are counted over */
    int32_t recipientsSuppressed; /* agents not mailed: unsubscribed or bouncing */
} AlertTask;

/* Module-wide state, one copy per loaded library. */
extern HostServices *alertHost;

/* Reads the task's section; 0 or -4. Logs every problem at level 4 through slot 5. */
int alertConfigureTask(AlertTask *task, struct ConfigFile *config, const char *section);
/* Releases everything the task holds, not the record itself. */
void alertReleaseTask(AlertTask *task);
/* Matches one document (list) and mails the owners of the matching agents. 1 when a mail of
 * it was neither delivered nor kept in the spool (the host must not count it done), else 0. */
int alertProcessDocument(AlertTask *task, DocumentRecord *document);
/* Counts a mail's state; spoolName (null: none) names its spool file, whose earlier state,
 * counted by any task instance of this process, is taken back first. */
void alertCountState(AlertTask *task, const char *spoolName, int state);
/* Adds delta to a counter with 32-bit wrap-around. */
void alertCount(int32_t *counter, long long delta);

/* The host-and-port rule of the search-server key: 1 with a new host and the port, else 0. */
int alertSplitHostPort(const char *value, char **host, uint16_t *port);

/* The plug-in's entries (slot order of ModuleEntryTable). */
int alertInfo(char *name, char *description, char *vendor, int32_t *first, int32_t *second,
              int32_t *third, int32_t *fourth);
int alertInitialise(void **context);
int alertRelease(void **context);
int alertCreateTask(void *context, void **task, const char *section, struct ConfigFile *config);
int alertNextTask(void *context, void *task, const char **nextTask);
int alertProcess(void *context, void *task, IndexCommand *command, ProcessResult *result);
int alertStatistics(void *context, void *task, void *statsContext);
int alertDestroyTask(void *context, void **task);
/* The module's commands (slot 8). */
int alertCommand(void *context, void *task, const char *command, const char *argument,
                 ModuleCommandResult *result);

/* The exports (C linkage, the only visible symbols of the plug-in). */
void fnHubRegisterModules(HostServices *services);
int quillonInit(void);
int quillonShutDown(void);

#ifdef __cplusplus
}
#endif

#endif
