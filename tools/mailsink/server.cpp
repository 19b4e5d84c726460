/* server.cpp - the sink's poll loop: accepts clients, moves bytes for every session, runs
 * TLS handshakes, honours stalls and idle time-outs, and stops on SIGTERM or SIGINT. */
#include "sink.h"
#include "../common/toolsupport.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <poll.h>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

// Written straight to the socket of a refused connection, with no session and no transcript line.
constexpr const char *kReplyTooMany = "421 4.3.2 Error: too many sessions\r\n";
// Has no CR LF because the same text goes to the transcript; the line end is added when it is
// sent.
constexpr const char *kReplyIdle = "421 4.4.2 Error: timeout exceeded";

using SessionPtr = std::unique_ptr<SinkSession>;

// SIGUSR1 switches between accepting and refusing new connections (a relay that is down for
// a while); sessions already open go on.
volatile sig_atomic_t g_toggleAccepting = 0;

// Only sets the flag. The run loop reads it at the top of each round, and the signal also ends a
// waiting poll with EINTR.
void onToggle(int)
{
    g_toggleAccepting = 1;
}

void installToggle()
{
    struct sigaction action {
    };
    sigemptyset(&action.sa_mask);
    action.sa_handler = onToggle;
    sigaction(SIGUSR1, &action, nullptr);
}

// Closes the listener, or opens it again on the same port; the listener or -1.
int toggleListener(const SinkOptions &o, int listener, int port)
{
    // Listening again uses the port first bound, so with --port 0 the port file stays correct.
    if (listener >= 0) {
        close(listener);
        fprintf(stderr, "mailsink: refusing connections (SIGUSR1 accepts again)\n");
        return -1;
    }
    std::string error;
    int again = toolListen(o.host, port, &port, &error);
    // If the port cannot be taken again, the listener stays -1 and the sink keeps refusing until
    // the next SIGUSR1.
    if (again < 0)
        fprintf(stderr, "mailsink: %s\n", error.c_str());
    else
        fprintf(stderr, "mailsink: accepting connections again\n");
    return again;
}

// The session object stays with its owner; its fd becomes -1.
void closeSession(SinkServer *server, SinkSession *session)
{
    sinkLog(server, *session, "--", "closed");
    if (session->ssl) {
        SSL_free(session->ssl);
        session->ssl = nullptr;
    }
    close(session->fd);
    session->fd = -1;
}

void acceptClients(SinkServer *server, int listener, std::vector<SessionPtr> *sessions)
{
    for (;;) {
        // Drains the pending connections. Any accept failure, including EAGAIN, ends the round.
        int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        // The limit counts the sessions kept this round. A connection beyond it gets 421 and is
        // closed.
        if (static_cast<long>(sessions->size()) >= server->options.maxSessions) {
            if (send(fd, kReplyTooMany, strlen(kReplyTooMany), MSG_NOSIGNAL) < 0) {
                // The refused client is gone already; nothing to tell it.
            }
            close(fd);
            continue;
        }
        auto session = std::make_unique<SinkSession>();
        session->fd = fd;
        // Ids keep increasing even for connections that fail to start TLS.
        session->id = server->nextSessionId++;
        session->lastActivityMs = clockNowMs();
        sinkLog(server, *session, "--", "connected");
        // With implicit TLS, the greeting waits until the handshake completes.
        if (server->options.implicitTls) {
            if (!sinkTlsBegin(server, session.get())) {
                closeSession(server, session.get());
                continue;
            }
            session->greetAfterHandshake = true;
        } else {
            sinkSessionStart(server, session.get());
        }
        sessions->push_back(std::move(session));
    }
}

// poll is level-triggered, so POLLOUT is asked for only when output can go now; otherwise a
// writable socket would wake the loop at once every round. During a handshake, queued replies
// wait, and only OpenSSL's need to write counts.
short wantedEvents(const SinkSession &session, int64_t now)
{
    short events = POLLIN;
    bool mayWrite = !session.out.empty() && now >= session.resumeAtMs;
    if (session.tlsWantsWrite || (!session.tlsHandshaking && mayWrite)) events |= POLLOUT;
    return events;
}

