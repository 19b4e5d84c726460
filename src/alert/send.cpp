/* send.cpp - a batch handed to the SMTP engine with the task's waits and retries, and the
 * task's relay marked down when no try could reach it: until the shortest spool backoff has
 * passed, its mails wait in the spool (or fail without one) instead of costing a time-out each. */
#include "alert/call.h"
#include "mail/smtp.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

namespace
{
constexpr int kParallelSessions = 32;

// A moment as the log lines show theirs.
void timeText(long long when, char *text, size_t size)
{
    time_t moment = (time_t)when;
    struct tm local;
    if (localtime_r(&moment, &local) == nullptr ||
        strftime(text, size, "%Y-%m-%d %H:%M:%S", &local) == 0)
        snprintf(text, size, "%lld", when);
}

// The batch goes nowhere while the relay is marked down: each mail is settled without a try,
// its text naming the cause and the end of the mark, and one line says so.
void markBatch(const AlertTask *task, MailBatch *batch)
{
    char until[64], cause[sizeof task->relayDownCause + 96];
    timeText(task->relayDownUntil, until, sizeof until);
    snprintf(cause, sizeof cause, "%s; marked down until %s", task->relayDownCause, until);
    mailBatchMarkUnreachable(batch, cause);
    alertLog(task, HOST_LOG_CONFIG_ERROR,
             "Warning, SMTP relay %s:%d marked down until %s (%s): %d mails not tried.\n",
             task->smtpServer, (int)task->smtpPort, until, task->relayDownCause, batch->count);
}

// A send that could not reach the relay marks it down for the shortest spool backoff.
void markRelay(AlertTask *task, const char *cause, long long now)
{
    task->relayDownUntil = now + task->spoolRetryMinimum;
    snprintf(task->relayDownCause, sizeof task->relayDownCause, "%s", cause);
    char until[64];
    timeText(task->relayDownUntil, until, sizeof until);
    alertLog(task, HOST_LOG_CONFIG_ERROR,
             "Error, SMTP relay %s:%d cannot be reached (%s): marked down until %s, its mails %s "
             "without a try until then.\n",
             task->smtpServer, (int)task->smtpPort, cause, until,
             task->spoolDirectory != nullptr ? "wait in the spool" : "fail");
}
} // namespace

int alertRelayDown(const AlertTask *task, long long now)
{
    return task->relayDownUntil > now;
}

void alertSendBatch(AlertTask *task, MailBatch *batch, MailSettledFn settled, void *context)
{
    long long now = (long long)time(nullptr);
    bool down = alertRelayDown(task, now);
    if (down) markBatch(task, batch);
    // Without a spool, a mail not tried is never tried again.
    MailSendLimits limits = {task->smtpTimeout,
                             task->smtpFinalTimeout,
                             task->smtpRetries,
                             task->smtpSessionMessages,
                             1,
                             task->spoolDirectory != nullptr ? MAIL_DELIVERY_DEFERRED
                                                             : MAIL_DELIVERY_FAILED,
                             settled,
                             context,
                             task->smtpConnectionCache,
                             task->smtpMaximumConnections};
    if (mailBatchSendLimited(batch, kParallelSessions, &limits) != 0)
        alertLog(task, HOST_LOG_CONFIG_ERROR,
                 "Error sending emails, verify email server settings.\n");
    const char *cause = down ? nullptr : mailBatchUnreachable(batch);
    if (cause != nullptr) markRelay(task, cause, (long long)time(nullptr));
}
