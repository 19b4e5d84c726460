// tcp_peer.cpp - the loopback test server: an accept thread, one thread per connection,
// waits that end when the peer stops (a pipe becomes readable), and the recorded client bytes.
#include "peers/tcp_peer.h"
#include "support/clock.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace peers
{

namespace
{

// Waits for events on fd or the wake pipe; true when fd is ready, false on time-out or stop.
bool waitFor(int fd, short events, int wakeFd, int timeoutMs)
{
    const int64_t deadline = clockNowMs() + timeoutMs;
    for (;;) {
        pollfd fds[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
        // A negative timeoutMs becomes a poll time of -1, waiting without limit; otherwise a
        // deadline already past is clamped to 0 so poll just checks once.
        int64_t left = timeoutMs < 0 ? -1 : deadline - clockNowMs();
        if (timeoutMs >= 0 && left < 0) {
            left = 0;
        }
        int ready = poll(fds, 2, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0 || (fds[1].revents & POLLIN)) {
            return false;
        }
        // Any event on fd counts as ready, including hang-up or error, so the caller's recv
        // reports the close or the failure.
        return fds[0].revents != 0;
    }
}

// Content-Length of an HTTP head (any letter case), or 0.
size_t contentLength(const std::string &head)
{
    std::string lower(head);
    for (char &c : lower) {
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    // 16 below is the length of "\ncontent-length:"; strtoul then skips the spaces after the
    // colon. A missing header gives 0, meaning no body is read.
    size_t at = lower.find("\ncontent-length:");
    if (at == std::string::npos) {
        return 0;
    }
    return static_cast<size_t>(strtoul(lower.c_str() + at + 16, nullptr, 10));
}

} // namespace

// Stores the accepted non-blocking socket, its accept index and the owning peer, whose wake pipe
// and record() every read below uses.
PeerConnection::PeerConnection(int fd, int index, TcpPeer &owner)
    : fd_(fd), index_(index), owner_(owner)
{
}

// An orderly close on destruction, so a handler that returns without closing still ends with a FIN
// after its pending bytes were taken.
PeerConnection::~PeerConnection()
{
    close();
}

int PeerConnection::readOnce(int timeoutMs)
{
    // Returns -2 once close() or reset() set fd_ to -1, so readers treat it like an error or a
    // closed client.
    if (fd_ < 0) {
        return -2;
    }
    if (!waitFor(fd_, POLLIN, owner_.wakeFd_[0], timeoutMs)) {
        return -1;
    }
    char piece[8192];
    ssize_t n = recv(fd_, piece, sizeof piece, 0);
    if (n < 0) {
        // The socket was accepted with SOCK_NONBLOCK, so EAGAIN after a wake-up is retried by the
        // caller as if data had come, not treated as a failure.
        return (errno == EAGAIN || errno == EINTR) ? 1 : -2;
    }
    if (n == 0) {
        return 0;
    }
    buffer_.append(piece, static_cast<size_t>(n));
    // Bytes are recorded in the peer at the moment they are read, so TcpPeer::received sees them
    // even if the handler never consumes them.
    owner_.record(index_, piece, static_cast<size_t>(n));
    return 1;
}

bool PeerConnection::send(std::string_view bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // Each chunk gets its own 30-second wait for writability, so a client that stops reading
        // blocks send for that long per chunk unless the peer stops.
        if (fd_ < 0 || !waitFor(fd_, POLLOUT, owner_.wakeFd_[0], 30000)) {
            return false;
        }
        // MSG_NOSIGNAL turns a write to a closed client into an error return instead of a SIGPIPE
        // that would kill the test process.
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return false;
        }
        if (n > 0) {
            done += static_cast<size_t>(n);
        }
    }
    return true;
}

bool PeerConnection::readUntil(std::string_view marker, int timeoutMs)
{
    const int64_t deadline = clockNowMs() + timeoutMs;
    size_t at;
    // The search starts at cursor_, so a marker that lay before the read position does not count
    // again.
    while ((at = buffer_.find(marker, cursor_)) == std::string::npos) {
        int64_t left = deadline - clockNowMs();
        // A close (0), time-out or stop (-1) or error (-2) from readOnce all end the wait; the
        // buffer is searched once more before giving up.
        if (left <= 0 || readOnce(static_cast<int>(left)) <= 0) {
            at = buffer_.find(marker, cursor_);
            break;
        }
    }
    if (at == std::string::npos) {
        return false;
    }
    cursor_ = at + marker.size();
    return true;
}

bool PeerConnection::readLine(std::string *line, int timeoutMs)
{
    const size_t start = cursor_;
    if (!readUntil("\n", timeoutMs)) {
        return false;
    }
    // cursor_ now points just past the '\n'. For "EHLO x\r\n" from start 0, cursor_ is 8, end is
    // 7, buffer_[6] is '\r', so end becomes 6 and the line is "EHLO x".
    size_t end = cursor_ - 1;
    if (end > start && buffer_[end - 1] == '\r') {
        --end;
    }
    if (line != nullptr) {
        *line = buffer_.substr(start, end - start);
    }
    return true;
}

bool PeerConnection::readHttpRequest(int timeoutMs)
{
    const int64_t deadline = clockNowMs() + timeoutMs;
    const size_t start = cursor_;
    size_t end;
    // start and the found end are absolute indexes into buffer_, so bytes already consumed before
    // the request are never searched.
    while ((end = buffer_.find("\r\n\r\n", start)) == std::string::npos) {
        int64_t left = deadline - clockNowMs();
        if (left <= 0 || readOnce(static_cast<int>(left)) <= 0) {
            return false;
        }
    }
    // The head passed on keeps the last header's "\r\n" so that contentLength, which looks for
    // "\ncontent-length:", also finds it on the final header line. For a head ending at end 40
    // with "Content-Length: 5", total is 49.
    size_t total = end + 4 + contentLength(buffer_.substr(start, end - start + 2));
    while (buffer_.size() < total) {
        int64_t left = deadline - clockNowMs();
        if (left <= 0 || readOnce(static_cast<int>(left)) <= 0) {
            return false;
        }
    }
    // Bytes past total stay in buffer_ for the next read, such as a pipelined second request.
    cursor_ = total;
    return true;
}

bool PeerConnection::readBytes(size_t count, int timeoutMs)
{
    const int64_t deadline = clockNowMs() + timeoutMs;
    // count is measured from the read position, not from the start of the buffer.
    const size_t total = cursor_ + count;
    while (buffer_.size() < total) {
        int64_t left = deadline - clockNowMs();
        if (left <= 0 || readOnce(static_cast<int>(left)) <= 0) {
            return false;
        }
    }
    cursor_ = total;
    return true;
}

bool PeerConnection::readUntilClosed(int timeoutMs)
{
    const int64_t deadline = clockNowMs() + timeoutMs;
    for (;;) {
        int64_t left = deadline - clockNowMs();
        if (left <= 0) {
            return false;
        }
        int got = readOnce(static_cast<int>(left));
        // An error or an already closed descriptor counts as closed; only a time-out or stop (-1)
        // is a failure.
        if (got == 0 || got == -2) {
            return true;
        }
        if (got < 0) {
            return false;
        }
    }
}

void PeerConnection::readFor(int ms)
{
    const int64_t deadline = clockNowMs() + ms;
    for (;;) {
        int64_t left = deadline - clockNowMs();
        // Ends early, without error, when the client closes or the peer stops.
        if (left <= 0 || readOnce(static_cast<int>(left)) <= 0) {
            return;
        }
    }
}

void PeerConnection::sleep(int ms)
{
    // Polls only the wake pipe, so it sleeps the full ms unless stop() has written its byte.
    pollfd wake{owner_.wakeFd_[0], POLLIN, 0};
    poll(&wake, 1, ms);
}

void PeerConnection::stall()
{
    // A wait of -1 never times out; the loop ends only on client close, error or stop.
    while (readOnce(-1) > 0) {
    }
}

void PeerConnection::close()
{
    if (fd_ < 0) {
        return;
    }
    // Unread client bytes would turn the close into a reset; take them first.
    char piece[8192];
    ssize_t n;
    // MSG_DONTWAIT drains only what has already arrived; the loop ends at the first empty read.
    while ((n = recv(fd_, piece, sizeof piece, MSG_DONTWAIT)) > 0) {
        buffer_.append(piece, static_cast<size_t>(n));
        owner_.record(index_, piece, static_cast<size_t>(n));
    }
    ::shutdown(fd_, SHUT_WR);
    ::close(fd_);
    fd_ = -1;
}

void PeerConnection::reset()
{
    if (fd_ < 0) {
        return;
    }
    // SO_LINGER on with a zero time makes the close below send a reset instead of a FIN.
    linger abortive{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    ::close(fd_);
    fd_ = -1;
}

void PeerConnection::shutdownWrite()
{
    if (fd_ >= 0) {
        ::shutdown(fd_, SHUT_WR);
    }
}

std::string PeerConnection::received() const
{
    return buffer_;
}

Script &Script::readUntil(std::string marker, int timeoutMs)
{
    // For every read step, number holds the time-out; for Sleep and ReadFor it holds the duration.
    steps_.push_back({Step::ReadUntil, std::move(marker), timeoutMs});
    return *this;
}

Script &Script::readHttpRequest(int timeoutMs)
{
    steps_.push_back({Step::ReadHttp, {}, timeoutMs});
    return *this;
}

Script &Script::readBytes(size_t count, int timeoutMs)
{
    steps_.push_back({Step::ReadBytes, {}, timeoutMs, count});
    return *this;
}

Script &Script::readUntilClosed(int timeoutMs)
{
    steps_.push_back({Step::ReadClosed, {}, timeoutMs});
    return *this;
}

Script &Script::readFor(int ms)
{
    steps_.push_back({Step::ReadFor, {}, ms});
    return *this;
}

Script &Script::send(std::string bytes)
{
    steps_.push_back({Step::Send, std::move(bytes), 0});
    return *this;
}

Script &Script::sleep(int ms)
{
    steps_.push_back({Step::Sleep, {}, ms});
    return *this;
}

Script &Script::close()
{
    steps_.push_back({Step::Close, {}, 0});
    return *this;
}

Script &Script::reset()
{
    steps_.push_back({Step::Reset, {}, 0});
    return *this;
}

Script &Script::stall()
{
    steps_.push_back({Step::Stall, {}, 0});
    return *this;
}

Script &Script::shutdownWrite()
{
    steps_.push_back({Step::ShutdownWrite, {}, 0});
    return *this;
}

// Read results are ignored, so a read that times out does not stop the script; later steps still
// run.
void Script::run(PeerConnection &connection) const
{
    for (const Step &step : steps_) {
        switch (step.kind) {
        case Step::ReadUntil:
            connection.readUntil(step.text, step.number);
            break;
        case Step::ReadHttp:
            connection.readHttpRequest(step.number);
            break;
        case Step::ReadBytes:
            connection.readBytes(step.count, step.number);
            break;
        case Step::ReadClosed:
            connection.readUntilClosed(step.number);
            break;
        case Step::ReadFor:
            connection.readFor(step.number);
            break;
        case Step::Send:
            connection.send(step.text);
            break;
        case Step::Sleep:
            connection.sleep(step.number);
            break;
        case Step::Close:
            connection.close();
            // Close, Reset and Stall end the script: any steps queued after them never run.
            return;
        case Step::Reset:
            connection.reset();
            return;
        case Step::Stall:
            connection.stall();
            return;
        case Step::ShutdownWrite:
            connection.shutdownWrite();
            break;
        }
    }
}

TcpPeer::TcpPeer(Handler handler) : handler_(std::move(handler))
{
    // On any setup failure the constructor returns with listenFd_ at -1 and no accept thread, so
    // ok() is false and port() stays 0.
    if (pipe2(wakeFd_, O_CLOEXEC) != 0) {
        return;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return;
    }
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // Binding port 0 lets the kernel choose a free port; getsockname then reads which one was
    // chosen.
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(fd, 128) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
        ::close(fd);
        return;
    }
    listenFd_ = fd;
    port_ = ntohs(address.sin_port);
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

TcpPeer::TcpPeer(Script script)
    : TcpPeer(Handler([script](PeerConnection &connection) { script.run(connection); }))
{
}

TcpPeer::TcpPeer(std::vector<Script> scripts)
    : TcpPeer(Handler([scripts](PeerConnection &connection) {
          if (scripts.empty()) {
              return;
          }
          // Connections past the last script reuse the last one: with two scripts, connection 5
          // runs scripts[min(5, 1)], the second.
          size_t which = std::min(static_cast<size_t>(connection.index()), scripts.size() - 1);
          scripts[which].run(connection);
      }))
{
}

TcpPeer::~TcpPeer()
{
    stop();
    // The pipe is closed only after stop() joined every thread, since each wait polls its read
    // end.
    for (int &fd : wakeFd_) {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
}

void TcpPeer::stop()
{
    // exchange makes stop() run once even when called again by the destructor.
    if (stopping_.exchange(true)) {
        return;
    }
    if (wakeFd_[1] >= 0) {
        // Nothing ever reads this byte, so the pipe stays readable and every later wait in any
        // thread returns false at once.
        char byte = 1;
        (void)!write(wakeFd_[1], &byte, 1);
    }
    if (acceptThread_.joinable()) {
        // The accept thread is joined before the listening socket is closed and before workers_ is
        // walked, since that thread is the only one that adds workers.
        acceptThread_.join();
    }
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        listenFd_ = -1;
    }
    for (std::thread &worker : workers_) {
        worker.join();
    }
    workers_.clear();
}

void TcpPeer::acceptLoop()
{
    for (;;) {
        if (!waitFor(listenFd_, POLLIN, wakeFd_[0], -1)) {
            return;
        }
        // A failed accept is skipped and the loop waits again.
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            continue;
        }
        int index;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            index = accepted_++;
            // The record slot is created under the lock before the worker starts, so record(index)
            // always finds its entry.
            received_.emplace_back();
        }
        changed_.notify_all();
        workers_.emplace_back([this, fd, index] { serve(fd, index); });
    }
}

