/* repeats.cpp - no repeated alerts: a document's identity and content fingerprint, each agent
 * reserved in the task's ledger before its mail is built (a repeat is dropped with one line),
 * and each reservation committed with its mail's delivery state once that is known. */
#include "alert/call.h"
#include "delivery/spool.h"
#include "delivery/ledger.h"
#include "support/clock.h"

#include <openssl/evp.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <memory>
#include <string>
#include <vector>

namespace
{

constexpr long long kWarningIntervalMs = 60000;
constexpr int kNoMail = -1;

enum MailKind { KIND_OWN = 0, KIND_PLAIN_LIST, KIND_ATTACHMENT_LIST };

struct Reservation {
    std::string user;
    std::string address;
    int kind;
    int message; // batch index of its mail, kNoMail while none
    bool held;   // its alert waits for a digest
};

} // namespace

struct AlertLedgerCall {
    std::string identity;
    std::string fingerprint;
    bool open = false;         // the ledger batch of the reservations is open
    bool recordFailed = false; // a line already said the ledger could not record
    std::vector<Reservation> reserved;
    std::vector<bool> spooled; // per batch message: a spool file holds it
};

namespace
{

/* Hex of the first 16 bytes of SHA-256 over the document list's title and texts. */
std::string fingerprintOf(const DocumentRecord *document)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    if (context == nullptr) return "";
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    const char *title = document->title != nullptr ? document->title : "";
    EVP_DigestUpdate(context, title, strlen(title) + 1);
    for (const DocumentRecord *record = document; record != nullptr; record = record->next)
        if (record->content != nullptr)
            EVP_DigestUpdate(context, record->content, strlen(record->content) + 1);
    EVP_DigestFinal_ex(context, digest, &length);
    EVP_MD_CTX_free(context);
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < 16 && i < length; i++) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 15];
    }
    return hex;
}

const char *fieldValue(DocumentRecord *document, const char *field)
{
    if (field == nullptr || *field == '\0' || alertHost->fieldValues == nullptr) return nullptr;
    char **values = nullptr;
    if (alertHost->fieldValues(document, field, &values) == 0 || values == nullptr) return nullptr;
    return values[0] != nullptr && *values[0] != '\0' ? values[0] : nullptr;
}

/* The DOCUMENTIDFIELD value, else the reference, else the hash of title and text. */
std::string identityOf(const AlertTask *task, DocumentRecord *document,
                       const std::string &fingerprint)
{
    const char *named = fieldValue(document, task->documentIdField);
    if (named != nullptr) return named;
    if (document->reference != nullptr && *document->reference != '\0') return document->reference;
    return "sha256:" + fingerprint;
}

void warnUnrecorded(AlertTask *task)
{
    long long now = clockNowMs();
    if (task->ledgerWarnedMs != 0 && now - task->ledgerWarnedMs < kWarningIntervalMs) return;
    task->ledgerWarnedMs = now;
    alertLog(task, HOST_LOG_CONFIG_ERROR,
             "Warning, ledger %s unavailable (%s): alerts go out unrecorded and may repeat.\n",
             ledgerName(task->ledger), ledgerLastError(task->ledger));
}

/* The document's part, made at its first agent, with the ledger batch opened. */
AlertLedgerCall *ledgerCall(AlertCall *call)
{
    if (call->ledgerCall != nullptr) return call->ledgerCall;
    std::unique_ptr<AlertLedgerCall> part(new AlertLedgerCall());
    const std::string &key = alertDocumentKey(call);
    part->identity = key.substr(0, key.find('\n'));
    part->fingerprint = key.substr(key.find('\n') + 1);
    part->recordFailed = call->ledgerLineGiven;
    part->open = ledgerBegin(call->task->ledger) == LEDGER_OK;
    if (!part->open) warnUnrecorded(call->task);
    call->ledgerCall = part.release();
    return call->ledgerCall;
}

LedgerEntry entryOf(const AlertCall *call, const Reservation &reservation)
{
    return LedgerEntry{call->task->name, reservation.user.c_str(),
                       call->ledgerCall->identity.c_str(), call->ledgerCall->fingerprint.c_str()};
}

