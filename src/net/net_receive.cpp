/* net_receive.cpp - receiving a whole answer: read until the peer closes, falls silent for the
 * time-out, or the answer limit is reached, into a builder whose maximum is that limit. */
#include "net/net.h"

#include <errno.h>

#include <algorithm>
#include <stdlib.h>
#include <sys/socket.h>

#include "net/net_internal.h"
#include "support/strbuf.h"

namespace
{

constexpr int maxPiece = 4096;
constexpr int firstSize = 64;

// The next read's size: a piece, never more than the limit leaves, so an answer past its limit
// stops at it.
int pieceSize(const StringBuilder *answer, int limit)
{
    return limit > 0 ? std::min(maxPiece, limit - answer->length) : maxPiece;
}

// Reads one piece into the answer's room; what recv gave.
ssize_t readPiece(int handle, StringBuilder *answer, int count)
{
    ssize_t n = recv(handle, answer->data + answer->length, static_cast<size_t>(count), 0);
    if (n > 0) {
        answer->length += static_cast<int>(n);
        answer->data[answer->length] = '\0';
    }
    return n;
}

// The answer so far to the caller, or nothing (null and 0) when it could not be held.
int handOver(StringBuilder *answer, char **buffer, int *length, int result)
{
    *length = answer != nullptr && !stringBuilderFailed(answer) ? answer->length : 0;
    *buffer = stringBuilderDetach(answer);
    return *buffer != nullptr ? result : -1;
}

} // namespace

extern "C" int netReceiveWithProgress(int handle, int timeout, char **buffer, int *length,
                                      int limit, NetProgressCallback progress, void *context)
{
    return netdetail::receiveUntil(handle, timeout, 0, buffer, length, limit, progress, context);
}

int netdetail::receiveUntil(int handle, int timeout, int64_t deadlineMs, char **buffer, int *length,
                            int limit, NetProgressCallback progress, void *context)
{
    if (buffer == nullptr || length == nullptr) {
        return -1;
    }
    StringBuilder *answer = stringBuilderCreateSized(firstSize - 1, "");
    if (answer == nullptr || (limit > 0 && stringBuilderSetMaximum(answer, limit) != STRBUF_OK)) {
        return handOver(answer, buffer, length, -1);
    }
    int result = -1;
    int64_t lastData = clockNowMs();
    const int64_t silence = secondsToMs(timeout) + 1000;
    for (;;) {
        int pending = 0;
        int64_t wait = secondsToMs(timeout) + 1;
        if (deadlineMs > 0) wait = std::max<int64_t>(0, std::min(wait, deadlineMs - clockNowMs()));
        WaitResult waited = waitSocket(handle, false, wait, &pending);
        if (waited == WaitError || waited == WaitTimeout) {
            if (waited == WaitTimeout) netSetLastError(NET_ETIMEDOUT);
            // A peer that trickles bytes never falls silent; the deadline ends it all the
            // same, and an answer cut by it is no answer.
            if (deadlineMs > 0 && clockNowMs() >= deadlineMs) result = -1;
            break;
        }
        if (waited == WaitException) {
            int code = netLastError();
            netSetLastError(code);
            if (code != NET_EWOULDBLOCK) {
                break;
            }
        } else {
            int count = pieceSize(answer, limit);
            if (stringBuilderReserve(answer, count) != STRBUF_OK) {
                break; // the answer is failed: nothing is handed back
            }
            ssize_t n = pending != 0 ? -1 : readPiece(handle, answer, count);
            if (n == 0) {
                result = 0;
                break;
            }
            if (n < 0) {
                if (storeErrno(pending != 0 ? pending : errno) != NET_EWOULDBLOCK) {
                    break;
                }
            } else {
                result = 0;
                lastData = clockNowMs();
            }
        }
        if (progress != nullptr) {
            progress(context, answer->data, answer->length);
        }
        if (clockNowMs() - lastData >= silence || (limit > 0 && answer->length >= limit)) {
            break;
        }
        if (deadlineMs > 0 && clockNowMs() >= deadlineMs) {
            netSetLastError(NET_ETIMEDOUT);
            result = -1;
            break;
        }
    }
    return handOver(answer, buffer, length, result);
}

extern "C" int netReceiveAll(int handle, int timeout, char **buffer, int *length)
{
    return netReceiveWithProgress(handle, timeout, buffer, length, 0, nullptr, nullptr);
}
