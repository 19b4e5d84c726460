/* session.cpp - one client's SMTP dialogue: command lines, the AUTH exchanges, the DATA
 * phase with its un-dot-stuffing, and the faults injected at each step. */
#include "sink.h"

#include <algorithm>
#include "../common/toolsupport.h"
#include "support/encode.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <openssl/crypto.h>
#include <strings.h>

namespace
{

// A command line longer than this ends the session instead of growing the buffer.
constexpr size_t kMaxCommandLine = 4096;

constexpr const char *kReplyOk = "250 2.0.0 Ok";
constexpr const char *kReplyHeloFirst = "503 5.5.1 Error: send HELO/EHLO first";
constexpr const char *kReplyNoAuth = "502 5.5.1 Error: authentication not enabled";
constexpr const char *kReplyAuthOk = "235 2.7.0 Authentication successful";
constexpr const char *kReplyAuthBad = "535 5.7.8 Error: authentication failed";
constexpr const char *kReplyAuthSyntax = "501 5.5.2 Error: cannot decode response";
constexpr const char *kReplyAuthCancelled = "501 5.7.0 Authentication cancelled";
constexpr const char *kReplyUnknown = "500 5.5.2 Error: command not recognized";
constexpr const char *kReplyLineTooLong = "500 5.5.6 Error: line too long";
constexpr const char *kReplyBye = "221 2.0.0 Bye";

// Queues one reply line; with a reply delay it waits as it would on a farther link, while
// the commands after it are read and answered in turn (pipelined ones included).
void reply(SinkServer *server, SinkSession *session, const std::string &line)
{
    // Every reply is written to the transcript before it is queued, so the transcript shows the
    // order in which replies were produced, not the time they were sent.
    sinkLog(server, *session, "S:", line);
    if (server->options.replyDelayMs > 0) {
        // Each held reply carries the time it may leave, which is the time its command was handled
        // plus the delay. Because the deque keeps them in order, later replies never overtake
        // earlier ones.
        session->delayed.emplace_back(clockNowMs() + server->options.replyDelayMs, line + "\r\n");
        return;
    }
    session->out += line;
    session->out += "\r\n";
}

// Clears the envelope and any partial message, but leaves greeting and authentication state alone.
// RSET, EHLO/HELO, STARTTLS and the end of DATA all share this.
void resetTransaction(SinkSession *session)
{
    session->inTransaction = false;
    session->from.clear();
    session->recipients.clear();
    session->data.clear();
    session->dataTooLarge = false;
    session->dataMidLine = false;
}

// Applies the faults configured for step. true when a fault replaced the normal reply (the
// caller then does nothing more); a stall only delays what follows.
bool injectFault(SinkServer *server, SinkSession *session, SinkStep step)
{
    // The three kinds are consulted separately in the order stall, drop, fail, and each consumes
    // its own count. A stall at a step can therefore combine with a drop or a failure at the same
    // step.
    SinkFault fault;
    // A stall only moves resumeAtMs forward. sinkSessionHandleInput then stops taking new lines
    // until that time, while this command's normal reply still goes out.
    if (sinkTakeFault(server, FAULT_STALL, step, &fault))
        session->resumeAtMs = clockNowMs() + fault.delayMs;
    if (sinkTakeFault(server, FAULT_DROP, step, &fault)) {
        sinkLog(server, *session, "--", std::string("dropped at ") + sinkStepName(step));
        session->closeNow = true;
        return true;
    }
    if (sinkTakeFault(server, FAULT_FAIL, step, &fault)) {
        char text[96];
        // The enhanced status class follows the reply code. For example, code 421 gives "421 4.0.0
        // Injected failure at" followed by the step's name, and any code of 500 or more gives
        // class 5.
        snprintf(text, sizeof text, "%d %s.0.0 Injected failure at %s", fault.code,
                 fault.code >= 500 ? "5" : "4", sinkStepName(step));
        reply(server, session, text);
        // 421 means the service is closing, so the connection is closed once the failure reply has
        // been sent.
        if (fault.code == 421) session->closeAfterFlush = true;
        return true;
    }
    return false;
}

bool hasControlBytes(const std::string &text)
{
    for (unsigned char c : text)
        if (c < 32 || c == 127) return true;
    return false;
}

// Reads "FROM:<address> params" (or TO:); false on a syntax error.
bool parsePath(const std::string &argument, const char *keyword, std::string *address,
               std::string *parameters)
{
    // The keyword is matched case-insensitively and must include its colon. Spaces may follow it
    // before the '<'.
    size_t length = strlen(keyword);
    if (argument.size() < length || strncasecmp(argument.c_str(), keyword, length) != 0)
        return false;
    size_t at = length;
    while (at < argument.size() && argument[at] == ' ')
        ++at;
    if (at >= argument.size() || argument[at] != '<') return false;
    // The address ends at the first '>' after '<'. For example, "FROM: <a@b> SIZE=10" gives the
    // address "a@b" and the parameters " SIZE=10". "FROM:<>" gives an empty address, which MAIL
    // accepts and RCPT rejects.
    size_t close = argument.find('>', at);
    if (close == std::string::npos) return false;
    *address = argument.substr(at + 1, close - at - 1);
    *parameters = argument.substr(close + 1);
    return !hasControlBytes(*address);
}

bool isBase64(const std::string &text)
{
    // Only the padded form is accepted: the length is a multiple of 4, '=' appears only at the
    // end, and at most two are used. "QQ==" passes, while "Q=Q=" and "QQ" fail.
    if (text.empty() || text.size() % 4 != 0) return false;
    size_t padding = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '=') {
            ++padding;
            continue;
        }
        if (padding || !(isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/'))
            return false;
    }
    return padding <= 2;
}

bool decodeBase64(const std::string &text, std::string *bytes)
{
    if (!isBase64(text)) return false;
    char *decoded = nullptr;
    // The decoded buffer is released with free once it has been copied into bytes. This copy keeps
    // embedded NULs, which PLAIN relies on.
    int length = base64Decode(text.c_str(), &decoded);
    if (!decoded) return false;
    bytes->assign(decoded, static_cast<size_t>(length));
    free(decoded);
    return true;
}

bool sameSecret(const std::string &a, const std::string &b)
{
    // A length mismatch is rejected at once. For equal lengths, CRYPTO_memcmp takes the same time
    // wherever the first difference lies.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void finishAuth(SinkServer *server, SinkSession *session, const std::string &user,
                const std::string &password)
{
    // The phase returns to commands before the reply is queued, so a failed attempt leaves the
    // client free to try AUTH again.
    session->phase = PHASE_COMMAND;
    if (sameSecret(user, server->options.authUser) &&
        sameSecret(password, server->options.authPassword)) {
        session->authenticated = true;
        session->authUser = user;
        reply(server, session, kReplyAuthOk);
    } else {
        reply(server, session, kReplyAuthBad);
    }
}

// PLAIN: authorization identity, NUL, user, NUL, password.
void authPlainResponse(SinkServer *server, SinkSession *session, const std::string &response)
{
    std::string bytes;
    // "*" is the client's way to abandon the exchange. It is checked before decoding because it is
    // not valid base64.
    if (response == "*") {
        session->phase = PHASE_COMMAND;
        reply(server, session, kReplyAuthCancelled);
        return;
    }
    size_t first = std::string::npos;
    size_t second = std::string::npos;
    if (decodeBase64(response, &bytes)) {
        // Both NULs must be present. For example, "\0user\0pw" decodes to user "user" and password
        // "pw", and the authorization identity in front of the first NUL is ignored.
        first = bytes.find('\0');
        if (first != std::string::npos) second = bytes.find('\0', first + 1);
    }
    if (second == std::string::npos) {
        session->phase = PHASE_COMMAND;
        reply(server, session, kReplyAuthSyntax);
        return;
    }
    finishAuth(server, session, bytes.substr(first + 1, second - first - 1),
               bytes.substr(second + 1));
}

void authLoginResponse(SinkServer *server, SinkSession *session, const std::string &response)
{
    std::string bytes;
    // A cancel or an undecodable answer at either step ends the exchange and drops any username
    // already received.
    if (response == "*" || !decodeBase64(response, &bytes)) {
        session->phase = PHASE_COMMAND;
        session->loginUser.clear();
        reply(server, session, response == "*" ? kReplyAuthCancelled : kReplyAuthSyntax);
        return;
    }
    // The first answer is kept as the username and the password prompt is sent. The second answer
    // is then checked together with that username.
    if (session->phase == PHASE_AUTH_LOGIN_USER) {
        session->loginUser = bytes;
        session->phase = PHASE_AUTH_LOGIN_PASSWORD;
        reply(server, session, "334 UGFzc3dvcmQ6");
        return;
    }
    std::string user = session->loginUser;
    session->loginUser.clear();
    finishAuth(server, session, user, bytes);
}

bool authOffered(SinkServer *server, SinkSession *session)
{
    const SinkOptions &o = server->options;
    // AUTH is offered only when a user is configured, and then only over active TLS, or when no
    // TLS context exists at all, or when allowPlainAuth permits it before STARTTLS.
    return !o.authUser.empty() && (session->ssl || !server->tls || o.allowPlainAuth);
}

void commandHello(SinkServer *server, SinkSession *session, const std::string &argument,
                  bool extended)
{
    if (injectFault(server, session, extended ? STEP_EHLO : STEP_HELO)) return;
    if (argument.empty() || hasControlBytes(argument)) {
        reply(server, session,
              std::string("501 5.5.4 Syntax: ") + (extended ? "EHLO" : "HELO") + " hostname");
        return;
    }
    // A new EHLO/HELO abandons any open transaction, as an RSET would.
    resetTransaction(session);
    session->greeted = true;
    session->extended = extended;
    session->helo = argument;
    const std::string &name = server->options.hostname;
    if (!extended) {
        reply(server, session, "250 " + name);
        return;
    }
    // SIZE advertises maxMessageBytes, which is the same limit commandMail and appendData enforce.
    std::vector<std::string> lines = {name, "PIPELINING",
                                      "SIZE " + std::to_string(server->options.maxMessageBytes),
                                      "8BITMIME", "ENHANCEDSTATUSCODES"};
    if (server->tls && !session->ssl) lines.push_back("STARTTLS");
    if (authOffered(server, session)) lines.push_back("AUTH PLAIN LOGIN");
    // Every capability line except the last uses "250-". With five lines, the first four start
    // "250-" and only the final one starts "250 ".
    for (size_t i = 0; i < lines.size(); ++i)
        reply(server, session, (i + 1 < lines.size() ? "250-" : "250 ") + lines[i]);
}

void commandStartTls(SinkServer *server, SinkSession *session, const std::string &argument)
{
    if (injectFault(server, session, STEP_STARTTLS)) return;
    if (!server->tls)
        reply(server, session, "502 5.5.1 Error: STARTTLS not available");
    else if (session->ssl)
        reply(server, session, "503 5.5.1 Error: TLS already active");
    else if (!argument.empty())
        reply(server, session, "501 5.5.4 Syntax: STARTTLS");
    else {
        reply(server, session, "220 2.0.0 Ready to start TLS");
        // Whatever the client sent after STARTTLS in the clear must not count as protected.
        session->discardInput = true;
        // The handshake starts only after the 220 reply has been flushed. sinkSessionHandleInput
        // stops reading on this flag, so no further commands are handled in the clear.
        session->startTlsAfterFlush = true;
        // After TLS the client must greet again and authenticate again. Authentication, the
        // greeting and the transaction from before the handshake are all forgotten.
        session->greeted = false;
        session->extended = false;
        session->authenticated = false;
        session->authUser.clear();
        resetTransaction(session);
    }
}

void commandAuth(SinkServer *server, SinkSession *session, const std::string &argument)
{
    if (injectFault(server, session, STEP_AUTH)) return;
    // The checks run from the most general to the most specific, so a client without EHLO sees 503
    // even when TLS would also be required.
    if (server->options.authUser.empty()) {
        reply(server, session, kReplyNoAuth);
        return;
    }
    if (!session->extended) {
        reply(server, session, "503 5.5.1 Error: send EHLO first");
        return;
    }
    if (session->authenticated) {
        reply(server, session, "503 5.5.1 Error: already authenticated");
        return;
    }
    if (session->inTransaction) {
        reply(server, session, "503 5.5.1 Error: MAIL transaction in progress");
        return;
    }
    if (!authOffered(server, session)) {
        reply(server, session,
              "538 5.7.11 Encryption required for requested authentication mechanism");
        return;
    }
    size_t blank = argument.find(' ');
    std::string mechanism = argument.substr(0, blank);
    // Anything after the first space is an initial response. It is handled at once, exactly as if
    // it had arrived on the next line.
    std::string initial = blank == std::string::npos ? "" : argument.substr(blank + 1);
    if (strcasecmp(mechanism.c_str(), "PLAIN") == 0) {
        session->phase = PHASE_AUTH_PLAIN;
        if (initial.empty())
            reply(server, session, "334 ");
        else
            authPlainResponse(server, session, initial);
    } else if (strcasecmp(mechanism.c_str(), "LOGIN") == 0) {
        session->phase = PHASE_AUTH_LOGIN_USER;
        if (initial.empty())
            reply(server, session, "334 VXNlcm5hbWU6");
        else
            authLoginResponse(server, session, initial);
    } else {
        reply(server, session, "504 5.5.4 Unrecognized authentication type");
    }
}

void commandMail(SinkServer *server, SinkSession *session, const std::string &argument)
{
    if (injectFault(server, session, STEP_MAIL)) return;
    const SinkOptions &o = server->options;
    std::string address, parameters;
    if (!session->greeted)
        reply(server, session, kReplyHeloFirst);
    else if (session->inTransaction)
        reply(server, session, "503 5.5.1 Error: nested MAIL command");
    else if (o.requireTls && !session->ssl)
        reply(server, session, "530 5.7.0 Must issue a STARTTLS command first");
    else if (o.requireAuth && !session->authenticated)
        reply(server, session, "530 5.7.0 Authentication required");
    else if (!parsePath(argument, "FROM:", &address, &parameters))
        reply(server, session, "501 5.5.4 Syntax: MAIL FROM:<address>");
    else {
        // "SIZE=" is searched for case-insensitively anywhere in the parameters and read with
        // atol. With the default limit of 33554432, SIZE=40000000 is refused with 552 and no
        // transaction is opened.
        const char *size = strcasestr(parameters.c_str(), "SIZE=");
        if (size && atol(size + 5) > o.maxMessageBytes) {
            reply(server, session, "552 5.3.4 Message size exceeds fixed limit");
            return;
        }
        session->inTransaction = true;
        session->from = address;
        reply(server, session, "250 2.1.0 Ok");
    }
}

bool isRefused(SinkServer *server, const std::string &address)
{
    for (const std::string &refused : server->options.refused)
        if (strcasecmp(refused.c_str(), address.c_str()) == 0) return true;
    return false;
}

// A recipient the sink keeps answering 450 for (as many times as asked).
bool takeDeferral(SinkServer *server, const std::string &address)
{
    // Each entry's count is shared by all sessions because it lives in the server options. A count
    // of 0 is skipped, a positive count is decremented, and -1 is never decremented. For example,
    // a count of 2 gives two 450 replies, and the third attempt goes on to the later checks.
    for (auto &deferred : server->options.deferred) {
        if (strcasecmp(deferred.first.c_str(), address.c_str()) != 0 || deferred.second == 0)
            continue;
        if (deferred.second > 0) --deferred.second;
        return true;
    }
    return false;
}

void commandRcpt(SinkServer *server, SinkSession *session, const std::string &argument)
{
    if (injectFault(server, session, STEP_RCPT)) return;
    std::string address, parameters;
    // Refusal is checked before deferral, and both come before the recipient limit. A refused or
    // deferred address therefore never uses up a recipient slot.
    if (!session->inTransaction)
        reply(server, session, "503 5.5.1 Error: need MAIL command");
    else if (!parsePath(argument, "TO:", &address, &parameters) || address.empty())
        reply(server, session, "501 5.5.4 Syntax: RCPT TO:<address>");
    else if (isRefused(server, address))
        reply(server, session, "550 5.1.1 <" + address + ">: Recipient address rejected");
    else if (takeDeferral(server, address))
        reply(server, session, "450 4.2.1 <" + address + ">: Mailbox busy, try again later");
    else if (session->recipients.size() >= (size_t)server->options.maxRecipients)
        reply(server, session, "452 4.5.3 Error: too many recipients");
    else {
        session->recipients.push_back(address);
        reply(server, session, "250 2.1.5 Ok");
    }
}

void commandData(SinkServer *server, SinkSession *session, const std::string &argument)
{
    if (injectFault(server, session, STEP_DATA)) return;
    if (!argument.empty())
        reply(server, session, "501 5.5.4 Syntax: DATA");
    else if (!session->inTransaction)
        reply(server, session, "503 5.5.1 Error: need RCPT command");
    else if (session->recipients.empty())
        reply(server, session, "554 5.5.1 Error: no valid recipients");
    else {
        session->phase = PHASE_DATA;
        // The buffer and flags are cleared again here so that a new message never inherits state
        // left over from an earlier DATA.
        session->data.clear();
        session->dataTooLarge = false;
        session->dataMidLine = false;
        reply(server, session, "354 End data with <CR><LF>.<CR><LF>");
    }
}

void endOfData(SinkServer *server, SinkSession *session)
{
    // The phase returns to commands before any reply, so lines after the dot are read as commands
    // even when a fault drops or fails the message.
    session->phase = PHASE_COMMAND;
    if (!injectFault(server, session, STEP_MESSAGE)) {
        std::string error;
        // An oversized message is reported only after its terminating dot. Before that, the client
        // is still sending and would not read a reply.
        if (session->dataTooLarge) {
            reply(server, session, "552 5.3.4 Message size exceeds fixed limit");
        } else {
            std::string name = sinkStoreMessage(server, *session, &error);
            if (name.empty()) {
                fprintf(stderr, "mailsink: %s\n", error.c_str());
                reply(server, session, "451 4.3.0 Error: cannot store the message");
            } else {
                reply(server, session, "250 2.0.0 Ok: queued as " + name);
            }
        }
    }
    // The transaction ends whatever the outcome, including a drop or a failure, so the next
    // message needs a new MAIL.
    resetTransaction(session);
}

void appendData(SinkServer *server, SinkSession *session, const char *bytes, size_t count)
{
    if (session->dataTooLarge) return;
    // Once the limit would be exceeded, the whole message is discarded and its memory released.
    // For example, with a limit of 100, 90 bytes held plus 20 more marks the message as too large,
    // and every later byte is ignored.
    if (session->data.size() + count > static_cast<size_t>(server->options.maxMessageBytes)) {
        session->dataTooLarge = true;
        session->data.clear();
        session->data.shrink_to_fit();
        return;
    }
    session->data.append(bytes, count);
}

// Handles the data lines in session->in from *position; stops at the terminating dot or
// when no complete line is left.
void handleData(SinkServer *server, SinkSession *session, size_t *position)
{
    std::string &in = session->in;
    while (session->phase == PHASE_DATA) {
        size_t start = *position;
        // Each data line is stored with its own line ending, bare LF or CRLF, as received.
        size_t end = in.find('\n', start);
        if (end == std::string::npos) {
            // A very long line is passed on in pieces so that the buffer stays bounded;
            // a short remainder may still be the terminating dot.
            if (in.size() - start >= 65536) {
                if (!session->dataMidLine && in[start] == '.') ++start;
                appendData(server, session, in.data() + start, in.size() - start);
                session->dataMidLine = true;
                *position = in.size();
            }
            return;
        }
        *position = end + 1;
        if (!session->dataMidLine) {
            size_t contentEnd = end > start && in[end - 1] == '\r' ? end - 1 : end;
            // The terminator is a line holding exactly one dot, with or without CR. ".\r\n" and
            // ".\n" both end the data, while ".." is un-stuffed to ".".
            if (contentEnd - start == 1 && in[start] == '.') {
                endOfData(server, session);
                return;
            }
            // A leading dot is removed only at the start of a line. A dot at the start of a
            // continuation piece is message content.
            if (in[start] == '.') ++start;
        }
        session->dataMidLine = false;
        appendData(server, session, in.data() + start, end + 1 - start);
    }
}

void handleCommand(SinkServer *server, SinkSession *session, const std::string &line)
{
    switch (session->phase) {
    // The lines of an AUTH exchange carry credentials. Only "***" is written to the transcript,
    // and they never reach command parsing.
    case PHASE_AUTH_PLAIN:
        sinkLog(server, *session, "C:", "***");
        authPlainResponse(server, session, line);
        return;
    case PHASE_AUTH_LOGIN_USER:
    case PHASE_AUTH_LOGIN_PASSWORD:
        sinkLog(server, *session, "C:", "***");
        authLoginResponse(server, session, line);
        return;
    default:
        break;
    }
    // The verb is everything before the first space and is upper-cased for matching. The argument
    // keeps its case, but its trailing spaces are trimmed.
    size_t blank = line.find(' ');
    std::string verb = line.substr(0, blank);
    std::string argument = blank == std::string::npos ? "" : line.substr(blank + 1);
    while (!argument.empty() && argument.back() == ' ')
        argument.pop_back();
    for (char &c : verb)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    if (verb == "AUTH") {
        // Only the mechanism is logged. " ***" replaces any initial response so that credentials
        // stay out of the transcript.
        std::string mechanism = argument.substr(0, argument.find(' '));
        sinkLog(server, *session,
                "C:", "AUTH " + mechanism + (mechanism == argument ? "" : " ***"));
    } else {
        sinkLog(server, *session, "C:", line);
    }
    if (verb == "EHLO" || verb == "HELO")
        commandHello(server, session, argument, verb == "EHLO");
    else if (verb == "STARTTLS")
        commandStartTls(server, session, argument);
    else if (verb == "AUTH")
        commandAuth(server, session, argument);
    else if (verb == "MAIL")
        commandMail(server, session, argument);
    else if (verb == "RCPT")
        commandRcpt(server, session, argument);
    else if (verb == "DATA")
        commandData(server, session, argument);
    else if (verb == "RSET") {
        // RSET, NOOP and QUIT have injectable faults too. VRFY and HELP have none, and neither
        // does an unknown verb.
        if (!injectFault(server, session, STEP_RSET)) {
            resetTransaction(session);
            reply(server, session, kReplyOk);
        }
    } else if (verb == "NOOP") {
        if (!injectFault(server, session, STEP_NOOP)) reply(server, session, kReplyOk);
    } else if (verb == "QUIT") {
        if (!injectFault(server, session, STEP_QUIT)) {
            reply(server, session, kReplyBye);
            // The session closes only after the Bye has been flushed. Setting this flag also ends
            // the input loop, so pipelined lines after QUIT are not handled.
            session->closeAfterFlush = true;
        }
    } else if (verb == "VRFY")
        reply(server, session, "252 2.0.0 Cannot VRFY user");
    else if (verb == "HELP")
        reply(server, session,
              "214 2.0.0 EHLO HELO STARTTLS AUTH MAIL RCPT DATA RSET NOOP VRFY HELP QUIT");
    else
        reply(server, session, kReplyUnknown);
}

} // namespace

