/* net_send.cpp - sending a whole buffer in pieces of at most 4096 bytes with time-outs and an
 * optional rate limit (with the end-marker rule of paced uploads), and sending a range of a
 * file. */
#include "net/net.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string_view>
#include <thread>

#include "net/net_internal.h"

namespace
{

constexpr int maxPiece = 4096;
// This text ends a paced upload; stretchForEndMarker keeps the line that holds it in one send.
constexpr std::string_view endMarker = "#ZNEENDDATA";

void sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int64_t wholeSeconds(int64_t fromMs, int64_t toMs)
{
    // Integer division truncates, so 1999 ms counts as 1 second; the callers raise a 0 result to 1
    // before dividing by it.
    return (toMs - fromMs) / 1000;
}

// A paced upload ends with a line holding the end marker; the receiver must get that whole
// line in one piece, so a chunk that would cut it is stretched. The stretch is measured from
// the start of the data plus what was sent (the final clamp to the remaining length makes it
// send the rest).
int64_t stretchForEndMarker(const char *data, int length, int sent, int64_t chunk)
{
    // Only a remainder of under 100 bytes is searched; longer remainders are never stretched.
    if (length - sent >= 100) {
        return chunk;
    }
    std::string_view rest(data + sent, static_cast<size_t>(length - sent));
    size_t marker = rest.find(endMarker);
    // No stretch is needed when the marker starts at or after the chunk's end, because the chunk
    // cannot cut it.
    if (marker == std::string_view::npos || static_cast<int64_t>(marker) >= chunk) {
        return chunk;
    }
    size_t lineEnd = rest.find('\n', marker + endMarker.size());
    if (lineEnd == std::string_view::npos) {
        lineEnd = rest.find('\r', marker + endMarker.size());
    }
    // There is also no stretch when no line end follows the marker, or when that line already ends
    // inside the chunk.
    if (lineEnd == std::string_view::npos || static_cast<int64_t>(lineEnd) < chunk) {
        return chunk;
    }
    return static_cast<int64_t>(sent + lineEnd) + sent;
}

} // namespace

extern "C" int netSendAll(int handle, int timeout, const char *data, int length, int rateLimit)
{
    using namespace netdetail;
    if (length > 0 && data == nullptr) {
        return -1;
    }
    const int64_t start = clockNowMs();
    int64_t lastProgress = start;
    int64_t lastWritable = 0;
    int result = -1;
    int sent = 0;
    while (sent < length) {
        int64_t chunk = std::min(length - sent, maxPiece);
        if (rateLimit > 0) {
            // Waits in 10 ms steps until the average rate since the start, counting one byte more
            // than was sent, is within rateLimit, with elapsed whole seconds of at least 1. It
            // also stops waiting once more than 5 s have passed since the socket was last found
            // writable.
            const int64_t bits = (static_cast<int64_t>(sent) + 1) * 8;
            for (;;) {
                int64_t elapsed = std::max<int64_t>(1, wholeSeconds(start, clockNowMs()));
                if (bits / elapsed <= rateLimit) {
                    break;
                }
                sleepMs(10);
                if (clockNowMs() > lastWritable + 5000) {
                    break;
                }
            }
        }
        int pending = 0;
        WaitResult waited = waitSocket(handle, true, secondsToMs(timeout), &pending);
        if (waited == WaitTimeout) {
            netSetLastError(NET_ETIMEDOUT);
            break;
        }
        if (waited == WaitError) {
            break;
        }
        if (waited == WaitException) {
            // netLastError clears the code, so a would-block exception simply waits again, and any
            // other code is stored back before leaving.
            const int code = netLastError();
            if (code == NET_EWOULDBLOCK) {
                continue;
            }
            netSetLastError(code); // the caller reads why the connection failed
            break;
        }
        lastWritable = clockNowMs();
        if (rateLimit > 0) {
            int64_t elapsed = std::max<int64_t>(1, wholeSeconds(lastProgress, lastWritable));
            // Shrinks the chunk to what the rate allows since the last progress. With rateLimit
            // 8000, sent 0 and one second elapsed, 4096 bytes would be 32768 bits, so the chunk
            // becomes 8000 / 8 = 1000 bytes.
            if (rateLimit < (chunk + sent) * 8 / elapsed) {
                chunk = std::max<int64_t>(
                    1, (elapsed * rateLimit - static_cast<int64_t>(sent) * 8) / 8);
            }
            chunk = stretchForEndMarker(data, length, sent, chunk);
        }
        // Keeps at least one byte and never more than remains, so an oversized stretch sends only
        // the rest.
        chunk = std::clamp<int64_t>(chunk, 1, length - sent);
        ssize_t n =
            pending != 0 ? -1 : send(handle, data + sent, static_cast<size_t>(chunk), MSG_NOSIGNAL);
        if (n < 0) {
            int code = storeErrno(pending != 0 ? pending : errno);
            if (code != NET_EWOULDBLOCK) {
                result = code;
                break;
            }
            n = 0;
        }
        if (n > 0) {
            sent += static_cast<int>(n);
            lastProgress = clockNowMs();
        }
        // Ends after timeout + 1 seconds without a byte going out, even when every wait succeeds
        // but each send only would-block.
        if (clockNowMs() - lastProgress >= secondsToMs(timeout) + 1000) {
            netSetLastError(NET_ETIMEDOUT);
            break;
        }
    }
    return sent >= length ? 0 : result;
}

extern "C" int netSendFile(int handle, int timeout, FILE *file, int count, int chunkSize,
                           int rateLimit)
{
    using namespace netdetail;
    if (count <= 0) {
        return 0;
    }
    if (file == nullptr) {
        return -1;
    }
    // Each piece holds one second's worth at the rate when that is larger: chunkSize 1024 with
    // rateLimit 64000 reads 8000 bytes at a time, clamped to count.
    int piece = std::max(chunkSize, rateLimit / 8);
    piece = std::clamp(piece, 1, count);
    std::unique_ptr<char, decltype(&free)> buffer(static_cast<char *>(malloc(piece)), &free);
    if (!buffer) {
        return -1;
    }
    const int64_t start = clockNowMs();
    int64_t sent = 0;
    while (sent < count) {
        int size = static_cast<int>(std::min<int64_t>(piece, count - sent));
        if (fread(buffer.get(), 1, static_cast<size_t>(size), file) != static_cast<size_t>(size)) {
            return -1;
        }
        int result = netSendAll(handle, timeout, buffer.get(), size, 0);
        if (result != 0) {
            return result;
        }
        sent += size;
        if (rateLimit > 0) {
            const int64_t chunkSent = clockNowMs();
            // Sleeps while the average since the start exceeds rateLimit, but at most 5 s per
            // piece. For example, 16000 bytes after 1000 ms is 128000 bits per second, so it waits
            // until about 2000 ms.
            while (sent * 8000 / std::max<int64_t>(1, clockNowMs() - start) > rateLimit &&
                   clockNowMs() - chunkSent < 5000) {
                sleepMs(10);
            }
        }
    }
    return 0;
}
