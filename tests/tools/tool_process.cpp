/* tool_process.cpp - starting and stopping tool binaries, the line client with optional
 * TLS, and throw-away certificates and directories for the tool tests. */
#include "tool_process.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Passed to posix_spawn so each tool inherits the test program's environment unchanged.
extern char **environ;

// mkdtemp needs a writable, NUL-terminated copy of the pattern ending in XXXXXX. When it fails,
// path stays empty, so the destructor removes nothing.
TempDir::TempDir()
{
    const char *base = getenv("TMPDIR");
    // An empty TMPDIR counts as unset, so the directory goes under /tmp.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/alerttools-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data())) path = buffer.data();
}

// Removes depth first. lstat does not follow symbolic links, so a link to a directory is unlinked
// rather than descended into; an entry that lstat cannot read is also just unlinked.
static void removeTree(const std::string &path)
{
    DIR *dir = opendir(path.c_str());
    if (!dir) return;
    while (dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        std::string child = path + "/" + name;
        struct stat status;
        if (lstat(child.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
            removeTree(child);
        else
            unlink(child.c_str());
    }
    closedir(dir);
    // The directory itself can only be removed once its entries are gone and its handle is closed.
    rmdir(path.c_str());
}

TempDir::~TempDir()
{
    if (!path.empty()) removeTree(path);
}

ToolProcess::~ToolProcess()
{
    // stopTool resets pid to -1, so a tool already stopped is not signalled a second time here.
    if (pid > 0) stopTool(this, SIGKILL);
}

// argv points into binary and args, which outlive the spawn call. The file actions run in order:
// descriptor 1 opens outputPath, 2 duplicates 1 so standard error shares the same file, and 0
// opens inputPath. posix_spawn does not search PATH, so binary must be a path.
static pid_t spawnWithOutput(const std::string &binary, const std::vector<std::string> &args,
                             const std::string &outputPath,
                             const std::string &inputPath = "/dev/null")
{
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(binary.c_str()));
    for (const std::string &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, inputPath.c_str(), O_RDONLY, 0);
    pid_t pid = -1;
    // posix_spawn reports failure with an error number rather than -1, so any nonzero result
    // becomes -1.
    if (posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Waits for the child up to timeoutMs; its wait status, or -1 when it still runs.
static int waitFor(pid_t pid, int timeoutMs)
{
    // Polls every 10 ms, timeoutMs/10 + 1 times: 10000 gives 1001 polls, about ten seconds. A
    // timeout of 0 still checks once.
    for (int waited = 0; waited <= timeoutMs; waited += 10) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return status;
        usleep(10000);
    }
    return -1;
}

pid_t startProcess(const std::string &binary, const std::vector<std::string> &args,
                   const std::string &outputPath)
{
    return spawnWithOutput(binary, args, outputPath);
}

int finishProcess(pid_t pid, int timeoutMs)
{
    int status = waitFor(pid, timeoutMs);
    // The killed child is reaped so it does not stay a zombie. A child ended by a signal also
    // reports -1.
    if (status == -1) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool startTool(const std::string &binary, const std::vector<std::string> &args, const TempDir &dir,
               ToolProcess *tool, std::string *why)
{
    // The counter gives each start its own port and stderr file, so several tools sharing one
    // TempDir do not overwrite each other's files.
    static int counter = 0;
    std::string tag = std::to_string(++counter);
    std::string portFile = dir.file("port" + tag);
    tool->stderrPath = dir.file("stderr" + tag);
    std::vector<std::string> all = args;
    all.insert(all.end(), {"--port", "0", "--port-file", portFile});
    tool->pid = spawnWithOutput(binary, all, tool->stderrPath);
    if (tool->pid < 0) {
        *why = "cannot start " + binary;
        return false;
    }
    // Up to 1000 polls of 10 ms. Each poll reads the port file and checks whether the tool has
    // exited.
    for (int waited = 0; waited < 10000; waited += 10) {
        std::string text = readFile(portFile);
        // The tool's port is taken only once the file ends in a newline, so a half-written number
        // is never read: "4312\n" gives 4312.
        if (!text.empty() && text.back() == '\n') {
            tool->port = atoi(text.c_str());
            return true;
        }
        int status = 0;
        // A tool that exits before writing its port is reaped here. pid becomes -1 so the
        // destructor never signals a stale id, and its standard error explains the failure.
        if (waitpid(tool->pid, &status, WNOHANG) == tool->pid) {
            tool->pid = -1;
            break;
        }
        usleep(10000);
    }
    *why = "tool did not start: " + readFile(tool->stderrPath);
    return false;
}

int stopTool(ToolProcess *tool, int signal)
{
    // With no running tool there is nothing to stop, and -1 is returned without sending a signal.
    if (tool->pid <= 0) return -1;
    kill(tool->pid, signal);
    int status = waitFor(tool->pid, 10000);
    if (status == -1) {
        kill(tool->pid, SIGKILL);
        waitpid(tool->pid, &status, 0);
        status = -1;
    }
    tool->pid = -1;
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int runTool(const std::string &binary, const std::vector<std::string> &args, std::string *out,
            const std::string &input)
{
    // mkstemp creates the file under /tmp, not TMPDIR. The descriptor is closed at once, and the
    // child reopens the file with O_TRUNC as its output.
    char pattern[] = "/tmp/alerttool-run-XXXXXX";
    int fd = mkstemp(pattern);
    if (fd < 0) return -1;
    close(fd);
    pid_t pid = spawnWithOutput(binary, args, pattern, input);
    // When the spawn fails, status is -1, but the empty file is still read and then unlinked.
    int status = pid > 0 ? waitFor(pid, 10000) : -1;
    if (pid > 0 && status == -1) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    *out = readFile(pattern);
    unlink(pattern);
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

LineClient::~LineClient()
{
    // The SSL object is freed before the context it was made from, and the socket is closed last.
    if (ssl) SSL_free(ssl);
    if (context) SSL_CTX_free(context);
    if (fd >= 0) close(fd);
}

bool LineClient::connectTo(int port, int timeoutMs)
{
    // fd is stored even when connect fails, so the destructor still closes it.
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        return false;
    setTimeout(timeoutMs);
    return true;
}

void LineClient::setTimeout(int timeoutMs)
{
    // Milliseconds are split into a timeval: 2500 gives {2, 500000}. With these socket options, 0
    // means reads and writes wait indefinitely.
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool LineClient::send(const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // Loops over partial writes. MSG_NOSIGNAL stops a closed peer from raising SIGPIPE; any n
        // <= 0 ends the send as a failure.
        ssize_t n = ssl ? SSL_write(ssl, bytes.data() + done, static_cast<int>(bytes.size() - done))
                        : ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Appends what arrives; false on time-out, close or error.
static bool receiveMore(LineClient *client)
{
    char buffer[8192];
    // At most 8192 bytes per call. A receive time-out makes recv return -1, which ends the read as
    // a failure.
    ssize_t n = client->ssl ? SSL_read(client->ssl, buffer, sizeof buffer)
                            : recv(client->fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    client->pending.append(buffer, static_cast<size_t>(n));
    return true;
}

bool LineClient::readLine(std::string *line)
{
    size_t end;
    // Reads until pending holds a newline. Bytes after that newline stay buffered for the next
    // call.
    while ((end = pending.find('\n')) == std::string::npos)
        if (!receiveMore(this)) return false;
    *line = pending.substr(0, end > 0 && pending[end - 1] == '\r' ? end - 1 : end);
    pending.erase(0, end + 1);
    return true;
}

std::string LineClient::reply()
{
    std::string all, line;
    while (readLine(&line)) {
        all += all.empty() ? line : "\n" + line;
        // A line whose fourth character is '-', such as "250-SIZE", continues the reply; "250 OK"
        // ends it. Lines shorter than four characters also end it. "250-a" then "250 b" gives
        // "250-a\n250 b".
        if (line.size() < 4 || line[3] != '-') return all;
    }
    // A reply cut off by a time-out or close is discarded, including any lines already read.
    return "";
}

int LineClient::command(const std::string &line)
{
    if (!send(line + "\r\n")) return 0;
    // atoi reads the leading code, so "" gives 0. A failed send also gives 0.
    return atoi(reply().c_str());
}

std::string LineClient::readAll()
{
    // Stops at close, error or time-out, and returns everything received so far, including lines
    // left over from readLine.
    while (receiveMore(this)) {
    }
    std::string all = pending;
    pending.clear();
    return all;
}

bool LineClient::closedByPeer()
{
    char byte;
    // Bytes still buffered prove the peer sent data, so the answer is false without reading the
    // socket.
    if (!pending.empty()) return false;
    ssize_t n = ssl ? SSL_read(ssl, &byte, 1) : recv(fd, &byte, 1, 0);
    // A time-out returns -1 with EAGAIN or EWOULDBLOCK rather than ECONNRESET, so a quiet but open
    // connection gives false.
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

bool LineClient::startTls()
{
    // Negotiates TLS on the already connected socket, after any plain-text exchange. Bytes already
    // in pending stay as received. On failure, context and ssl are left for the destructor to
    // free.
    context = SSL_CTX_new(TLS_client_method());
    ssl = context ? SSL_new(context) : nullptr;
    return ssl && SSL_set_fd(ssl, fd) == 1 && SSL_connect(ssl) == 1;
}

bool makeCertificate(const std::string &certPath, const std::string &keyPath)
{
    // A P-256 key with serial 1, valid from one hour before now to one day after. Subject and
    // issuer are both CN=localhost, so the certificate is signed by its own key.
    EVP_PKEY *key = EVP_EC_gen("P-256");
    X509 *cert = X509_new();
    bool ok = key && cert;
    if (ok) {
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
        X509_set_pubkey(cert, key);
        X509_NAME *name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>("localhost"), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        ok = X509_sign(cert, key, EVP_sha256()) > 0;
    }
    // The files are opened only when signing succeeded. X509_free and EVP_PKEY_free accept null,
    // so cleanup is the same on every path.
    FILE *certFile = ok ? fopen(certPath.c_str(), "w") : nullptr;
    FILE *keyFile = ok ? fopen(keyPath.c_str(), "w") : nullptr;
    ok = certFile && keyFile && PEM_write_X509(certFile, cert) == 1 &&
         PEM_write_PrivateKey(keyFile, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (certFile) fclose(certFile);
    if (keyFile) fclose(keyFile);
    X509_free(cert);
    EVP_PKEY_free(key);
    return ok;
}

// A missing file gives an empty string, which is what startTool's polling treats as "not yet".
std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

std::vector<std::string> listFiles(const std::string &directory)
{
    std::vector<std::string> names;
    DIR *dir = opendir(directory.c_str());
    if (!dir) return names;
    // Leaves out every entry whose name begins with '.', which drops "." and ".." as well.
    while (dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.') names.push_back(entry->d_name);
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

int sinkStoredFor(const std::string &directory, const std::string &to)
{
    int n = 0;
    // Each file counts at most once, when it contains the exact line "X-Envelope-To: <to>" ending
    // in CR LF. The bool adds 0 or 1.
    for (const std::string &name : listFiles(directory))
        n += readFile(directory + "/" + name).find("X-Envelope-To: <" + to + ">\r\n") !=
             std::string::npos;
    return n;
}