// Moves the delayed replies that are due into the output, in their order.
void releaseDueReplies(SinkSession *session, int64_t now)
{
    // Stops at the first entry not yet due, so replies keep the order of their commands.
    while (!session->delayed.empty() && session->delayed.front().first <= now) {
        session->out += session->delayed.front().second;
        session->delayed.pop_front();
    }
}

// One step of the handshake, logged when it ends either way (it can end in the very step
// that starts it, when the client's flight is in already); false when it failed.
bool stepHandshake(SinkServer *server, SinkSession *session, int64_t now)
{
    int step = sinkTlsStep(session);
    if (step < 0) {
        sinkLog(server, *session, "--", "TLS handshake failed");
        return false;
    }
    // 0 means the handshake waits for more bytes.
    if (step == 0) return true;
    sinkLog(server, *session, "--", "TLS established");
    // Time spent in the handshake does not count toward the idle time-out.
    session->lastActivityMs = now;
    if (session->greetAfterHandshake) {
        session->greetAfterHandshake = false;
        sinkSessionStart(server, session);
    }
    return true;
}

// Reads, handles and writes for one session; false once the session is over.
bool serveSession(SinkServer *server, SinkSession *session, short revents, int64_t now)
{
    bool peerClosed = false;
    // While a handshake runs, nothing else is done for the session.
    if (session->tlsHandshaking) {
        if (revents & (POLLIN | POLLOUT | POLLHUP | POLLERR)) {
            if (!stepHandshake(server, session, now)) return false;
            if (session->tlsHandshaking) return true;
        } else {
            // Without events, only the idle limit is checked. A client that goes silent
            // mid-handshake is closed without a reply.
            return now - session->lastActivityMs <= server->options.idleTimeoutMs;
        }
    }
    // TLS may hold decrypted bytes, or want the socket writable to go on reading.
    bool tlsReadable = session->ssl && (SSL_pending(session->ssl) ||
                                        (session->tlsWantsWrite && (revents & POLLOUT)));
    // POLLHUP and POLLERR also lead to a read, so that the close or the error is seen.
    if ((revents & (POLLIN | POLLHUP | POLLERR)) || tlsReadable) {
        size_t before = session->in.size();
        int read = sinkRead(session);
        if (read < 0) return false;
        peerClosed = read == 0;
        // Only received bytes count as activity; sent replies do not.
        if (session->in.size() != before) session->lastActivityMs = now;
    }
    // Input is handled even when the peer just closed, so commands that arrived together with the
    // close are still processed.
    sinkSessionHandleInput(server, session);
    // closeNow drops the connection without sending what is queued.
    if (session->closeNow) return false;
    releaseDueReplies(session, now);
    // Output is held back while a stall lasts, that is, while now is below resumeAtMs.
    if (now >= session->resumeAtMs && !session->out.empty() && sinkWrite(session) < 0) return false;
    if (session->out.empty() && session->delayed.empty()) {
        // closeAfterFlush waits until every queued and delayed reply has gone out.
        if (session->closeAfterFlush || peerClosed) return false;
        // The reply to STARTTLS goes out in plaintext first, and only then does the handshake
        // start. One step runs at once because the client's hello may already be in.
        if (session->startTlsAfterFlush) {
            session->startTlsAfterFlush = false;
            if (!sinkTlsBegin(server, session) || !stepHandshake(server, session, now))
                return false;
        }
    } else if (peerClosed) {
        // A peer that closed while replies are still queued or delayed is dropped rather than
        // waited for.
        return false;
    }
    // Not checked during a stall, so a stall longer than the idle limit does not end the session.
    // With a limit of 300000 ms and the last bytes at 1000, the session closes at 301001 or later.
    if (now >= session->resumeAtMs &&
        now - session->lastActivityMs > server->options.idleTimeoutMs) {
        sinkLog(server, *session, "S:", kReplyIdle);
        session->out += kReplyIdle;
        session->out += "\r\n";
        // One attempt to send the notice is made; its result does not matter, since the session
        // ends.
        sinkWrite(session);
        return false;
    }
    return true;
}

