/* host.h - the contract between a pipeline host and the alert module: the host's callback
 * table, the module's eight entries, one process call's command and the document records.
 * Plain C so that any host can include it; every table is an array of word-sized pointers. */
#ifndef ALERT_HOST_HOST_H
#define ALERT_HOST_HOST_H

#include <stdint.h>
#include <stdlib.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ConfigFile;
struct ModuleEntryTable;

/* Log levels the module uses. */
enum HostLogLevel {
    HOST_LOG_INFO = 2,          /* information */
    HOST_LOG_IGNORED = 3,       /* ignored index command */
    HOST_LOG_CONFIG_ERROR = 4,  /* configuration errors, failed downloads */
    HOST_LOG_DOCUMENT = 5       /* per-document progress and errors */
};

/* Result codes of every entry. */
enum HostResult {
    HOST_OK = 0,
    HOST_OUT_OF_MEMORY = -2, /* out of memory, or no host */
    HOST_MISSING_ARGUMENT = -3,
    HOST_INVALID_CONFIG = -4,
    HOST_UNKNOWN_COMMAND = -5 /* a module command the module does not know */
};

/* Index command codes; the module ignores every other code with a log line. */
enum HostCommandCode { HOST_COMMAND_PROCESS = 1, HOST_COMMAND_IGNORE = 3 };

/* One document; the next record of a list is the sixteenth word. */
typedef struct DocumentRecord {
    char *title;
    char *reference;
    char *content;
    void *hostWords[12];
    struct DocumentRecord *next;
} DocumentRecord;

/* A host and a module built apart must agree on the record: sixteen pointer-sized words. */
#ifdef __cplusplus
static_assert(sizeof(DocumentRecord) == 16 * sizeof(void *), "a document record is 16 words");
#else
_Static_assert(sizeof(DocumentRecord) == 16 * sizeof(void *), "a document record is 16 words");
#endif

/* One process call's command. */
typedef struct IndexCommand {
    int32_t code;
    DocumentRecord *document;
} IndexCommand;

/* Filled by the process entry: the task's next-task name (borrowed) and a word that is 0, or
 * non-zero when mails of the document were neither delivered nor kept in a spool: the host
 * must not count the document done (a later run or another consumer takes it again). */
typedef struct ProcessResult {
    const char *nextTask;
    intptr_t undone;
} ProcessResult;

typedef int (*HostRegisterFn)(struct ModuleEntryTable *table);
typedef int (*HostAllocateTableFn)(struct ModuleEntryTable **table);
typedef int (*HostLogFn)(const char *module, const char *task, int level, const char *format, ...);
typedef int (*HostStatisticFn)(void *statsContext, const char *task, const char *name,
                               int32_t value);
/* Non-zero when the document has the field; *values receives the host's text array (the
 * module reads the first text and never frees the array). */
typedef int (*HostFieldValuesFn)(DocumentRecord *document, const char *field, char ***values);

/* The host's callback table; slots 1, 3 and 6 are never called. */
typedef struct HostServices {
    HostRegisterFn registerModule;        /* 0 */
    void *reserved1;                      /* 1 */
    HostAllocateTableFn allocateTable;    /* 2 */
    void *reserved3;                      /* 3 */
    HostLogFn logProcessing;              /* 4 */
    HostLogFn logConfiguring;             /* 5 */
    void *reserved6;                      /* 6 */
    HostStatisticFn reportStatistic;      /* 7 */
    HostFieldValuesFn fieldValues;        /* 8 */
} HostServices;

/* The module's entries, in slot order. Tasks and the module context are opaque to the host. */
typedef int (*ModuleInfoFn)(char *name, char *description, char *vendor, int32_t *first,
                            int32_t *second, int32_t *third, int32_t *fourth);
typedef int (*ModuleInitialiseFn)(void **context);
typedef int (*ModuleReleaseFn)(void **context);
typedef int (*ModuleCreateTaskFn)(void *context, void **task, const char *section,
                                  struct ConfigFile *config);
typedef int (*ModuleNextTaskFn)(void *context, void *task, const char **nextTask);
typedef int (*ModuleProcessFn)(void *context, void *task, IndexCommand *command,
                               ProcessResult *result);
typedef int (*ModuleStatisticsFn)(void *context, void *task, void *statsContext);
typedef int (*ModuleDestroyTaskFn)(void *context, void **task);

/* What a module command hands back: a figure and texts. The texts and their array are the
 * caller's, released with hostCommandResultFree. */
typedef struct ModuleCommandResult {
    int64_t number;
    char **texts;
    int32_t textCount;
} ModuleCommandResult;

