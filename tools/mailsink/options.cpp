/* options.cpp - the sink's command line: listening address, storage directory, STARTTLS
 * and AUTH set-up, limits, transcript, and the fault injection options with their help. */
#include "sink.h"
#include "../common/toolsupport.h"

#include <cstdio>
#include <cstring>
#include <getopt.h>

namespace
{

// Indexed by SinkStep: parseStep casts a position to the step and sinkStepName reads it back, so
// this order must match that enum.
constexpr const char *kStepNames[STEP_COUNT] = {"connect", "ehlo", "helo", "starttls",
                                                "auth",    "mail", "rcpt", "data",
                                                "message", "rset", "noop", "quit"};

// Printed for --help. The step list repeats kStepNames and the limits repeat the ranges checked in
// takeOption.
constexpr const char *kUsage =
    "usage: mailsink --dir DIR [options]\n"
    "\n"
    "An SMTP server for tests and demonstrations. It accepts EHLO/HELO, STARTTLS, AUTH PLAIN\n"
    "and LOGIN, MAIL, RCPT, DATA, RSET, NOOP, VRFY, HELP and QUIT from many clients at once\n"
    "and stores every accepted message as DIR/NNNNNN-PID.eml (six-digit sequence number,\n"
    "process id). Each file starts with the envelope, one header line each, then the message\n"
    "exactly as received with the dot-stuffing removed:\n"
    "\n"
    "  X-Envelope-From: <sender>            the MAIL FROM address (<> when empty)\n"
    "  X-Envelope-To: <recipient>           one line per accepted recipient, in order\n"
    "  X-Envelope-Helo: name                what EHLO or HELO said\n"
    "  X-Envelope-Auth: user                only when the session authenticated\n"
    "  X-Envelope-Tls: yes                  only when the message came over TLS\n"
    "\n"
    "Envelope lines end with CR LF. Files appear complete (written aside, then renamed).\n"
    "\n"
    "Options:\n"
    "  --dir DIR              where messages are stored (created when missing); required\n"
    "  --host ADDRESS         IPv4 address to listen on (default 127.0.0.1)\n"
    "  --port N               port to listen on, 0 for any free port (default 2525)\n"
    "  --port-file FILE       write the port actually used to FILE once listening\n"
    "  --hostname NAME        name used in the greeting and the EHLO reply\n"
    "  --tls-cert FILE        PEM certificate (chain); with --tls-key, offers STARTTLS\n"
    "  --tls-key FILE         PEM private key of the certificate\n"
    "  --auth USER:PASSWORD   offer AUTH PLAIN and LOGIN and accept these credentials;\n"
    "                         with a certificate, AUTH is offered only after STARTTLS\n"
    "  --allow-plain-auth     offer AUTH before STARTTLS even when TLS is configured\n"
    "  --implicit-tls         TLS from the connection's start (as on port 465), no STARTTLS\n"
    "  --require-auth         refuse MAIL (530) until the client authenticated\n"
    "  --require-tls          refuse MAIL (530) until the client used STARTTLS\n"
    "  --max-message BYTES    larger messages get 552 and are not stored (default 33554432)\n"
    "  --max-sessions N       further connections get 421 and are closed (default 512)\n"
    "  --idle-timeout SECONDS a silent client gets 421 and is closed (default 300)\n"
    "  --reply-delay MS       send every reply MS milliseconds after its command was read\n"
    "                         (default 0), as a server a few milliseconds away would\n"
    "  --log FILE             transcript of every command and reply (- for standard error);\n"
    "                         AUTH payloads are never written\n"
    "  --help, --version\n"
    "\n"
    "Fault injection (each option may be repeated; :COUNT makes a fault fire only for the\n"
    "first COUNT times it is reached, over all sessions, otherwise it always fires).\n"
    "STEP is one of connect ehlo helo starttls auth mail rcpt data message rset noop quit;\n"
    "data is the reply to DATA, message the reply after the terminating dot.\n"
    "  --fail STEP=CODE[:COUNT]    reply CODE (400-599) at STEP instead of the normal reply;\n"
    "                              a failed RCPT adds no recipient, a failed message is not\n"
    "                              stored, 421 also closes the connection\n"
    "  --refuse ADDRESS            answer RCPT TO for ADDRESS (letter case ignored) with 550\n"
    "  --defer ADDRESS[:COUNT]     answer RCPT TO for ADDRESS with 450 (the first COUNT times)\n"
    "  --max-recipients N          answer RCPT TO past N in one transaction with\n"
    "                              452 4.5.3 (default 1000)\n"
    "  --drop STEP[:COUNT]         close the connection at STEP without replying\n"
    "  --stall STEP=SECONDS[:COUNT] hold the reply at STEP back for SECONDS (fractions allowed)\n"
    "\n"
    "SIGTERM or SIGINT stops the sink: stored messages stay, unfinished ones are dropped.\n"
    "SIGUSR1 stops accepting new connections (they are refused), a second one accepts again.\n"
    "Exit codes: 0 stopped by a signal, 1 runtime failure, 2 usage error.\n";

bool parseStep(const std::string &name, SinkStep *step)
{
    for (int i = 0; i < STEP_COUNT; ++i) {
        // Letter case is ignored, so "EHLO" and "ehlo" name the same step.
        if (strcasecmp(name.c_str(), kStepNames[i]) == 0) {
            *step = static_cast<SinkStep>(i);
            return true;
        }
    }
    return false;
}

// Splits "STEP[=VALUE][:COUNT]" and reads the step and the count.
bool parseFaultSpec(const char *text, bool wantsValue, SinkFault *fault, std::string *value)
{
    std::string step;
    // The count starts from the fault's current remaining value, so without :COUNT the fault keeps
    // that default.
    long count = fault->remaining;
    if (!toolSplitCount(text, &step, &count)) return false;
    fault->remaining = count;
    // '=' is searched only in what stood before the last colon. For example, "rcpt=450:2" gives
    // step "rcpt", value "450" and count 2.
    size_t equals = step.find('=');
    // Fails when a value is missing where one is wanted ("--fail mail") or present where none is
    // ("--drop mail=1").
    if (wantsValue != (equals != std::string::npos)) return false;
    if (wantsValue) {
        *value = step.substr(equals + 1);
        step.erase(equals);
    }
    // An unknown step name fails here, after value and count were stored; the caller then discards
    // the fault.
    return parseStep(step, &fault->step);
}

// Every message names the tool and yields exit code 2.
int usageError(const std::string &message)
{
    return toolUsageError("mailsink", message);
}

// Codes start at 256, above the common options' codes 200 to 204 and any character getopt_long can
// return.
enum {
    OPT_DIR = 256,
    OPT_HOSTNAME,
    OPT_CERT,
    OPT_KEY,
    OPT_AUTH,
    OPT_ALLOW_PLAIN,
    OPT_IMPLICIT_TLS,
    OPT_REQUIRE_AUTH,
    OPT_REQUIRE_TLS,
    OPT_MAX_MESSAGE,
    OPT_MAX_SESSIONS,
    OPT_IDLE,
    OPT_REPLY_DELAY,
    OPT_LOG,
    OPT_FAIL,
    OPT_REFUSE,
    OPT_DEFER,
    OPT_MAX_RECIPIENTS,
    OPT_DROP,
    OPT_STALL,
};

// The zero entry ends the table for the copy loop in toolParseOptions.
constexpr option kOptions[] = {
    {"dir", required_argument, nullptr, OPT_DIR},
    {"hostname", required_argument, nullptr, OPT_HOSTNAME},
    {"tls-cert", required_argument, nullptr, OPT_CERT},
    {"tls-key", required_argument, nullptr, OPT_KEY},
    {"auth", required_argument, nullptr, OPT_AUTH},
    {"allow-plain-auth", no_argument, nullptr, OPT_ALLOW_PLAIN},
    {"implicit-tls", no_argument, nullptr, OPT_IMPLICIT_TLS},
    {"require-auth", no_argument, nullptr, OPT_REQUIRE_AUTH},
    {"require-tls", no_argument, nullptr, OPT_REQUIRE_TLS},
    {"max-message", required_argument, nullptr, OPT_MAX_MESSAGE},
    {"max-sessions", required_argument, nullptr, OPT_MAX_SESSIONS},
    {"idle-timeout", required_argument, nullptr, OPT_IDLE},
    {"reply-delay", required_argument, nullptr, OPT_REPLY_DELAY},
    {"log", required_argument, nullptr, OPT_LOG},
    {"fail", required_argument, nullptr, OPT_FAIL},
    {"refuse", required_argument, nullptr, OPT_REFUSE},
    {"defer", required_argument, nullptr, OPT_DEFER},
    {"max-recipients", required_argument, nullptr, OPT_MAX_RECIPIENTS},
    {"drop", required_argument, nullptr, OPT_DROP},
    {"stall", required_argument, nullptr, OPT_STALL},
    {nullptr, 0, nullptr, 0},
};

// One option of the sink's own table; -1 to go on, else the exit code.
int takeOption(SinkOptions *options, int c, const char *argument)
{
    long number = 0;
    // A fresh fault for each call, so one option's spec cannot carry into the next.
    SinkFault fault;
    std::string value;
    switch (c) {
    case OPT_DIR:
        options->directory = argument;
        break;
    case OPT_HOSTNAME:
        options->hostname = argument;
        break;
    case OPT_CERT:
        options->certFile = argument;
        break;
    case OPT_KEY:
        options->keyFile = argument;
        break;
    case OPT_AUTH: {
        // The first colon splits, so the password may itself hold colons: "bob:a:b" gives user
        // "bob" and password "a:b". An empty password is accepted; an empty user is not.
        const char *colon = strchr(argument, ':');
        if (!colon || colon == argument) return usageError("--auth wants USER:PASSWORD");
        options->authUser.assign(argument, static_cast<size_t>(colon - argument));
        options->authPassword = colon + 1;
        break;
    }
    case OPT_ALLOW_PLAIN:
        options->allowPlainAuth = true;
        break;
    case OPT_IMPLICIT_TLS:
        options->implicitTls = true;
        break;
    case OPT_REQUIRE_AUTH:
        options->requireAuth = true;
        break;
    case OPT_REQUIRE_TLS:
        options->requireTls = true;
        break;
    case OPT_MAX_MESSAGE:
        // Bounds run from 1 byte to 1L << 40, which is 1099511627776 bytes.
        if (!toolParseInt(argument, 1, 1L << 40, &options->maxMessageBytes))
            return usageError(std::string("bad --max-message: ") + argument);
        break;
    case OPT_MAX_SESSIONS:
        if (!toolParseInt(argument, 1, 100000, &options->maxSessions))
            return usageError(std::string("bad --max-sessions: ") + argument);
        break;
    case OPT_IDLE:
        // Zero is refused after rounding, so "0" and "0.0004" both fail.
        if (!toolParseSeconds(argument, &options->idleTimeoutMs) || options->idleTimeoutMs == 0)
            return usageError(std::string("bad --idle-timeout: ") + argument);
        break;
    case OPT_REPLY_DELAY:
        // The delay is in milliseconds, from 0 up to 600000.
        if (!toolParseInt(argument, 0, 600000, &number))
            return usageError(std::string("bad --reply-delay: ") + argument);
        options->replyDelayMs = number;
        break;
    case OPT_LOG:
        options->logFile = argument;
        break;
    case OPT_FAIL:
        fault.kind = FAULT_FAIL;
        // The value after '=' must be a reply code from 400 to 599, as in "rcpt=550" or
        // "message=421:1".
        if (!parseFaultSpec(argument, true, &fault, &value) ||
            !toolParseInt(value.c_str(), 400, 599, &number))
            return usageError(std::string("bad --fail: ") + argument);
        fault.code = static_cast<int>(number);
        options->faults.push_back(fault);
        break;
    case OPT_DROP:
        fault.kind = FAULT_DROP;
        if (!parseFaultSpec(argument, false, &fault, &value))
            return usageError(std::string("bad --drop: ") + argument);
        options->faults.push_back(fault);
        break;
    case OPT_STALL:
        fault.kind = FAULT_STALL;
        // The value uses the same seconds syntax as --idle-timeout, so "mail=1.5" holds the reply
        // 1500 ms. Zero is accepted here.
        if (!parseFaultSpec(argument, true, &fault, &value) ||
            !toolParseSeconds(value.c_str(), &fault.delayMs))
            return usageError(std::string("bad --stall: ") + argument);
        options->faults.push_back(fault);
        break;
    case OPT_REFUSE:
        // Only an empty address is refused here.
        if (!*argument) return usageError("--refuse wants an address");
        options->refused.push_back(argument);
        break;
    case OPT_DEFER: {
        // The last colon separates the count, so an address that contains a colon must carry a
        // trailing :COUNT.
        const char *colon = strrchr(argument, ':');
        std::string address = colon ? std::string(argument, colon - argument) : argument;
        // -1 marks a deferral given without a count.
        number = -1;
        if (address.empty() || (colon && !toolParseInt(colon + 1, 1, 1000000, &number)))
            return usageError(std::string("bad --defer: ") + argument);
        options->deferred.push_back({address, number});
        break;
    }
    case OPT_MAX_RECIPIENTS:
        if (!toolParseInt(argument, 1, 1000000, &options->maxRecipients))
            return usageError(std::string("bad --max-recipients: ") + argument);
        break;
    }
    // Codes not named in the switch fall through, and parsing goes on.
    return -1;
}

} // namespace

