/* sink.h - the SMTP sink's pieces: its options and injected faults, one client session,
 * and the operations that parse options, run the dialogue, speak TLS and store messages. */
#ifndef ALERT_TOOLS_MAILSINK_SINK_H
#define ALERT_TOOLS_MAILSINK_SINK_H

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include <openssl/ssl.h>

// The points of the dialogue where a fault can be injected; also used in transcripts.
enum SinkStep {
    STEP_CONNECT, // the greeting
    STEP_EHLO,
    STEP_HELO,
    STEP_STARTTLS,
    STEP_AUTH,
    STEP_MAIL,
    STEP_RCPT,
    STEP_DATA,    // the reply to DATA (354)
    STEP_MESSAGE, // the reply after the terminating dot
    STEP_RSET,
    STEP_NOOP,
    STEP_QUIT,
    STEP_COUNT
};

enum SinkFaultKind { FAULT_FAIL, FAULT_DROP, FAULT_STALL };

// One injected fault: at step, reply code instead of the normal reply (FAIL), close the
// connection without a reply (DROP) or hold the reply back for delayMs (STALL). remaining
// counts how often it still fires across all sessions; -1 means always.
struct SinkFault {
    SinkFaultKind kind = FAULT_FAIL;
    SinkStep step = STEP_CONNECT;
    int code = 0;
    int64_t delayMs = 0;
    long remaining = -1;
};

struct SinkOptions {
    std::string host = "127.0.0.1";
    int port = 2525;
    std::string portFile;
    std::string directory;
    std::string hostname = "mailsink.localhost";
    std::string certFile;
    std::string keyFile;
    std::string authUser; // AUTH is offered only when set
    std::string authPassword;
    bool allowPlainAuth = false; // offer AUTH before STARTTLS even when TLS is configured
    bool implicitTls = false;    // TLS from the first byte (the SMTPS way), no STARTTLS
    bool requireAuth = false;
    bool requireTls = false;
    long maxMessageBytes = 32L * 1024 * 1024;
    long maxSessions = 512;
    int64_t idleTimeoutMs = 300000;
    int64_t replyDelayMs = 0; // each reply leaves this long after its command was read
    std::string logFile;      // transcript; "-" is standard error
    std::vector<SinkFault> faults;
    std::vector<std::string> refused; // recipients answered with 550
    // recipients answered with 450, each the given number of times (-1: always)
    std::vector<std::pair<std::string, long>> deferred;
    long maxRecipients = 1000; // RCPT TO past this many in one transaction gets 452
};

enum SessionPhase {
    PHASE_COMMAND,
    PHASE_DATA,
    PHASE_AUTH_PLAIN,
    PHASE_AUTH_LOGIN_USER,
    PHASE_AUTH_LOGIN_PASSWORD
};

struct SinkSession {
    int fd = -1;
    int id = 0;
    SSL *ssl = nullptr;
    bool tlsHandshaking = false;
    bool greetAfterHandshake = false; // implicit TLS: the greeting waits for the handshake
    bool tlsWantsWrite = false;
    std::string in;  // received, not yet handled
    std::string out; // replies not yet sent
    // Replies held back by the reply delay, in order, each with the time it may leave.
    std::deque<std::pair<int64_t, std::string>> delayed;
    bool closeAfterFlush = false;
    bool closeNow = false;
    bool startTlsAfterFlush = false; // the 220 to STARTTLS is queued; handshake once sent
    bool discardInput = false;
    int64_t resumeAtMs = 0; // a stalled session handles nothing before this time
    int64_t lastActivityMs = 0;
    SessionPhase phase = PHASE_COMMAND;
    bool greeted = false; // EHLO or HELO seen
    bool extended = false;
    std::string helo;
    bool authenticated = false;
    std::string authUser;
    std::string loginUser; // AUTH LOGIN between its two steps
    bool inTransaction = false;
    std::string from;
    std::vector<std::string> recipients;
    std::string data;
    bool dataTooLarge = false;
    bool dataMidLine = false; // the data so far ends inside a line (a long line in pieces)
};

struct SinkServer {
    SinkOptions options;
    SSL_CTX *tls = nullptr;
    FILE *log = nullptr;
    long stored = 0;
    long fileNumber = 0;
    int nextSessionId = 1;
};

/* Fills options from argv. Returns -1 to go on, else the exit code (0 after --help or
 * --version, 2 after a usage error, reported on standard error). */
int sinkParseOptions(int argc, char **argv, SinkOptions *options);
/* Name of a step as used in --fail, --drop and --stall, or null. */
const char *sinkStepName(SinkStep step);

/* Consumes the next matching fault of this kind at step (counting it down) and copies it. */
bool sinkTakeFault(SinkServer *server, SinkFaultKind kind, SinkStep step, SinkFault *fault);

/* Server context for STARTTLS from the certificate and key files; null with *error set. */
SSL_CTX *sinkTlsCreate(const std::string &certFile, const std::string &keyFile, std::string *error);
/* Starts the server side of a handshake on the session's socket. false on failure. */
bool sinkTlsBegin(SinkServer *server, SinkSession *session);
/* Continues the handshake; 1 done, 0 needs more I/O, -1 failed. */
int sinkTlsStep(SinkSession *session);
/* Reads what is available into session->in; 1 got bytes or would block, 0 peer closed,
 * -1 error. */
int sinkRead(SinkSession *session);
/* Sends from session->out; 1 progress or would block, -1 error. */
int sinkWrite(SinkSession *session);

/* Sends the greeting (or the injected fault at connect). */
void sinkSessionStart(SinkServer *server, SinkSession *session);
/* Handles every complete line in session->in, until a stall or close. */
void sinkSessionHandleInput(SinkServer *server, SinkSession *session);

/* Stores the session's message with its envelope lines; the stored file's name, or "" with
 * *error set. */
std::string sinkStoreMessage(SinkServer *server, const SinkSession &session, std::string *error);

/* Transcript line; payloads of AUTH never reach it. */
void sinkLog(SinkServer *server, const SinkSession &session, const char *direction,
             const std::string &line);

/* Accepts and serves clients until a stop signal; the exit code. */
int sinkRun(SinkServer *server);

#endif