void TcpPeer::serve(int fd, int index)
{
    {
        // The connection lives in this inner scope so its destructor closes the socket before
        // finished_ counts it; a waitFinished caller then sees the client side closed.
        PeerConnection connection(fd, index, *this);
        if (handler_) {
            handler_(connection);
        }
    }
    {
        std::lock_guard<std::mutex> guard(mutex_);
        ++finished_;
    }
    changed_.notify_all();
}

void TcpPeer::record(int index, const char *data, size_t count)
{
    std::lock_guard<std::mutex> guard(mutex_);
    // index is valid here because acceptLoop added its slot before starting the worker.
    received_[static_cast<size_t>(index)].append(data, count);
}

int TcpPeer::accepted() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return accepted_;
}

int TcpPeer::finished() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return finished_;
}

bool TcpPeer::waitAccepted(int n, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is rechecked on each notify from acceptLoop or serve, so spurious wake-ups do
    // not end the wait early.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return accepted_ >= n; });
}

bool TcpPeer::waitFinished(int n, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return finished_ >= n; });
}

std::string TcpPeer::received(int index) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    // Indexes never accepted give an empty string instead of failing.
    if (index < 0 || static_cast<size_t>(index) >= received_.size()) {
        return {};
    }
    return received_[static_cast<size_t>(index)];
}

int unusedPort()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int port = 0;
    // The socket is bound but never listens, and is closed before returning, so connecting to the
    // port is refused; 0 is returned when any step fails.
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) == 0) {
        port = ntohs(address.sin_port);
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return port;
}

namespace
{

template <typename Keep> int countDescriptors(Keep keep)
{
    // -1 when /proc is unavailable, so callers can tell "unknown" from a count.
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return -1;
    }
    int own = dirfd(dir);
    int count = 0;
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        int fd = atoi(entry->d_name);
        // The descriptor opendir itself uses is left out, as are the "." and ".." entries, so the
        // count matches the process's own open files.
        if (fd != own && keep(fd)) {
            ++count;
        }
    }
    closedir(dir);
    return count;
}

} // namespace

int openDescriptorCount()
{
    return countDescriptors([](int) { return true; });
}

int openSocketCount()
{
    return countDescriptors([](int fd) {
        struct stat info;
        // Only descriptors whose fstat succeeds and reports a socket type are counted.
        return fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode);
    });
}

} // namespace peers
