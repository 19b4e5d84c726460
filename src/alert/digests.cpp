/* digests.cpp - sending what is due: each recipient whose held items are due gets one mail
 * per task listing them (at most DIGESTMAXIMUMITEMS, then a count of the rest), claimed
 * before it is built and let go only once the spool holds it or the relay accepted it. */
#include "alert/call.h"
#include "delivery/held.h"
#include "mail/smtp.h"

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace
{

constexpr const char *kDefaultDigest = "DIGESTCOUNT alerts for USERNAME (DIGESTPERIOD):\n\n"
                                       "DIGESTITEMS";
constexpr const char *kLimitLine =
    "Some of these alerts were held: this address had reached its mail limit.\n";
constexpr const char *kPeriodWords[] = {"digest", "quiet hours", "mail limit"};

struct Digest {
    std::string address;
    HeldClaim claim;
    int message; // batch index, -1 when none was built
};

/* The items as the digest lists them: the first maximum, one line for the rest, and a line
 * when a limit held any of them. */
std::string itemsText(const AlertTask *task, const HeldClaim &claim)
{
    std::string text;
    bool limited = false;
    for (int i = 0; i < claim.count; i++) {
        if (i < task->digestMaximumItems) text += claim.texts[i];
        limited = limited || claim.reasons[i] == HELD_LIMIT;
    }
    if (claim.count > task->digestMaximumItems)
        text += "and " + std::to_string(claim.count - task->digestMaximumItems) + " more\n";
    if (limited) text += kLimitLine;
    return text;
}

const char *periodOf(const HeldClaim &claim)
{
    int reason = claim.reasons[claim.count - 1];
    return reason >= 0 && reason <= HELD_LIMIT ? kPeriodWords[reason] : kPeriodWords[0];
}

/* The recipient's digest, or null with the cause logged. */
MailMessage *digestMail(const AlertTask *task, const Digest &digest)
{
    std::string who = "the digest of " + digest.address;
    MailMessage *message = alertNewMail(task, digest.address.c_str(), who.c_str());
    if (message == nullptr) return nullptr;
    std::string count = std::to_string(digest.claim.count);
    std::string items = itemsText(task, digest.claim);
    // the items go in last, so that no word inside them is filled again
    const char *const head[] = {
        "DIGESTCOUNT", count.c_str(),     "DIGESTPERIOD", periodOf(digest.claim),
        "USERNAME",    digest.claim.user, "AGENTNAME",    digest.claim.agentName,
        "DIGESTITEMS", items.c_str()};
    const char *source = task->digestTemplate != nullptr ? task->digestTemplate : kDefaultDigest;
    bool placed = strstr(source, "DIGESTITEMS") != nullptr;
    char *body = alertFillText(source, head, placed ? 5 : 4);
    char *subject = alertFillText(task->digestSubject, head, 3);
    std::string whole = body != nullptr ? body : "";
    if (!placed) whole += items;
    int complete = body != nullptr && subject != nullptr &&
                   alertCompleteMail(task, message, whole.c_str(), subject);
    free(body);
    free(subject);
    if (complete) return message;
    alertLog(task, HOST_LOG_DOCUMENT, "Error, could not build %s: out of memory.\n", who.c_str());
    mailFree(&message);
    return nullptr;
}

bool accepted(const MailMessage *message)
{
    int status = MAIL_DELIVERY_NOT_SENT;
    return mailGetDeliveryStatus(message, &status, nullptr) == MAIL_OK &&
           status == MAIL_DELIVERY_ACCEPTED;
}

/* Claims and builds the digests of the due addresses into the batch. */
void buildDigests(AlertTask *task, long long now, char **addresses, int count, MailBatch *batch,
                  std::vector<Digest> *digests)
{
    for (int i = 0; i < count; i++) {
        Digest digest{addresses[i], HeldClaim{}, -1};
        if (ledgerHeldClaim(task->ledger, task->name, addresses[i], now, &digest.claim) !=
                LEDGER_OK ||
            digest.claim.count == 0)
            continue; // another sender has them, or the store will be asked again
        MailMessage *message = digestMail(task, digest);
        if (message != nullptr && mailBatchAdd(batch, message) == MAIL_OK)
            digest.message = batch->count - 1;
        else if (message != nullptr)
            mailFree(&message);
        digests->push_back(digest);
    }
}

/* Spools (or previews) and sends the batch; per message, whether it was handed over. */
std::vector<bool> deliver(AlertTask *task, MailBatch *batch)
{
    std::vector<bool> handed((size_t)batch->count, false);
    if (batch->count == 0) return handed;
    if (task->previewDirectory != nullptr) {
        AlertCall call = {};
        call.task = task;
        call.batch = batch;
        alertPreviewBatch(&call);
        handed.assign(handed.size(), true);
        return handed;
    }
    Spool spool = alertTaskSpool(task);
    SpoolEntry *spooled = alertSpoolBatch(&spool, batch);
    alertLog(task, HOST_LOG_DOCUMENT, "Sending %d digests.\n", batch->count);
    alertSendBatch(task, batch, nullptr, nullptr);
    for (int i = 0; i < batch->count; i++) {
        MailMessage *message = batch->messages[i];
        bool written = spooled != nullptr && spooled[i].written;
        alertRecordOutcome(task, message, written ? spooled[i].name : nullptr);
        handed[i] = written || accepted(message);
        if (written) spoolSettle(&spool, &spooled[i], message);
    }
    free(spooled);
    return handed;
}

int sendDue(AlertTask *task, long long now)
{
    char **addresses = nullptr;
    int count = 0;
    if (ledgerHeldDue(task->ledger, task->name, now, &addresses, &count) != LEDGER_OK) {
        alertLog(task, HOST_LOG_CONFIG_ERROR, "Error, ledger %s cannot say what is due: %s.\n",
                 ledgerName(task->ledger), ledgerLastError(task->ledger));
        return 1;
    }
    MailBatch *batch = nullptr;
    if (count == 0 || mailBatchCreate(&batch, count) != MAIL_OK) {
        for (int i = 0; i < count; i++)
            free(addresses[i]);
        free(addresses);
        return count;
    }
    std::vector<Digest> digests;
    buildDigests(task, now, addresses, count, batch, &digests);
    for (int i = 0; i < count; i++)
        free(addresses[i]);
    free(addresses);
    std::vector<bool> handed = deliver(task, batch);
    int undone = 0;
    for (Digest &digest : digests) {
        bool sent = digest.message >= 0 && handed[(size_t)digest.message];
        ledgerHeldDone(task->ledger, task->name, digest.address.c_str(), &digest.claim, sent);
        if (sent) {
            alertCount(&task->digestsSent, 1);
            if (task->mailsPerHour > 0 || task->mailsPerDay > 0)
                ledgerNoteMail(task->ledger, task->name, digest.address.c_str(), now);
        } else {
            undone++;
        }
        ledgerHeldClaimFree(&digest.claim);
    }
    mailBatchFree(&batch);
    return undone;
}

} // namespace

int alertSendDue(AlertTask *task, long long now)
{
    if (task == nullptr || !task->holding || task->ledger == nullptr) return 0;
    try {
        return sendDue(task, now);
    } catch (...) {
        alertLog(task, HOST_LOG_CONFIG_ERROR, "Error, due digests not sent: out of memory.\n");
        return 1;
    }
}
