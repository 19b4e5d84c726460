/* task_keys.h - the alert task's key table: every key a task reads with its type, default,
 * range, whether it is required, the AlertTask field it fills and its meaning. The same table
 * drives the reads, the unknown-key check, the release of the texts and the key help the
 * module hands a host (its keys command). */
#ifndef ALERT_ALERT_TASK_KEYS_H
#define ALERT_ALERT_TASK_KEYS_H

#include "alert/alert.h"

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ConfigFile;

enum AlertKeyType {
    ALERT_KEY_TEXT = 0,
    ALERT_KEY_FLAG,
    ALERT_KEY_NUMBER,
    ALERT_KEY_LIST,
    ALERT_KEY_SERVER, /* host:port */
    ALERT_KEY_FILE,
    ALERT_KEY_CHOICE  /* one of the words in range */
};

#define ALERT_NO_FIELD ((size_t)-1)

typedef struct AlertKey {
    const char *name;         /* as documented; looked up without regard to letter case */
    int type;                 /* AlertKeyType */
    const char *defaultValue; /* the value taken when the key is absent; null: none */
    long long minimum;        /* numbers: the accepted range */
    long long maximum;
    const char *range;        /* choices: the words, for help and messages */
    int required;             /* a task without it is not created */
    int secret;               /* its value is never written to a log */
    size_t field;             /* offset in AlertTask (ALERT_NO_FIELD: read elsewhere) */
    size_t countField;        /* lists: offset of the item count */
    const char *help;
} AlertKey;

/* The task keys in reading order; *count receives their number. Never null. */
const AlertKey *alertTaskKeys(int *count);
/* The key of that name (letter case ignored), or null. */
const AlertKey *alertFindTaskKey(const char *name);
/* The type as help shows it ("text", "flag", "number", ...). */
const char *alertKeyTypeName(const AlertKey *key);

/* Called for every problem the reads find, with the level and the finished message line. */
typedef void (*AlertKeyReport)(void *context, int level, const char *line);

/* Reads every key of the table for section (falling back to "Default") into task. A number
 * is read from its leading digits; text after them is ignored with a level-4 warning naming
 * the key and (unless the key is secret) that text. A value without a leading number, or one
 * outside its range, is reported at level 4 naming the key, the range and (unless the key is
 * secret) the value, and keeps its default. List items lose the blanks around them. 0, or -4
 * when any value was refused. */
int alertReadTaskKeys(AlertTask *task, struct ConfigFile *config, const char *section,
                      AlertKeyReport report, void *context);
/* Reports at level 4 every key of section and of "Default" that no task reads, with the
 * closest known key when one is near. The number of such keys. */
int alertCheckUnknownKeys(struct ConfigFile *config, const char *section, AlertKeyReport report,
                          void *context);
/* Frees every text and list the table filled, and clears them. */
void alertReleaseTaskKeys(AlertTask *task);

/* The settings of how the task's mails arrive, after the reads: LISTIDDOMAIN must be a domain
 * name; DKIMDOMAIN, DKIMSELECTOR and DKIMKEYFILE together load the signing key (a key that is
 * missing, unreadable, encrypted, too short or of another type is reported naming the file);
 * ATTACHMENTTYPE must be detect (which opens the type detector) or a content type. Problems
 * go to report at level 4. 0, or -4 when any was refused. */
int alertConfigureArrival(AlertTask *task, const struct ConfigFile *config, AlertKeyReport report,
                          void *context);
/* Releases the signing key, the detector and the HTML templates, and clears them. */
void alertReleaseArrival(AlertTask *task);

/* The proxy name that takes the proxy from the environment (system HTTP library). */
#define ALERT_AUTOPROXY "QUILN_AUTOPROXY"
/* Builds task->server from the task's search-server, proxy, encryption and cache fields
 * (serverHost and serverPort already split); the record borrows the task's texts. 0, or -1
 * when KOVAPROXY does not split (no proxy then); 0 without a record on no memory. */
int alertBuildServer(AlertTask *task);
/* Sets task->smtpSecurity from SMTPSECURITY (starttls when absent); port 465 always speaks
 * TLS from the first byte. 0, or -1 for another word (starttls then). */
int alertSmtpSecurity(AlertTask *task);

#ifdef __cplusplus
}
#endif

#endif
