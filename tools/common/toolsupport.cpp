/* toolsupport.cpp - listening socket, port file, shutdown self-pipe, clock, number parsing and
 * the common part of the command line for the loopback tools. */
#include "toolsupport.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace
{
// Shared between the signal handler and toolShutdownPipe. Index 0 is the read end handed to the
// poll loop and index 1 is the write end the handler writes to. Both stay -1 until the pipe
// exists.
int g_signalPipe[2] = {-1, -1};

// Runs in signal context, so it only calls write, which is async-signal-safe. It restores errno so
// the interrupted code sees its own value.
void onStopSignal(int)
{
    int saved = errno;
    char byte = 1;
    // The pipe is non-blocking, so when it is full this write fails at once instead of blocking
    // inside the handler.
    if (write(g_signalPipe[1], &byte, 1) < 0) {
        // The pipe is full: a stop is already pending.
    }
    errno = saved;
}
} // namespace

bool toolSetNonBlocking(int fd)
{
    // Reads the current flags first so that adding O_NONBLOCK keeps every other file status flag.
    int flags = fcntl(fd, F_GETFL, 0);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

int toolListen(const std::string &host, int port, int *boundPort, std::string *error)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    // inet_pton takes only a dotted IPv4 address, so a host name is rejected here rather than
    // resolved.
    if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
        *error = "not an IPv4 address: " + host;
        return -1;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::string("socket: ") + strerror(errno);
        return -1;
    }
    int on = 1;
    // SO_REUSEADDR lets a restarted tool bind the same port while connections of a previous run
    // still linger.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // The listener is made non-blocking so an accept loop can drain pending connections until
    // accept fails with EAGAIN. errno in the message comes from whichever of the three calls
    // failed.
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(fd, 256) != 0 || !toolSetNonBlocking(fd)) {
        *error = "cannot listen on " + host + ":" + std::to_string(port) + ": " + strerror(errno);
        // The message is built before close so that close cannot change errno first.
        close(fd);
        return -1;
    }
    socklen_t length = sizeof address;
    // With port 0 the kernel chose the port, so the real number is read back here. For example,
    // --port 0 may put 40123 in *boundPort.
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    *boundPort = ntohs(address.sin_port);
    return fd;
}