/* Module commands: what a host asks of the module besides documents, by name, with an
 * optional argument text. 0, HOST_UNKNOWN_COMMAND, HOST_MISSING_ARGUMENT (a command that
 * concerns a task was given none) or HOST_OUT_OF_MEMORY; the result is filled on 0 only. Nothing
 * a document holds ever reaches an argument. */
typedef int (*ModuleCommandFn)(void *context, void *task, const char *command, const char *argument,
                               ModuleCommandResult *result);

/* No context or task needed: four texts per alert task key (name, type, default, meaning), in
 * reading order; the number is the count of keys. */
#define MODULE_COMMAND_KEYS "keys"
/* The task's search server asked for one harmless action and its relay greeted (one try within
 * the task's SMTP time-out), no document, no message: texts search server, its answer, relay,
 * its answer; the number 1 when both answered, else 0. With the argument "search" or "relay"
 * only that server: texts server, answer. With "targets" nothing is contacted: texts search
 * target, relay target, each naming the server and the settings its check depends on, so that
 * a host checks once what tasks share. The command only reads the task. */
#define MODULE_COMMAND_CHECK "check"
/* The task's mails of its spool sent now: the due ones. */
#define MODULE_COMMAND_SPOOL_FLUSH_DUE "spool-flush-due"
/* The task's mails of the spool folder the argument names (none: the task's own) sent now,
 * due or not. Nothing for a task without a spool. */
#define MODULE_COMMAND_SPOOL_FLUSH "spool-flush"
/* No task needed with an argument: the number of mails waiting in the spool folder the
 * argument names (none: the task's own). */
#define MODULE_COMMAND_SPOOL_PENDING "spool-pending"
/* No task needed: texts in pairs, each statistic's name and "total" (a count that only grows)
 * or "now" (what waits at this moment, which falls when it is settled); the number of pairs. A
 * statistic it does not name is a total. */
#define MODULE_COMMAND_FIGURES "figures"
/* The number 1 when the task's spool takes a mail now (or it has none); 0 with one text
 * saying why not (a full disk, a folder that cannot be written). */
#define MODULE_COMMAND_SPOOL_WRITABLE "spool-writable"
/* Task needed: sends every digest of held alerts that is due now; number: the digests that
 * could not be handed over. */
#define MODULE_COMMAND_SEND_DUE "send-due"
/* The task's check of the one-click unsubscribe token the argument holds, recorded in its
 * suppression list: the number 1 recorded (texts address, user), 0 the token is not this
 * task's, -1 refused (text why: not a token, forged, stale), -2 the store failed (text why). */
#define MODULE_COMMAND_UNSUBSCRIBE "unsubscribe"
/* The returned mail in the file the argument names, read by the task: the number 1 address
 * suppressed (texts address, status), 2 a temporary bounce counted (address, status, count),
 * 3 read and ignored (text why), 0 not this task's (text why), -1 unreadable: leave it (text
 * why), -2 the store failed (text why), -3 the task reads no bounces. */
#define MODULE_COMMAND_BOUNCE "bounce"
/* The suppression list as the task sees it: a text per entry, "ADDRESS TAB TASK TAB REASON
 * TAB TIME TAB NOTE"; the number their count, or -2 (text why). */
#define MODULE_COMMAND_SUPPRESSED "suppressed"
/* Takes the argument's address off the task's store's suppression list: the number of
 * entries removed, or -2 (text why). */
#define MODULE_COMMAND_UNSUPPRESS "unsuppress"

typedef struct ModuleEntryTable {
    ModuleInfoFn info;                    /* 0 */
    ModuleInitialiseFn initialise;        /* 1 */
    ModuleReleaseFn release;              /* 2 */
    ModuleCreateTaskFn createTask;        /* 3 */
    ModuleNextTaskFn nextTask;            /* 4 */
    ModuleProcessFn process;              /* 5 */
    ModuleStatisticsFn statistics;        /* 6 */
    ModuleDestroyTaskFn destroyTask;      /* 7 */
    /* Beyond the eight entries every host calls: null from a module without commands. A host
     * that allocates the table through slot 2 gives it the size of this record. */
    ModuleCommandFn command; /* 8 */
} ModuleEntryTable;

/* Releases what a module command handed back; the result may be null. */
static inline void hostCommandResultFree(ModuleCommandResult *result)
{
    if (result == NULL) return;
    for (int32_t i = 0; result->texts != NULL && i < result->textCount; i++)
        free(result->texts[i]);
    free(result->texts);
    result->texts = NULL;
    result->textCount = 0;
}

/* The three exports of the plug-in. */
typedef void (*HubRegisterModulesFn)(HostServices *services);
typedef int (*QuillonInitFn)(void);
typedef int (*QuillonShutDownFn)(void);

/* Longest text the info entry writes, with its NUL; hosts size their buffers from it. */
#define HOST_INFO_TEXT_SIZE 64

#ifdef __cplusplus
}
#endif

#endif
