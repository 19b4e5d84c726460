// tcp_peer.h - loopback TCP test servers: listen on 127.0.0.1 port 0, accept every connection
// on its own thread, record what the client sent and answer from a script or a handler.
// Also small helpers the network tests share (a port nobody listens on, descriptor counts).
#ifndef ALERT_TESTS_PEERS_TCP_PEER_H
#define ALERT_TESTS_PEERS_TCP_PEER_H

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace peers
{

class TcpPeer;

// One accepted connection as a handler sees it. Every byte read from the client is recorded
// (TcpPeer::received). Every wait ends early when the peer is stopped.
class PeerConnection
{
  public:
    PeerConnection(int fd, int index, TcpPeer &owner);
    ~PeerConnection();
    PeerConnection(const PeerConnection &) = delete;
    PeerConnection &operator=(const PeerConnection &) = delete;

    int index() const { return index_; } // 0 for the first accepted connection
    int fd() const { return fd_; }

    // Writes all bytes; false when the client has gone or the peer stops.
    bool send(std::string_view bytes);
    // Reads until marker has arrived after the read position (where the last readUntil,
    // readLine or readHttpRequest stopped), the client closes, or timeoutMs passes. True when
    // the marker was seen; the read position then moves past it.
    bool readUntil(std::string_view marker, int timeoutMs = 5000);
    // Reads the next line (up to "\n") from the read position; *line gets it without "\r\n"
    // or "\n". False when no whole line arrived in time.
    bool readLine(std::string *line, int timeoutMs = 5000);
    // Reads one HTTP request from the read position: the head up to the blank line and, when
    // the head has a Content-Length, that many body bytes. True when complete.
    bool readHttpRequest(int timeoutMs = 5000);
    // Reads the next count bytes from the read position; true when they arrived.
    bool readBytes(size_t count, int timeoutMs = 5000);
    // Reads whatever arrives until the client closes (true) or timeoutMs passes (false).
    bool readUntilClosed(int timeoutMs = 5000);
    // Reads whatever arrives for ms milliseconds.
    void readFor(int ms);
    // Sleeps ms milliseconds (interrupted when the peer stops).
    void sleep(int ms);
    // Holds the connection open, reading (and recording) whatever comes but never answering,
    // until the client closes or the peer stops.
    void stall();
    // Orderly close (FIN) after the client's pending bytes were read, so no reset is caused.
    void close();
    // Abortive close: the client sees a connection reset.
    void reset();
    // Ends the sending direction only.
    void shutdownWrite();

    // Everything read from the client so far.
    std::string received() const;
    bool closed() const { return fd_ < 0; }

  private:
    // Waits for readability; reads once and records. 1 data, 0 closed by client, -1 time-out
    // or stop, -2 error.
    int readOnce(int timeoutMs);
    int fd_;
    int index_;
    TcpPeer &owner_;
    std::string buffer_;
    size_t cursor_ = 0; // the read position in buffer_
};

// A scripted answer: steps run in order on a connection. A connection whose script ends
// without close/reset/stall is closed in order (FIN).
class Script
{
  public:
    Script &readUntil(std::string marker, int timeoutMs = 5000);
    Script &readHttpRequest(int timeoutMs = 5000);
    Script &readBytes(size_t count, int timeoutMs = 5000);
    Script &readUntilClosed(int timeoutMs = 5000);
    Script &readFor(int ms);
    Script &send(std::string bytes);
    Script &sleep(int ms);
    Script &close();
    Script &reset();
    Script &stall();
    Script &shutdownWrite();
    // Runs the steps on one connection.
    void run(PeerConnection &connection) const;

  private:
    struct Step {
        enum Kind {
            ReadUntil,
            ReadHttp,
            ReadBytes,
            ReadClosed,
            ReadFor,
            Send,
            Sleep,
            Close,
            Reset,
            Stall,
            ShutdownWrite
        } kind;
        std::string text;
        int number;
        size_t count = 0;
    };
    std::vector<Step> steps_;
};

// A listening loopback server. Connection i runs handler (or scripts[min(i, n-1)]) on its own
// thread. The destructor stops everything: pending waits end, stalled connections close.
class TcpPeer
{
  public:
    using Handler = std::function<void(PeerConnection &)>;
    explicit TcpPeer(Handler handler);
    explicit TcpPeer(Script script);
    explicit TcpPeer(std::vector<Script> scripts);
    ~TcpPeer();
    TcpPeer(const TcpPeer &) = delete;
    TcpPeer &operator=(const TcpPeer &) = delete;

    // False when the listening socket could not be set up (port() is then 0).
    bool ok() const { return listenFd_ >= 0; }
    int port() const { return port_; }
    // Connections accepted so far.
    int accepted() const;
    // Connections whose handler has returned.
    int finished() const;
    // Waits until at least n connections were accepted / finished; false on time-out.
    bool waitAccepted(int n, int timeoutMs = 5000) const;
    bool waitFinished(int n, int timeoutMs = 5000) const;
    // Bytes the client sent on connection index (recorded so far; "" for an unknown index).
    std::string received(int index = 0) const;
    // Stops accepting, wakes every wait, closes every connection and joins the threads.
    void stop();
    bool stopping() const { return stopping_.load(); }

  private:
    friend class PeerConnection;
    void acceptLoop();
    void serve(int fd, int index);
    void record(int index, const char *data, size_t count);
    Handler handler_;
    int listenFd_ = -1;
    int port_ = 0;
    int wakeFd_[2] = {-1, -1}; // readable once stopping
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> received_;
    int accepted_ = 0;
    int finished_ = 0;
    std::thread acceptThread_;
    std::vector<std::thread> workers_;
};

// A loopback port on which nothing listens (bound, then released): connects are refused.
int unusedPort();
// Number of descriptors open in this process (entries of /proc/self/fd).
int openDescriptorCount();
// Number of open sockets in this process.
int openSocketCount();

} // namespace peers

#endif
