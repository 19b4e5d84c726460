// process_peer.cpp - starting, awaiting and stopping real programs as test peers, and the
// tinyproxy configuration the proxy tests use.
#include "peers/process_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "peers/tcp_peer.h"

// The current environment, passed to posix_spawnp so the child inherits it.
extern char **environ;

namespace peers
{

bool portAccepts(int port)
{
    // SOCK_CLOEXEC keeps this probe socket out of children spawned at the same time.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool accepted = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    close(fd);
    return accepted;
}

ProcessPeer::ProcessPeer(const std::vector<std::string> &argv, int port, const std::string &logPath,
                         int readyTimeoutMs)
    : port_(port)
{
    // Without a command or a valid port nothing is started; pid_ stays -1 and ok() stays false.
    if (argv.empty() || port <= 0) {
        return;
    }
    std::vector<char *> args;
    for (const std::string &arg : argv) {
        // posix_spawnp takes non-const char pointers. The strings in argv outlive the call.
        args.push_back(const_cast<char *>(arg.c_str()));
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const char *output = logPath.empty() ? "/dev/null" : logPath.c_str();
    // In the child, stdin reads /dev/null, stdout appends to the log (created with mode 0600), and
    // stderr is a copy of stdout.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output, O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int spawned = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        pid_ = -1;
        return;
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(readyTimeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // A child that exits before its port accepts is reaped here; pid_ -1 leaves nothing for
        // stop to kill.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        if (portAccepts(port)) {
            ready_ = true;
            return;
        }
        // The port is polled every 50 ms. If the deadline passes, the child stays running with
        // ready_ false, and stop still ends it.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

ProcessPeer::~ProcessPeer()
{
    stop();
}

void ProcessPeer::stop()
{
    if (pid_ <= 0) {
        return;
    }
    kill(pid_, SIGTERM);
    // SIGTERM, then up to 40 checks 50 ms apart, so about 2 s, before SIGKILL and a blocking wait.
    for (int i = 0; i < 40; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    // pid_ -1 makes a later stop, including the one in the destructor, do nothing.
    pid_ = -1;
}

TinyProxy::TinyProxy(const std::string &user, const std::string &password)
{
    // Without tinyproxy in PATH, process_ stays null and ok() reports false.
    if (!commandAvailable("tinyproxy")) {
        return;
    }
    directory_ = makeTempDirectory("tinyproxy");
    if (directory_.empty()) {
        return;
    }
    port_ = unusedPort();
    const std::string config = directory_ + "/tinyproxy.conf";
    std::ofstream file(config);
    file << "Port " << port_ << "\n"
         << "Listen 127.0.0.1\n"
         << "Timeout 30\n"
         << "MaxClients 50\n"
         << "LogLevel Info\n"
         << "LogFile \"" << directory_ << "/tinyproxy.log\"\n"
         << "PidFile \"" << directory_ << "/tinyproxy.pid\"\n"
         << "Allow 127.0.0.1\n"
         << "DisableViaHeader Yes\n";
    // When run as root, the proxy is told to drop to an unprivileged user and group.
    if (getuid() == 0) {
        file << "User nobody\nGroup nogroup\n";
    }
    if (!user.empty()) {
        file << "BasicAuth " << user << " " << password << "\n";
    }
    file.close();
    // The log is written by the proxy's own user after it drops privileges.
    chmod(directory_.c_str(), 0777);
    // The proxy counts as ready only once its chosen port accepts connections.
    process_ =
        new ProcessPeer({"tinyproxy", "-d", "-c", config}, port_, directory_ + "/stdout.log");
}

TinyProxy::~TinyProxy()
{
    // The proxy is stopped before its directory is removed, so it no longer writes into files
    // being deleted.
    delete process_;
    if (!directory_.empty()) {
        removeTree(directory_);
    }
}

std::string TinyProxy::log() const
{
    std::ostringstream text;
    // The proxy's own log followed by its captured stdout and stderr.
    for (const char *name : {"/tinyproxy.log", "/stdout.log"}) {
        std::ifstream file(directory_ + name);
        text << file.rdbuf();
    }
    return text.str();
}

bool commandAvailable(const std::string &name)
{
    const char *path = getenv("PATH");
    // When PATH is unset, the search falls back to /usr/bin and /bin.
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (access((dir + "/" + name).c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

std::string makeTempDirectory(const std::string &prefix)
{
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/" + prefix + "XXXXXX";
    std::vector<char> text(pattern.begin(), pattern.end());
    text.push_back('\0');
    // mkdtemp replaces the XXXXXX in the writable copy, creating a directory that did not exist
    // before.
    return mkdtemp(text.data()) != nullptr ? std::string(text.data()) : std::string();
}

void removeTree(const std::string &path)
{
    // FTW_DEPTH removes each directory's entries before the directory itself; FTW_PHYS keeps
    // symbolic links from being followed. A non-zero result from remove ends the walk.
    nftw(
        path.c_str(),
        [](const char *name, const struct stat *, int, FTW *) { return remove(name); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

} // namespace peers