void logRepeat(AlertTask *task, const AlertAgent *agent, const std::string &identity, int verdict)
{
    alertCount(&task->mailsSuppressed, 1);
    alertLog(task, HOST_LOG_DOCUMENT,
             verdict == LEDGER_HELD ? "Alert for user %s suppressed: document %s is being "
                                      "mailed by another sender.\n"
                                    : "Alert for user %s suppressed: document %s already "
                                      "mailed.\n",
             alertUserName(agent), identity.c_str());
}

int admit(AlertCall *call, const AlertAgent *agent)
{
    AlertTask *task = call->task;
    AlertLedgerCall *part = ledgerCall(call);
    if (!part->open) return 1;
    // an address the mail operations refuse never goes out: nothing to reserve
    if (mailHasControlByte(agent->address)) return 1;
    // an agent without a user name is known by its address, so that two such agents stay apart
    bool named = agent->userName != nullptr && *agent->userName != '\0';
    Reservation reservation{named ? agent->userName : agent->address, agent->address,
                            !task->sendToList        ? KIND_OWN
                            : agent->wantsAttachment ? KIND_ATTACHMENT_LIST
                                                     : KIND_PLAIN_LIST,
                            kNoMail, false};
    LedgerEntry entry = entryOf(call, reservation);
    int verdict = LEDGER_SEND;
    if (ledgerReserve(task->ledger, &entry, (long long)time(nullptr), &verdict) != LEDGER_OK) {
        warnUnrecorded(task);
        return 1;
    }
    if (verdict != LEDGER_SEND) {
        logRepeat(task, agent, part->identity, verdict);
        return 0;
    }
    part->reserved.push_back(reservation);
    return 1;
}

/* Whether address is one of the count recipients at lists (refused, or kept back). */
int isListed(const MailMessage *message, const std::string &address, int count,
             int (*at)(const MailMessage *, int, const char **, const char **))
{
    for (int r = 0; r < count; r++) {
        const char *listed = nullptr;
        if (at(message, r, &listed, nullptr) == MAIL_OK && listed && address == listed) return 1;
    }
    return 0;
}

int isRefused(const MailMessage *message, const std::string &address)
{
    return isListed(message, address, mailRefusedCount(message), mailGetRefusedRecipient);
}

int isDeferred(const MailMessage *message, const std::string &address)
{
    return isListed(message, address, mailDeferredCount(message), mailGetDeferredRecipient);
}

/* The state to keep for the reservation's mail, or -1 when it did not go out and the
 * document may be mailed again: not sent, failed, refused, or deferred with no spool to try
 * it again. */
int stateOf(const AlertCall *call, const Reservation &reservation)
{
    const AlertLedgerCall *part = call->ledgerCall;
    if (reservation.held) return LEDGER_STATE_HELD;
    if (call->batch == nullptr || reservation.message == kNoMail ||
        reservation.message >= call->batch->count || call->task->previewDirectory != nullptr)
        return -1;
    const MailMessage *message = call->batch->messages[reservation.message];
    int status = MAIL_DELIVERY_NOT_SENT;
    if (mailGetDeliveryStatus(message, &status, nullptr) != MAIL_OK ||
        isRefused(message, reservation.address))
        return -1;
    bool spooled =
        (size_t)reservation.message < part->spooled.size() && part->spooled[reservation.message];
    // kept back from a mail the others got: waiting in a copy of its own when there is a spool
    if (status == MAIL_DELIVERY_ACCEPTED && isDeferred(message, reservation.address))
        return spooled ? LEDGER_STATE_DEFERRED : -1;
    if (status == MAIL_DELIVERY_ACCEPTED) return LEDGER_STATE_ACCEPTED;
    if (status == MAIL_DELIVERY_UNCERTAIN) return LEDGER_STATE_UNCERTAIN;
    if (status == MAIL_DELIVERY_DEFERRED && spooled) return LEDGER_STATE_DEFERRED;
    return -1;
}

/* A failure after the mails went out: they count as sent, and one line per document says
 * the ledger did not keep them. */
void noteRecordFailure(AlertCall *call)
{
    AlertLedgerCall *part = call->ledgerCall;
    if (part->recordFailed) return;
    part->recordFailed = true;
    alertLog(call->task, HOST_LOG_DOCUMENT,
             "Error, ledger %s could not record the alerts for document %s: %s.\n",
             ledgerName(call->task->ledger), part->identity.c_str(),
             ledgerLastError(call->task->ledger));
}