void sinkSessionStart(SinkServer *server, SinkSession *session)
{
    // With an injected fault at connect, the fault replaces the greeting. A drop closes the
    // session before anything is sent.
    if (!injectFault(server, session, STEP_CONNECT))
        reply(server, session, "220 " + server->options.hostname + " ESMTP mailsink");
}

void sinkSessionHandleInput(SinkServer *server, SinkSession *session)
{
    size_t position = 0;
    std::string &in = session->in;
    // The loop stops while a close or handshake is pending, and while a stall's resume time lies
    // ahead. Unhandled lines stay in session->in for the next call.
    while (!session->closeNow && !session->closeAfterFlush && !session->startTlsAfterFlush &&
           clockNowMs() >= session->resumeAtMs) {
        if (session->phase == PHASE_DATA) {
            handleData(server, session, &position);
            // Data still open means no complete line is left, so the loop waits for more input.
            // Otherwise the dot was reached, and the remaining lines are read as commands in the
            // same pass.
            if (session->phase == PHASE_DATA) break;
            continue;
        }
        size_t end = in.find('\n', position);
        if (end == std::string::npos) {
            // An unfinished line already longer than 4096 bytes ends the session. For example,
            // 5000 bytes with no newline get 500 and then a close, without waiting for the line to
            // end.
            if (in.size() - position > kMaxCommandLine) {
                reply(server, session, kReplyLineTooLong);
                session->closeAfterFlush = true;
            }
            break;
        }
        if (end - position > kMaxCommandLine) {
            reply(server, session, kReplyLineTooLong);
            session->closeAfterFlush = true;
            break;
        }
        // The trailing CR is removed if present, so both CRLF and bare LF end a command line.
        size_t contentEnd = end > position && in[end - 1] == '\r' ? end - 1 : end;
        std::string line = in.substr(position, contentEnd - position);
        position = end + 1;
        handleCommand(server, session, line);
    }
    // After STARTTLS, anything the client sent in the clear is thrown away rather than kept for
    // the protected session. Otherwise only the handled prefix is erased.
    if (session->discardInput) {
        in.clear();
        session->discardInput = false;
    } else {
        in.erase(0, position);
    }
}
