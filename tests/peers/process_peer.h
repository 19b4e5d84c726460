// process_peer.h - real programs as loopback test peers: a child process started by the test
// (Python's http.server, tinyproxy, ...) that listens on a given free port, stopped when the
// object goes away; and a tinyproxy with its own configuration file and Basic authentication.
#ifndef ALERT_TESTS_PEERS_PROCESS_PEER_H
#define ALERT_TESTS_PEERS_PROCESS_PEER_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace peers
{

// Runs argv (argv[0] looked up in PATH) with its output in logPath (or /dev/null) and waits up
// to readyTimeoutMs for 127.0.0.1:port to accept connections. The destructor sends SIGTERM,
// then SIGKILL after two seconds, and reaps the child.
class ProcessPeer
{
  public:
    ProcessPeer(const std::vector<std::string> &argv, int port, const std::string &logPath = "",
                int readyTimeoutMs = 10000);
    ~ProcessPeer();
    ProcessPeer(const ProcessPeer &) = delete;
    ProcessPeer &operator=(const ProcessPeer &) = delete;

    // True when the child runs and its port accepts connections.
    bool ok() const { return ready_; }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    void stop();

  private:
    pid_t pid_ = -1;
    int port_ = 0;
    bool ready_ = false;
};

// A tinyproxy on a free loopback port, allowing only 127.0.0.1, requiring Basic proxy
// authentication with user and password (none when user is empty). Its configuration and log
// live in a fresh temporary directory, removed afterwards.
class TinyProxy
{
  public:
    TinyProxy(const std::string &user, const std::string &password);
    ~TinyProxy();
    bool ok() const { return process_ != nullptr && process_->ok(); }
    int port() const { return port_; }
    // The proxy's log (for a failure message).
    std::string log() const;

  private:
    std::string directory_;
    int port_ = 0;
    ProcessPeer *process_ = nullptr;
};

// True when name is an executable found in PATH.
bool commandAvailable(const std::string &name);
// A new empty directory under the temporary directory ("" on failure).
std::string makeTempDirectory(const std::string &prefix);
// Removes a directory tree (best effort).
void removeTree(const std::string &path);
// True when 127.0.0.1:port accepts a connection.
bool portAccepts(int port);

} // namespace peers

#endif
