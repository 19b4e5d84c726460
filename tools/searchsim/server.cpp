/* server.cpp - the simulator's poll loop: reads one request per connection, answers it
 * (after any injected delay), closes, and stops on SIGTERM or SIGINT. */
#include "sim.h"
#include "../common/toolsupport.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

// A connection that sends no complete request within this time is closed.
constexpr int64_t kRequestTimeoutMs = 30000;

// Per-client state from accept to close: a connection reads until one request parses, then only
// writes, and is closed after that single response.
struct Connection {
    int fd = -1;
    std::string in;
    std::string out;
    bool answered = false; // out holds the whole response
    size_t sendLimit = 0;  // bytes of out to send before closing (truncate fault)
    int64_t sendAtMs = 0;  // request delay and delay fault: nothing is sent before this time
    // Set at accept. Reading must finish by then, and a stalled send is given one more timeout
    // period after it.
    int64_t deadlineMs = 0;
};

using ConnectionPtr = std::unique_ptr<Connection>;

void answer(SimServer *server, Connection *connection)
{
    HttpRequest request;
    // The whole buffer is reparsed after every read; 0 means the request is still incomplete, so
    // nothing changes and reading continues.
    int parsed = simParseRequest(connection->in, &request);
    if (parsed == 0) return;
    connection->answered = true;
    // The request delay applies to every response, including malformed and document requests.
    connection->sendAtMs = clockNowMs() + server->options.requestDelayMs;
    SimFault delay;
    // Faults are drawn only for complete requests with an action. The delay comes from its own
    // pool first, so a delay and another fault can both fire on one request, and the delay adds to
    // --request-delay.
    if (parsed == 1 && !request.action.empty() && simTakeFault(server, SIM_FAULT_DELAY, &delay))
        connection->sendAtMs += delay.delayMs;
    SimFault fault;
    bool faulty =
        parsed == 1 && !request.action.empty() && simTakeFault(server, SIM_FAULT_ERROR, &fault);
    // Unparseable requests get 413 for -2 or 400 for -1, without consuming any fault.
    if (parsed < 0)
        connection->out = simHttpResponse(parsed == -2 ? 413 : 400, "text/plain",
                                          parsed == -2 ? "too large\n" : "bad request\n");
    else
        connection->out = simRespond(server, request, faulty ? &fault : nullptr);
    // sendLimit caps what serve sends before closing: drop sends nothing, and truncate sends the
    // first half, e.g. 501 of a 1003-byte response.
    connection->sendLimit = connection->out.size();
    if (faulty && fault.kind == SIM_FAULT_DROP) connection->sendLimit = 0;
    if (faulty && fault.kind == SIM_FAULT_TRUNCATE)
        connection->sendLimit = connection->out.size() / 2;
}