const char *sinkStepName(SinkStep step)
{
    // Returns nullptr for values outside the table, so callers must check before printing.
    return step >= 0 && step < STEP_COUNT ? kStepNames[step] : nullptr;
}

int sinkParseOptions(int argc, char **argv, SinkOptions *options)
{
    const ToolProgram program = {"mailsink", kUsage, &options->host, &options->port,
                                 &options->portFile};
    // The lambda passes every code the common part does not take to takeOption.
    int code = toolParseOptions(argc, argv, program, kOptions, [options](int c, const char *a) {
        return takeOption(options, c, a);
    });
    if (code != -1) return code;
    // These checks run after the whole line because the options may come in any order.
    if (options->directory.empty()) return usageError("--dir is required");
    if (options->certFile.empty() != options->keyFile.empty())
        return usageError("--tls-cert and --tls-key go together");
    // Both TLS modes need the context built from a certificate and key.
    if ((options->requireTls || options->implicitTls) && options->certFile.empty())
        return usageError("--require-tls and --implicit-tls need --tls-cert and --tls-key");
    if (options->requireAuth && options->authUser.empty())
        return usageError("--require-auth needs --auth");
    return -1;
}

// The first fault of this kind and step whose count is not spent wins, and its count drops by one;
// a negative count is never lowered and fires every time. Counts live in server->options, so they
// are spent over all sessions. With --fail mail=451:2 and --fail mail=550, the first two MAIL
// commands get 451 and later ones get 550.
bool sinkTakeFault(SinkServer *server, SinkFaultKind kind, SinkStep step, SinkFault *fault)
{
    for (SinkFault &candidate : server->options.faults) {
        if (candidate.kind != kind || candidate.step != step || candidate.remaining == 0) continue;
        if (candidate.remaining > 0) --candidate.remaining;
        *fault = candidate;
        return true;
    }
    return false;
}