void settle(AlertCall *call)
{
    AlertLedgerCall *part = call->ledgerCall;
    Ledger *ledger = call->task->ledger;
    if (part->reserved.empty()) {
        if (part->open) ledgerEnd(ledger);
        return;
    }
    if (!part->open && ledgerBegin(ledger) != LEDGER_OK) return noteRecordFailure(call);
    part->open = false;
    for (const Reservation &reservation : part->reserved) {
        LedgerEntry entry = entryOf(call, reservation);
        int state = stateOf(call, reservation);
        int code = state < 0 ? ledgerRelease(ledger, &entry) : ledgerRecord(ledger, &entry, state);
        if (code != LEDGER_OK) noteRecordFailure(call);
    }
    if (ledgerEnd(ledger) != LEDGER_OK) noteRecordFailure(call);
}

} // namespace

const std::string &alertDocumentKey(AlertCall *call)
{
    if (call->documentKey.empty()) {
        std::string fingerprint = fingerprintOf(call->document);
        call->documentKey =
            identityOf(call->task, call->document, fingerprint) + "\n" + fingerprint;
    }
    return call->documentKey;
}

int alertLedgerAdmit(AlertCall *call, const AlertAgent *agent)
{
    if (call->task->ledger == nullptr) return 1;
    try {
        return admit(call, agent);
    } catch (...) {
        return 1; // no memory to keep it: the mail goes, unrecorded
    }
}

void alertLedgerBind(AlertCall *call, int queuedBefore)
{
    AlertLedgerCall *part = call->ledgerCall;
    if (part == nullptr || part->reserved.empty() || part->reserved.back().kind != KIND_OWN) return;
    Reservation &last = part->reserved.back();
    if (last.message == kNoMail && call->batch != nullptr && call->batch->count > queuedBefore)
        last.message = queuedBefore;
}

/* Only the reservation admit made for this agent, the last one, without a mail yet. */
void alertLedgerMarkHeld(AlertCall *call, const AlertAgent *agent)
{
    AlertLedgerCall *part = call->ledgerCall;
    if (part == nullptr || part->reserved.empty()) return;
    Reservation &last = part->reserved.back();
    if (last.message == kNoMail && !last.held && last.address == agent->address) last.held = true;
}

/* The reservations are committed before the mails are spooled and sent. */
void alertLedgerHold(AlertCall *call)
{
    AlertLedgerCall *part = call->ledgerCall;
    if (part == nullptr) return;
    for (Reservation &reservation : part->reserved)
        if (reservation.kind != KIND_OWN)
            reservation.message = call->listMail[reservation.kind - KIND_PLAIN_LIST];
    if (part->open && ledgerEnd(call->task->ledger) != LEDGER_OK) {
        warnUnrecorded(call->task);
        part->reserved.clear();
    }
    part->open = false;
}

/* Each reservation names its mail's spool file, so that a run after a crash knows the mail
 * is waiting there. */
void alertLedgerNoteSpool(AlertCall *call, const SpoolEntry *spooled)
{
    AlertLedgerCall *part = call->ledgerCall;
    if (part == nullptr || spooled == nullptr || part->reserved.empty()) return;
    try {
        part->spooled.assign((size_t)call->batch->count, false);
        for (int i = 0; i < call->batch->count; i++)
            part->spooled[i] = spooled[i].written != 0;
    } catch (...) {
        return;
    }
    if (ledgerBegin(call->task->ledger) != LEDGER_OK) return;
    for (const Reservation &reservation : part->reserved) {
        if (reservation.message == kNoMail || !spooled[reservation.message].written ||
            spooled[reservation.message].name == nullptr)
            continue;
        LedgerEntry entry = entryOf(call, reservation);
        ledgerSetSpool(call->task->ledger, &entry, spooled[reservation.message].name);
    }
    ledgerEnd(call->task->ledger);
}

void alertLedgerSettle(AlertCall *call)
{
    AlertLedgerCall *part = call->ledgerCall;
    if (part == nullptr) return;
    try {
        settle(call);
    } catch (...) {
    }
    call->ledgerLineGiven = call->ledgerLineGiven || part->recordFailed;
    delete part;
    call->ledgerCall = nullptr;
}