// Moves bytes for one connection; false once it is finished.
bool serve(SimServer *server, Connection *connection, short revents, int64_t now)
{
    // Reads everything available until the socket would block; end of stream or a hard error ends
    // the connection at once, before the buffered bytes are parsed.
    if (!connection->answered && (revents & (POLLIN | POLLHUP | POLLERR))) {
        char buffer[16384];
        for (;;) {
            ssize_t n = recv(connection->fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                connection->in.append(buffer, static_cast<size_t>(n));
                // Stops reading once more than 17 << 20 bytes are buffered and leaves
                // simParseRequest to judge the buffer.
                if (connection->in.size() > (17u << 20)) break;
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return false;
            break;
        }
        answer(server, connection);
    }
    if (!connection->answered) return now < connection->deadlineMs;
    if (now < connection->sendAtMs) return true;
    while (connection->sendLimit > 0) {
        // Sends only up to sendLimit from the front of out; MSG_NOSIGNAL turns a vanished client
        // into an error return instead of SIGPIPE.
        ssize_t n =
            send(connection->fd, connection->out.data(), connection->sendLimit, MSG_NOSIGNAL);
        if (n > 0) {
            connection->out.erase(0, static_cast<size_t>(n));
            connection->sendLimit -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return now < connection->deadlineMs + kRequestTimeoutMs;
        return false;
    }
    return false;
}

void finish(Connection *connection)
{
    // Tell the client the answer is complete, then let it go.
    shutdown(connection->fd, SHUT_WR);
    close(connection->fd);
}

} // namespace

int simRun(SimServer *server)
{
    const SimOptions &o = server->options;
    std::string error;
    int port = 0;
    // port receives the port actually bound, which differs from o.port when that is 0.
    int listener = toolListen(o.host, o.port, &port, &error);
    if (listener < 0) {
        fprintf(stderr, "searchsim: %s\n", error.c_str());
        return 1;
    }
    int stopFd = toolShutdownPipe();
    // The port file is written only after the listener exists, so a reader that finds the file can
    // connect.
    if (stopFd < 0 || (!o.portFile.empty() && !toolWritePortFile(o.portFile, port))) {
        fprintf(stderr, "searchsim: cannot set up (port file %s)\n", o.portFile.c_str());
        close(listener);
        return 1;
    }
    fprintf(stderr, "searchsim: listening on %s:%d with %zu agents, answers in %s\n",
            o.host.c_str(), port, server->agents.size(), server->charset.c_str());

    std::vector<ConnectionPtr> connections;
    std::vector<pollfd> fds;
    for (;;) {
        int64_t now = clockNowMs();
        int timeout = 1000;
        // The poll set is rebuilt on every pass: index 0 is the stop descriptor, 1 the listener,
        // and 2 + i connection i, which the serving loop relies on.
        fds.assign(2 + connections.size(), pollfd{});
        fds[0] = {stopFd, POLLIN, 0};
        fds[1] = {listener, POLLIN, 0};
        for (size_t i = 0; i < connections.size(); ++i) {
            const Connection &c = *connections[i];
            // A connection waiting for sendAtMs polls for nothing, and the timeout is cut so poll
            // wakes at the earliest such time; the 1000 ms ceiling lets read deadlines expire
            // without traffic.
            short events = c.answered ? (now >= c.sendAtMs ? POLLOUT : 0) : POLLIN;
            fds[2 + i] = {c.fd, events, 0};
            if (c.answered && c.sendAtMs > now)
                timeout = static_cast<int>(std::min<int64_t>(timeout, c.sendAtMs - now));
        }
        int ready = poll(fds.data(), fds.size(), timeout);
        if (ready < 0 && errno != EINTR) {
            perror("searchsim: poll");
            break;
        }
        // Readiness on the stop descriptor ends the loop before any more serving; open connections
        // are then closed without answers.
        if (ready > 0 && fds[0].revents) break;
        now = clockNowMs();
        std::vector<ConnectionPtr> kept;
        for (size_t i = 0; i < connections.size(); ++i) {
            // Every connection is served on each pass, with no events after a timeout or EINTR, so
            // deadlines and delayed sends advance by time alone.
            short revents = ready > 0 ? fds[2 + i].revents : 0;
            if (serve(server, connections[i].get(), revents, now))
                kept.push_back(std::move(connections[i]));
            else
                finish(connections[i].get());
        }
        connections = std::move(kept);
        if (ready > 0 && (fds[1].revents & POLLIN)) {
            for (;;) {
                // Accepts until the non-blocking listener has no more; new connections join the
                // poll set on the next pass.
                int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0) break;
                auto connection = std::make_unique<Connection>();
                connection->fd = fd;
                connection->deadlineMs = now + kRequestTimeoutMs;
                connections.push_back(std::move(connection));
            }
        }
    }
    for (ConnectionPtr &connection : connections)
        close(connection->fd);
    close(listener);
    fprintf(stderr, "searchsim: stopped after %ld requests\n", server->requests);
    return 0;
}
