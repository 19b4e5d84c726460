/* outcomes.cpp - one state per mail, counted once: a spooled mail that waits (deferred or
 * uncertain) is remembered process-wide with the state it was counted in, so that whichever
 * task instance settles it later (the next call, a timer pass, a flush, another worker) takes
 * that state back before it counts the new one. */
#include "alert/call.h"
#include "support/nothrow.h"

#include <mutex>
#include <string>
#include <unordered_map>

namespace
{

std::mutex g_lock;
// task name and spool file name -> the state the waiting mail is counted in
std::unordered_map<std::string, int> g_waiting;

// The counter of each delivery state, by its number (MAIL_DELIVERY_*); none for "not sent".
int32_t AlertTask::*const kCounters[] = {nullptr, &AlertTask::mailsAccepted,
                                         &AlertTask::mailsFailed, &AlertTask::mailsDeferred,
                                         &AlertTask::mailsUncertain};

int32_t *counterOf(AlertTask *task, int state)
{
    bool known = state > 0 && state < (int)(sizeof kCounters / sizeof kCounters[0]);
    return known ? &(task->*kCounters[state]) : nullptr;
}

bool waits(int state)
{
    return state == MAIL_DELIVERY_DEFERRED || state == MAIL_DELIVERY_UNCERTAIN;
}

/* The earlier state of the mail, forgotten (NOT_SENT when this process never counted it), and
 * the new one remembered while the mail waits. */
int replaceState(const std::string &key, int state)
{
    std::lock_guard<std::mutex> hold(g_lock);
    int earlier = MAIL_DELIVERY_NOT_SENT;
    auto found = g_waiting.find(key);
    if (found != g_waiting.end()) {
        earlier = found->second;
        g_waiting.erase(found);
    }
    if (waits(state)) g_waiting[key] = state;
    return earlier;
}

} // namespace

void alertCountState(AlertTask *task, const char *spoolName, int state)
{
    int32_t *counter = counterOf(task, state);
    if (counter == nullptr) return;
    if (spoolName != nullptr) {
        int earlier = MAIL_DELIVERY_NOT_SENT;
        // no memory to remember it: the mail may be counted twice, never lost
        noThrowRan([&] {
            earlier =
                replaceState(std::string(task->name ? task->name : "") + "/" + spoolName, state);
        });
        // The instance that counted it first may be another worker's: the sum over the
        // instances is what a host reports.
        if (int32_t *before = counterOf(task, earlier)) alertCount(before, -1);
    }
    alertCount(counter, 1);
}