int pollTimeout(const std::vector<SessionPtr> &sessions, int64_t now, int64_t idleMs)
{
    // Caps the wait between rounds at one second.
    int64_t timeout = 1000;
    for (const SessionPtr &session : sessions) {
        // Decrypted bytes waiting inside OpenSSL are not seen by poll, so the loop must not sleep.
        if (session->ssl && !session->tlsHandshaking && SSL_pending(session->ssl)) return 0;
        if (session->resumeAtMs > now) timeout = std::min(timeout, session->resumeAtMs - now);
        if (!session->delayed.empty())
            timeout = std::min(timeout, std::max<int64_t>(0, session->delayed.front().first - now));
        // An overdue idle deadline gives 0, so the round that closes it comes at once. Example:
        // now 5000, a stall until 5200 and an idle deadline at 8000 give 200 ms.
        timeout = std::min(timeout, std::max<int64_t>(0, session->lastActivityMs + idleMs - now));
    }
    return static_cast<int>(std::max<int64_t>(timeout, 0));
}

} // namespace

int sinkRun(SinkServer *server)
{
    const SinkOptions &o = server->options;
    std::string error;
    int port = 0;
    // The port file is written only after listening has succeeded, so a reader of it can connect
    // at once.
    int listener = toolListen(o.host, o.port, &port, &error);
    if (listener < 0) {
        fprintf(stderr, "mailsink: %s\n", error.c_str());
        return 1;
    }
    int stopFd = toolShutdownPipe();
    // Setup failures exit with code 1.
    if (stopFd < 0 || (!o.portFile.empty() && !toolWritePortFile(o.portFile, port))) {
        fprintf(stderr, "mailsink: cannot set up (port file %s)\n", o.portFile.c_str());
        close(listener);
        return 1;
    }
    fprintf(stderr, "mailsink: listening on %s:%d, storing in %s\n", o.host.c_str(), port,
            o.directory.c_str());

    std::vector<SessionPtr> sessions;
    std::vector<pollfd> fds;
    installToggle();
    for (;;) {
        if (g_toggleAccepting) {
            g_toggleAccepting = 0;
            listener = toggleListener(o, listener, port);
        }
        int64_t now = clockNowMs();
        // The poll set is rebuilt each round because sessions come and go. Slot 0 holds the stop
        // pipe, slot 1 the listener, and the sessions follow in order.
        fds.assign(2 + sessions.size(), pollfd{});
        fds[0] = {stopFd, POLLIN, 0};
        // While connections are refused, listener is -1, and poll ignores negative descriptors.
        fds[1] = {listener, POLLIN, 0};
        for (size_t i = 0; i < sessions.size(); ++i)
            fds[2 + i] = {sessions[i]->fd, wantedEvents(*sessions[i], now), 0};
        int ready = poll(fds.data(), fds.size(), pollTimeout(sessions, now, o.idleTimeoutMs));
        if (ready < 0 && errno != EINTR) {
            perror("mailsink: poll");
            break;
        }
        // A stop ends the loop before any session is served, so unfinished messages are dropped.
        if (ready > 0 && fds[0].revents) break;
        now = clockNowMs();
        // Serve the sessions polled above before adding new ones, so the indexes still fit.
        std::vector<SessionPtr> kept;
        for (size_t i = 0; i < sessions.size(); ++i) {
            // After a time-out or EINTR, every session is still served with no events, so stalls,
            // delayed replies and idle limits advance.
            short revents = ready > 0 ? fds[2 + i].revents : 0;
            if (serveSession(server, sessions[i].get(), revents, now))
                kept.push_back(std::move(sessions[i]));
            else
                closeSession(server, sessions[i].get());
        }
        // Kept sessions stay in order; dropped ones are freed with their unique_ptr.
        sessions = std::move(kept);
        // Accepting after serving keeps the indexes into fds matching the sessions that were
        // polled.
        if (ready > 0 && listener >= 0 && (fds[1].revents & POLLIN))
            acceptClients(server, listener, &sessions);
    }
    // The remaining sessions are closed without any further reply.
    for (SessionPtr &session : sessions)
        closeSession(server, session.get());
    if (listener >= 0) close(listener);
    fprintf(stderr, "mailsink: stopped after storing %ld message%s\n", server->stored,
            server->stored == 1 ? "" : "s");
    return 0;
}
