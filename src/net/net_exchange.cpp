/* net_exchange.cpp - the three complete request/answer exchanges: open, connect, send
 * (a buffer, or head + file range + tail), receive the whole answer, close in every case. */
#include "net/net.h"

#include <stdlib.h>

#include <memory>

#include "net/net_internal.h"
#include "support/strops.h"

namespace
{

// One connection of an exchange, closed whatever happens.
struct Connection {
    // Starts invalid, so when netOpenSocket fails the destructor's netClose finds -1 and leaves it
    // alone.
    int handle = NET_INVALID_SOCKET;
    // Runs on every return path of an exchange, so the socket is closed whether the answer arrived
    // or a step failed.
    ~Connection() { netClose(&handle); }
};

// Opens and connects to host (copied: netConnect trims its text in place). 0 or -1.
int openTo(Connection &connection, const char *host, int port)
{
    // These are rejected before any socket exists; a port outside 0 to 65535 would wrap in the
    // cast to unsigned short below.
    if (host == nullptr || port < 0 || port > 65535) {
        return -1;
    }
    if (netOpenSocket(NET_OPT_DEFAULT, &connection.handle) != 0) {
        return -1;
    }
    // netConnect trims blanks and line ends from its argument in place, so it gets a heap copy and
    // the caller's const host is never touched; the copy is freed on return.
    std::unique_ptr<char, decltype(&free)> name(strDup(host), &free);
    if (!name) {
        return -1;
    }
    // A result of 0 can mean the connect is still under way; a refused connection only shows at
    // the first wait inside netSendAll.
    return netConnect(connection.handle, name.get(), static_cast<unsigned short>(port));
}

int receiveInto(Connection &connection, int timeout, int limit, char **answer, int *answerLength,
                NetProgressCallback progress, void *context)
{
    int result = netReceiveWithProgress(connection.handle, timeout, answer, answerLength, limit,
                                        progress, context);
    // A failed receive may still hand back a partial buffer; it is freed here so every failure
    // reaches the caller as null and 0.
    if (result != 0) {
        free(*answer);
        *answer = nullptr;
        *answerLength = 0;
    }
    return result;
}

bool clearOutputs(char **answer, int *answerLength)
{
    // Both outputs are cleared first, so every later early return leaves them null and 0; null
    // pointers end the call with -1 before anything is opened.
    if (answer == nullptr || answerLength == nullptr) {
        return false;
    }
    *answer = nullptr;
    *answerLength = 0;
    return true;
}

} // namespace

extern "C" int netExchange(const char *host, int port, int timeout, const char *request,
                           int requestLength, char **answer, int *answerLength)
{
    if (!clearOutputs(answer, answerLength)) {
        return -1;
    }
    Connection connection;
    int result = openTo(connection, host, port);
    if (result == 0) {
        result = netSendAll(connection.handle, timeout, request, requestLength, 0);
    }
    if (result == 0) {
        result = receiveInto(connection, timeout, 0, answer, answerLength, nullptr, nullptr);
    }
    // Only this plain exchange treats a peer that closes without answering as a failure; the other
    // exchanges return 0 with an empty answer.
    if (result == 0 && *answerLength == 0) {
        free(*answer);
        *answer = nullptr;
        result = -1;
    }
    return result;
}

extern "C" int netExchangeWithProgress(const char *host, int port, int timeout, int limit,
                                       const char *request, int requestLength, char **answer,
                                       int *answerLength, NetProgressCallback progress,
                                       void *context, int rateLimit)
{
    if (!clearOutputs(answer, answerLength)) {
        return -1;
    }
    Connection connection;
    int result = openTo(connection, host, port);
    if (result == 0) {
        result = netSendAll(connection.handle, timeout, request, requestLength, rateLimit);
    }
    if (result == 0) {
        result = receiveInto(connection, timeout, limit, answer, answerLength, progress, context);
    }
    return result;
}

extern "C" int netExchangeBounded(const char *host, int port, int timeout, int totalMs,
                                  int limit, const char *request, int requestLength,
                                  char **answer, int *answerLength)
{
    if (!clearOutputs(answer, answerLength)) {
        return -1;
    }
    // The clock is read before opening, so connecting and sending use up part of totalMs. For
    // example, with totalMs 5000 and two seconds spent connecting and sending, the receive waits
    // at most about three seconds. A value of 0 means no deadline.
    const int64_t deadline = totalMs > 0 ? clockNowMs() + totalMs : 0;
    Connection connection;
    int result = openTo(connection, host, port);
    if (result == 0) {
        result = netSendAll(connection.handle, timeout, request, requestLength, 0);
    }
    if (result == 0) {
        // Called directly, not through receiveInto, so the deadline reaches the wait loop.
        result = netdetail::receiveUntil(connection.handle, timeout, deadline, answer,
                                         answerLength, limit, nullptr, nullptr);
    }
    // This also covers a receive ended by the deadline, whose partial answer is discarded.
    if (result != 0) {
        free(*answer);
        *answer = nullptr;
        *answerLength = 0;
    }
    return result;
}

extern "C" int netExchangeUpload(const char *host, int port, int timeout, int limit,
                                 const char *head, int headLength, FILE *file, int fileBytes,
                                 int chunkSize, const char *tail, int tailLength, char **answer,
                                 int *answerLength, NetProgressCallback progress, void *context,
                                 int rateLimit)
{
    if (!clearOutputs(answer, answerLength)) {
        return -1;
    }
    Connection connection;
    int result = openTo(connection, host, port);
    if (result == 0) {
        // Each part is sent only after the previous one has gone out completely.
        result = netSendAll(connection.handle, timeout, head, headLength, rateLimit);
    }
    if (result == 0) {
        // The file part reads fileBytes from the file's current position, so the caller positions
        // the file first; a short read ends the exchange with -1.
        result = netSendFile(connection.handle, timeout, file, fileBytes, chunkSize, rateLimit);
    }
    if (result == 0) {
        result = netSendAll(connection.handle, timeout, tail, tailLength, rateLimit);
    }
    if (result == 0) {
        result = receiveInto(connection, timeout, limit, answer, answerLength, progress, context);
    }
    return result;
}