bool toolWritePortFile(const std::string &path, int port)
{
    // The temporary file sits next to path, on the same file system, so rename can replace path in
    // one step. The process id keeps two writers apart.
    std::string temporary = path + ".tmp" + std::to_string(getpid());
    FILE *file = fopen(temporary.c_str(), "w");
    if (!file) return false;
    bool written = fprintf(file, "%d\n", port) > 0;
    // fclose flushes the buffered number, so a write error may only show here. Both results must
    // be good.
    written = fclose(file) == 0 && written;
    if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
        // On failure the temporary is removed and any existing port file stays untouched.
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

int toolShutdownPipe()
{
    // The pipe is created only once. Later calls just install the handlers again and return the
    // same read end.
    if (g_signalPipe[0] < 0 && pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
    struct sigaction action {
    };
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    // With SIGPIPE ignored, writing to a socket whose peer has gone returns EPIPE instead of
    // ending the process.
    signal(SIGPIPE, SIG_IGN);
    return g_signalPipe[0];
}

bool toolSplitCount(const char *option, std::string *text, long *count)
{
    *text = option;
    // The last colon splits, so "rcpt=450:2" gives text "rcpt=450" and count 2, while "ehlo"
    // returns true with the count untouched.
    size_t colon = text->rfind(':');
    if (colon == std::string::npos) return true;
    // An empty or out-of-range count, such as "x:" or "x:0", fails here before the text is cut, so
    // *text still holds the whole option.
    if (!toolParseInt(text->c_str() + colon + 1, 1, 1000000000L, count)) return false;
    text->erase(colon);
    return true;
}

bool toolParseInt(const char *text, long min, long max, long *out)
{
    // Empty text must be refused here, because strtol would read "" as 0 with end at the
    // terminator and pass the checks below.
    if (!text || !*text) return false;
    char *end = nullptr;
    // errno is cleared because strtol sets it only on overflow; a stale value would reject good
    // input.
    errno = 0;
    long value = strtol(text, &end, 10);
    // *end must be the terminator, so "12x" fails. strtol accepts leading blanks and a sign, and
    // the range check then refuses values such as port 70000.
    if (errno != 0 || *end != '\0' || value < min || value > max) return false;
    *out = value;
    return true;
}

bool toolParseSeconds(const char *text, int64_t *outMs)
{
    // A leading sign is refused outright, so "-0" cannot pass as zero.
    if (!text || !*text || *text == '-' || *text == '+') return false;
    char *end = nullptr;
    errno = 0;
    double seconds = strtod(text, &end);
    // !(seconds >= 0) also rejects NaN, and the upper bound rejects infinity.
    if (errno != 0 || *end != '\0' || !(seconds >= 0) || seconds > 86400) return false;
    *outMs = static_cast<int64_t>(seconds * 1000 + 0.5);
    return true;
}

namespace
{
// Codes of the common options, below the tools' own (256 and up).
enum { OPT_HOST = 200, OPT_PORT, OPT_PORT_FILE, OPT_HELP, OPT_VERSION };

constexpr option kCommonOptions[] = {
    {"host", required_argument, nullptr, OPT_HOST},
    {"port", required_argument, nullptr, OPT_PORT},
    {"port-file", required_argument, nullptr, OPT_PORT_FILE},
    {"help", no_argument, nullptr, OPT_HELP},
    {"version", no_argument, nullptr, OPT_VERSION},
};

// -1 when code is a common option read, -2 when it is none, else the exit code.
int commonOption(const ToolProgram &program, int code)
{
    long number = 0;
    switch (code) {
    case OPT_HOST:
        *program.host = optarg;
        return -1;
    case OPT_PORT:
        // Port 0 is accepted and makes toolListen pick any free port.
        if (!toolParseInt(optarg, 0, 65535, &number))
            return toolUsageError(program.name, std::string("bad port: ") + optarg);
        *program.port = static_cast<int>(number);
        return -1;
    case OPT_PORT_FILE:
        *program.portFile = optarg;
        return -1;
    // --help and --version end parsing with exit code 0 through toolParseOptions.
    case OPT_HELP:
        fputs(program.usage, stdout);
        return 0;
    case OPT_VERSION:
        printf("%s 1.0\n", program.name);
        return 0;
    default:
        return -2;
    }
}
} // namespace

int toolUsageError(const char *name, const std::string &message)
{
    // Returns 2, the usage-error exit code, so handlers can return this result directly.
    fprintf(stderr, "%s: %s\nTry '%s --help'.\n", name, message.c_str(), name);
    return 2;
}

int toolParseOptions(int argc, char **argv, const ToolProgram &program, const option *options,
                     const std::function<int(int code, const char *argument)> &handle)
{
    // Common options come first, then the tool's table up to its zero entry, then a new zero entry
    // that getopt_long needs to find the end.
    std::vector<option> all(std::begin(kCommonOptions), std::end(kCommonOptions));
    for (const option *o = options; o->name != nullptr; ++o)
        all.push_back(*o);
    all.push_back({nullptr, 0, nullptr, 0});
    // Resetting optind makes parsing start at argv[1]. opterr = 0 silences getopt_long's own
    // messages so errors appear in the tool's format.
    optind = 1;
    opterr = 0;
    // An empty short-option string means only long options are recognised.
    for (int c; (c = getopt_long(argc, argv, "", all.data(), nullptr)) != -1;) {
        // argv[optind - 1] is normally the argument getopt_long just stopped at; the bounds test
        // keeps the index inside argv.
        if (c == '?' || c == ':')
            return toolUsageError(program.name,
                                  std::string("unknown or incomplete option: ") +
                                      (optind > 0 && optind <= argc ? argv[optind - 1] : "?"));
        int code = commonOption(program, c);
        // The handler returns -1 to go on; any other value ends parsing and becomes the result.
        if (code == -2) code = handle(c, optarg);
        if (code != -1) return code;
    }
    // Words that are not options are refused.
    if (optind < argc)
        return toolUsageError(program.name, std::string("unexpected argument: ") + argv[optind]);
    return -1;
}
