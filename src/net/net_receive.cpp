/* net_receive.cpp - receiving a whole answer: read until the peer closes, falls silent for the
 * time-out, or the answer limit is reached, into a doubling NUL-terminated heap buffer. */
#include "net/net.h"

#include <errno.h>

#include <algorithm>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "net/net_internal.h"

namespace
{

constexpr int maxPiece = 4096;
constexpr int firstSize = 64;

// Makes room for count more bytes and the NUL; false (buffer released) when it cannot.
bool makeRoom(char **buffer, int *capacity, int length, int count)
{
    if (length + count + 1 <= *capacity) {
        return true;
    }
    if (length > INT_MAX / 2 - count - 1) {
        free(*buffer);
        *buffer = nullptr;
        return false;
    }
    int size = (length + count) * 2;
    char *grown = static_cast<char *>(realloc(*buffer, static_cast<size_t>(size)));
    if (grown == nullptr) {
        free(*buffer);
        *buffer = nullptr;
        return false;
    }
    *buffer = grown;
    *capacity = size;
    return true;
}

} // namespace

extern "C" int netReceiveWithProgress(int handle, int timeout, char **buffer, int *length,
                                      int limit, NetProgressCallback progress, void *context)
{
    return netdetail::receiveUntil(handle, timeout, 0, buffer, length, limit, progress, context);
}

int netdetail::receiveUntil(int handle, int timeout, int64_t deadlineMs, char **buffer,
                            int *length, int limit, NetProgressCallback progress, void *context)
{
    if (buffer == nullptr || length == nullptr) {
        return -1;
    }
    *length = 0;
    *buffer = static_cast<char *>(calloc(firstSize, 1));
    if (*buffer == nullptr) {
        return -1;
    }
    int capacity = firstSize;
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
            if (!makeRoom(buffer, &capacity, *length, maxPiece)) {
                *length = 0;
                return -1;
            }
            ssize_t n = pending != 0 ? -1 : recv(handle, *buffer + *length, maxPiece, 0);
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
                *length += static_cast<int>(n);
                (*buffer)[*length] = '\0';
                lastData = clockNowMs();
            }
        }
        if (progress != nullptr) {
            progress(context, *buffer, *length);
        }
        if (clockNowMs() - lastData >= silence || (limit > 0 && *length >= limit)) {
            break;
        }
        if (deadlineMs > 0 && clockNowMs() >= deadlineMs) {
            netSetLastError(NET_ETIMEDOUT);
            result = -1;
            break;
        }
    }
    return result;
}

extern "C" int netReceiveAll(int handle, int timeout, char **buffer, int *length)
{
    return netReceiveWithProgress(handle, timeout, buffer, length, 0, nullptr, nullptr);
}
