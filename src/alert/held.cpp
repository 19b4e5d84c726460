/* held.cpp - whether a match is mailed now or held: the recipient's digest, quiet hours (an
 * urgent agent passes them) and mail limits, the agent's own DIGEST and TIMEZONE over the
 * task's; a held match becomes one item in the ledger's store, never a lost alert. */
#include "alert/call.h"
#include "config/config.h"
#include "delivery/digest.h"
#include "delivery/held.h"
#include "support/strops.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <set>
#include <string>

struct AlertHeldRun {
    std::set<std::string> warned; // agent and field, each warned about once per run
};

namespace
{

// The item a digest lists when the task gives no DIGESTITEMTemplate.
constexpr const char *kDefaultItem = "ZNETITLE\nZNEREFERENCE\n\n";

struct Limit {
    int32_t AlertTask::*count;
    long long window;
};
constexpr Limit kLimits[] = {{&AlertTask::mailsPerHour, 3600}, {&AlertTask::mailsPerDay, 86400}};

bool given(const char *text)
{
    return text != nullptr && *text != '\0';
}

/* An agent field the task cannot use: the task's setting, and one line per agent and run. */
void warnField(AlertTask *task, const AlertAgent *agent, const char *field, const char *value)
{
    std::string key = std::string(alertUserName(agent)) + "\n" + field;
    if (task->heldRun == nullptr || !task->heldRun->warned.insert(key).second) return;
    alertLog(task, HOST_LOG_CONFIG_ERROR,
             "Warning, agent %s: %s '%s' is not understood; the task's setting is used.\n",
             alertUserName(agent), field, value);
}

/* The agent's schedule: the task's, with the agent's own fields where they can be read. */
DigestPlan planOf(AlertTask *task, const AlertAgent *agent)
{
    DigestPlan plan = {task->digestText != nullptr ? task->digestMode : DIGEST_OFF,
                       task->timeZone,
                       task->digestMinute,
                       task->digestWeekday,
                       task->quietStart,
                       task->quietEnd};
    int mode = DIGEST_OFF;
    if (given(agent->digest) && !digestModeOf(strTrim(agent->digest), &mode))
        warnField(task, agent, "DIGEST", agent->digest);
    else if (given(agent->digest))
        plan.mode = mode;
    if (given(agent->timeZone) && !digestZoneKnown(strTrim(agent->timeZone)))
        warnField(task, agent, "TIMEZONE", agent->timeZone);
    else if (given(agent->timeZone))
        plan.zone = agent->timeZone;
    return plan;
}

/* 1 when the address has had as many mails as a limit allows, with *due when the window lets
 * one more go; a ledger that cannot tell lets the mail go. */
int limitReached(AlertTask *task, const char *address, long long now, long long *due)
{
    int reached = 0;
    for (const Limit &limit : kLimits) {
        int allowed = task->*limit.count, count = 0;
        long long first = 0;
        if (allowed <= 0 || ledgerMailsSince(task->ledger, task->name, address, now - limit.window,
                                             &count, &first) != LEDGER_OK)
            continue;
        if (count < allowed) continue;
        reached = 1;
        if (first + limit.window > *due) *due = first + limit.window;
    }
    return reached;
}

/* Why the match is held (HELD_*) with its due time, or -1 when it is mailed now. */
int reasonToHold(AlertTask *task, const AlertAgent *agent, long long now, long long *due)
{
    DigestPlan plan = planOf(task, agent);
    if (plan.mode != DIGEST_OFF && digestNextDue(&plan, now, due) == 0) return HELD_DIGEST;
    bool urgent = given(agent->urgent) && configBoolWord(agent->urgent);
    if (!urgent && digestQuietUntil(&plan, now, due) == 1) return HELD_QUIET;
    *due = 0;
    if (limitReached(task, agent->address, now, due)) return HELD_LIMIT;
    return -1;
}

std::string utcText(long long when)
{
    time_t seconds = (time_t)when;
    struct tm parts;
    char text[32] = "";
    if (gmtime_r(&seconds, &parts) != nullptr)
        strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &parts);
    return text;
}

constexpr const char *kReasonWords[] = {"digest", "quiet hours", "mail limit"};

/* Keeps the match as an item; 0 when it could not be kept (it is then mailed now). */
int hold(AlertCall *call, const AlertAgent *agent, int reason, long long now, long long due)
{
    AlertTask *task = call->task;
    const char *source = task->digestItemTemplate ? task->digestItemTemplate : kDefaultItem;
    char *text = alertAgentText(call, agent, source);
    if (text == nullptr) return 0;
    HeldItem item = {task->name,
                     agent->address,
                     agent->userName ? agent->userName : "",
                     agent->name ? agent->name : "",
                     text,
                     now,
                     due,
                     reason};
    int code = ledgerHold(task->ledger, &item);
    free(text);
    if (code != LEDGER_OK) {
        alertLog(task, HOST_LOG_DOCUMENT,
                 "Error, ledger %s could not hold the alert for user %s (%s): it is mailed "
                 "now.\n",
                 ledgerName(task->ledger), alertUserName(agent), ledgerLastError(task->ledger));
        return 0;
    }
    alertCount(&task->itemsHeld, 1);
    alertLog(task, HOST_LOG_DOCUMENT, "Alert for user %s held (%s) until %s.\n",
             alertUserName(agent), kReasonWords[reason], utcText(due).c_str());
    return 1;
}

} // namespace

long long alertWallClock(void)
{
    return (long long)time(nullptr);
}

AlertHeldRun *alertHeldRunCreate(void)
{
    try {
        return new AlertHeldRun();
    } catch (...) {
        return nullptr;
    }
}

void alertHeldRunFree(AlertHeldRun **run)
{
    if (run == nullptr) return;
    delete *run;
    *run = nullptr;
}

int alertHoldMatch(AlertCall *call, const AlertAgent *agent)
{
    AlertTask *task = call->task;
    if (!task->holding || task->ledger == nullptr || mailHasControlByte(agent->address)) return 0;
    try {
        long long now = alertWallClock(), due = 0;
        int reason = reasonToHold(task, agent, now, &due);
        if (reason >= 0 && hold(call, agent, reason, now, due)) {
            alertLedgerMarkHeld(call, agent);
            return 1;
        }
        if (task->mailsPerHour > 0 || task->mailsPerDay > 0)
            ledgerNoteMail(task->ledger, task->name, agent->address, now);
    } catch (...) {
        // no memory to decide: the alert goes now
    }
    return 0;
}
