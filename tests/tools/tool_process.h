/* tool_process.h - test helpers for the loopback tools: start a tool binary on port 0 and
 * learn its port, stop it with a signal, talk to it line by line (optionally over TLS), and
 * make a throw-away certificate and directory. */
#ifndef ALERT_TESTS_TOOLS_TOOL_PROCESS_H
#define ALERT_TESTS_TOOLS_TOOL_PROCESS_H

#include <string>
#include <sys/types.h>
#include <vector>

#include <openssl/ssl.h>

// A fresh directory under the system's temporary directory, removed with its files.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    std::string file(const std::string &name) const { return path + "/" + name; }
};

struct ToolProcess {
    pid_t pid = -1;
    int port = 0;
    std::string stderrPath;
    ~ToolProcess(); // kills the tool if it still runs
};

/* Starts binary with args plus "--port 0 --port-file F" and waits up to ten seconds for the
 * port. false (with the tool's standard error in *why) when it did not come up. */
bool startTool(const std::string &binary, const std::vector<std::string> &args, const TempDir &dir,
               ToolProcess *tool, std::string *why);
/* Sends signal and waits up to ten seconds; the exit code, or -1 when it did not exit
 * normally (it is then killed). */
int stopTool(ToolProcess *tool, int signal);
/* Runs binary with args to completion (ten seconds at most) with standard input read from
 * input; its exit code and its standard output and error together. */
int runTool(const std::string &binary, const std::vector<std::string> &args, std::string *out,
            const std::string &input = "/dev/null");

/* Starts binary with args, standard output and error into outputPath, standard input from
 * /dev/null; the process id, or -1. */
pid_t startProcess(const std::string &binary, const std::vector<std::string> &args,
                   const std::string &outputPath);
/* Waits up to timeoutMs for the process; its exit code, or -1 (it is then killed). */
int finishProcess(pid_t pid, int timeoutMs);

// A blocking client connection with a receive time-out.
struct LineClient {
    int fd = -1;
    SSL_CTX *context = nullptr;
    SSL *ssl = nullptr;
    std::string pending;
    ~LineClient();
    bool connectTo(int port, int timeoutMs = 5000);
    void setTimeout(int timeoutMs);
    bool send(const std::string &bytes);
    // One line without its CR LF; false on time-out or close.
    bool readLine(std::string *line);
    // One SMTP reply: all its lines joined by "\n"; "" on time-out or close.
    std::string reply();
    // The reply's code, or 0.
    int command(const std::string &line);
    // Everything until the peer closes.
    std::string readAll();
    // true when the peer closed the connection (read gives end of file).
    bool closedByPeer();
    bool startTls();
};

/* Writes a self-signed certificate and its key for "localhost" as PEM files. */
bool makeCertificate(const std::string &certPath, const std::string &keyPath);

std::string readFile(const std::string &path);
void writeFile(const std::string &path, const std::string &bytes);
/* Names of the regular files in a directory, sorted; hidden files left out. */
std::vector<std::string> listFiles(const std::string &directory);
/* How many of the mails mailsink stored in directory name to in their envelope. */
int sinkStoredFor(const std::string &directory, const std::string &to);

#endif
