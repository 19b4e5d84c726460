/* smtp_states.cpp - the SMTP engine's one description of its states: for each, its name for
 * traces, the step its failure texts name, what the poll watches, the first reply digit it
 * expects, the state that follows and the time limit that holds in it. */
#include "mail/smtp_engine.h"

#include <cstdio>
#include <cstdlib>
#include <iterator>

namespace
{

constexpr SmtpStateInfo kStates[] = {
    {SMTP_IDLE, "Idle", "the dialogue", SMTP_WATCH_NONE, 0, SMTP_IDLE, SMTP_CLOCK_NONE},
    {SMTP_CONNECT, "Connect", "the connection", SMTP_WATCH_NONE, 0, SMTP_AWAIT_GREETING,
     SMTP_CLOCK_NONE},
    {SMTP_AWAIT_GREETING, "AwaitGreeting", "the greeting", SMTP_WATCH_READ, '2', SMTP_DECIDED,
     SMTP_CLOCK_DIALOGUE},
    {SMTP_SEND_HELO, "SendHelo", "HELO", SMTP_WATCH_WRITE, 0, SMTP_AWAIT_HELO, SMTP_CLOCK_DIALOGUE},
    {SMTP_AWAIT_HELO, "AwaitHeloReply", "HELO", SMTP_WATCH_READ, '2', SMTP_DECIDED,
     SMTP_CLOCK_DIALOGUE},
    {SMTP_SEND_MAIL_FROM, "SendMailFrom", "MAIL FROM", SMTP_WATCH_WRITE, 0, SMTP_AWAIT_MAIL_FROM,
     SMTP_CLOCK_DIALOGUE},
    {SMTP_AWAIT_MAIL_FROM, "AwaitMailFromReply", "MAIL FROM", SMTP_WATCH_READ, '2', SMTP_DECIDED,
     SMTP_CLOCK_DIALOGUE},
    {SMTP_SEND_RCPT_TO, "SendRcptTo", "RCPT TO", SMTP_WATCH_WRITE, 0, SMTP_AWAIT_RCPT_TO,
     SMTP_CLOCK_DIALOGUE},
    {SMTP_AWAIT_RCPT_TO, "AwaitRcptToReply", "RCPT TO", SMTP_WATCH_READ, '2', SMTP_DECIDED,
     SMTP_CLOCK_DIALOGUE},
    {SMTP_SEND_DATA, "SendData", "DATA", SMTP_WATCH_WRITE, 0, SMTP_AWAIT_DATA, SMTP_CLOCK_DIALOGUE},
    {SMTP_AWAIT_DATA, "AwaitDataReply", "DATA", SMTP_WATCH_READ, '3', SMTP_SEND_MESSAGE,
     SMTP_CLOCK_DIALOGUE},
    {SMTP_SEND_MESSAGE, "SendMessage", "the message data", SMTP_WATCH_WRITE, 0, SMTP_AWAIT_MESSAGE,
     SMTP_CLOCK_STEP},
    {SMTP_AWAIT_MESSAGE, "AwaitMessageReply", "the message data", SMTP_WATCH_READ, '2',
     SMTP_DECIDED, SMTP_CLOCK_FINAL},
    {SMTP_SEND_QUIT, "SendQuit", "QUIT", SMTP_WATCH_WRITE, 0, SMTP_AWAIT_QUIT, SMTP_CLOCK_STEP},
    {SMTP_AWAIT_QUIT, "AwaitQuitReply", "QUIT", SMTP_WATCH_READ, 0, SMTP_DONE, SMTP_CLOCK_STEP},
    {SMTP_DONE, "Done", "the dialogue", SMTP_WATCH_NONE, 0, SMTP_DONE, SMTP_CLOCK_NONE},
    {SMTP_SEND_EHLO, "SendEhlo", "EHLO", SMTP_WATCH_WRITE, 0, SMTP_AWAIT_EHLO, SMTP_CLOCK_DIALOGUE},
    {SMTP_AWAIT_EHLO, "AwaitEhloReply", "EHLO", SMTP_WATCH_READ, '2', SMTP_DECIDED,
     SMTP_CLOCK_DIALOGUE},
    {SMTP_SEND_STARTTLS, "SendStartTls", "STARTTLS", SMTP_WATCH_WRITE, 0, SMTP_AWAIT_STARTTLS,
     SMTP_CLOCK_DIALOGUE},
    {SMTP_AWAIT_STARTTLS, "AwaitStartTlsReply", "STARTTLS", SMTP_WATCH_READ, '2', SMTP_DECIDED,
     SMTP_CLOCK_DIALOGUE},
    {SMTP_SEND_AUTH, "SendAuth", "AUTH", SMTP_WATCH_WRITE, 0, SMTP_AWAIT_AUTH, SMTP_CLOCK_DIALOGUE},
    // AUTH LOGIN answers 334 here; the dialogue asks for '3' when it chose LOGIN.
    {SMTP_AWAIT_AUTH, "AwaitAuthReply", "AUTH", SMTP_WATCH_READ, '2', SMTP_DECIDED,
     SMTP_CLOCK_DIALOGUE},
    {SMTP_SEND_AUTH_USER, "SendAuthUser", "the AUTH LOGIN user name", SMTP_WATCH_WRITE, 0,
     SMTP_AWAIT_AUTH_USER, SMTP_CLOCK_DIALOGUE},
    {SMTP_AWAIT_AUTH_USER, "AwaitAuthUserReply", "the AUTH LOGIN user name", SMTP_WATCH_READ, '3',
     SMTP_SEND_AUTH_PASSWORD, SMTP_CLOCK_DIALOGUE},
    {SMTP_SEND_AUTH_PASSWORD, "SendAuthPassword", "the AUTH LOGIN password", SMTP_WATCH_WRITE, 0,
     SMTP_AWAIT_AUTH_PASSWORD, SMTP_CLOCK_DIALOGUE},
    {SMTP_AWAIT_AUTH_PASSWORD, "AwaitAuthPasswordReply", "the AUTH LOGIN password", SMTP_WATCH_READ,
     '2', SMTP_DECIDED, SMTP_CLOCK_DIALOGUE},
    {SMTP_TLS_HANDSHAKE, "TlsHandshake", "the TLS handshake", SMTP_WATCH_HANDSHAKE, 0, SMTP_DECIDED,
     SMTP_CLOCK_DIALOGUE},
    {SMTP_SEND_RSET, "SendRset", "RSET", SMTP_WATCH_WRITE, 0, SMTP_AWAIT_RSET, SMTP_CLOCK_DIALOGUE},
    {SMTP_AWAIT_RSET, "AwaitRsetReply", "RSET", SMTP_WATCH_READ, '2', SMTP_SEND_MAIL_FROM,
     SMTP_CLOCK_DIALOGUE},
    {SMTP_NEXT_MESSAGE, "NextMessage", "the dialogue", SMTP_WATCH_NONE, 0, SMTP_DECIDED,
     SMTP_CLOCK_NONE},
    {SMTP_AWAIT_PREVIOUS_MESSAGE, "AwaitPreviousMessageReply", "the message data",
     SMTP_WATCH_READ, '2', SMTP_DECIDED, SMTP_CLOCK_FINAL},
};

static_assert(std::size(kStates) == SMTP_STATE_COUNT, "one row for every SMTP state");

// Each state has exactly one row, so a lookup can never find a stale second description.
constexpr bool eachStateOnce()
{
    for (size_t i = 0; i < std::size(kStates); i++) {
        if (kStates[i].state < SMTP_IDLE || kStates[i].state >= SMTP_STATE_LIMIT) return false;
        for (size_t j = i + 1; j < std::size(kStates); j++)
            if (kStates[i].state == kStates[j].state) return false;
    }
    return true;
}
static_assert(eachStateOnce(), "every SMTP state appears once in the table");

// A state the poll watches has a time limit, and one it does not watch has none: no wait can
// last for ever, and no idle slot can time out.
constexpr bool everyWaitBounded()
{
    for (const SmtpStateInfo &row : kStates)
        if ((row.watch == SMTP_WATCH_NONE) != (row.clock == SMTP_CLOCK_NONE)) return false;
    return true;
}
static_assert(everyWaitBounded(), "a time limit for every watched SMTP state, none elsewhere");

} // namespace

extern "C" {

const SmtpStateInfo *smtpStateInfo(int state)
{
    for (const SmtpStateInfo &row : kStates)
        if (row.state == state) return &row;
    return nullptr;
}

const char *smtpStateName(int state)
{
    const SmtpStateInfo *row = smtpStateInfo(state);
    return row != nullptr ? row->name : "Unknown";
}

void smtpInvariantFailed(const char *what, int state)
{
    fprintf(stderr, "SMTP engine invariant failed: %s (state %d)\n", what, state);
#ifndef NDEBUG
    // A state outside the table is a fault of the engine, never of a peer: stop where it shows.
    abort();
#endif
}

} // extern "C"
