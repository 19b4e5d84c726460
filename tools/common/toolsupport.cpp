/* toolsupport.cpp - listening socket, port file, shutdown self-pipe, clock and number
 * parsing for the loopback tools. */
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

namespace
{
int g_signalPipe[2] = {-1, -1};

void onStopSignal(int)
{
    int saved = errno;
    char byte = 1;
    if (write(g_signalPipe[1], &byte, 1) < 0) {
        // The pipe is full: a stop is already pending.
    }
    errno = saved;
}
} // namespace

bool toolSetNonBlocking(int fd)
{
    int flags = fcntl(fd, F_GETFL, 0);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

int toolListen(const std::string &host, int port, int *boundPort, std::string *error)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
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
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(fd, 256) != 0 || !toolSetNonBlocking(fd)) {
        *error = "cannot listen on " + host + ":" + std::to_string(port) + ": " + strerror(errno);
        close(fd);
        return -1;
    }
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    *boundPort = ntohs(address.sin_port);
    return fd;
}

bool toolWritePortFile(const std::string &path, int port)
{
    std::string temporary = path + ".tmp" + std::to_string(getpid());
    FILE *file = fopen(temporary.c_str(), "w");
    if (!file) return false;
    bool written = fprintf(file, "%d\n", port) > 0;
    written = fclose(file) == 0 && written;
    if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

int toolShutdownPipe()
{
    if (g_signalPipe[0] < 0 && pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
    struct sigaction action {
    };
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return g_signalPipe[0];
}

bool toolSplitCount(const char *option, std::string *text, long *count)
{
    *text = option;
    size_t colon = text->rfind(':');
    if (colon == std::string::npos) return true;
    if (!toolParseInt(text->c_str() + colon + 1, 1, 1000000000L, count)) return false;
    text->erase(colon);
    return true;
}

bool toolParseInt(const char *text, long min, long max, long *out)
{
    if (!text || !*text) return false;
    char *end = nullptr;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < min || value > max) return false;
    *out = value;
    return true;
}

bool toolParseSeconds(const char *text, int64_t *outMs)
{
    if (!text || !*text || *text == '-' || *text == '+') return false;
    char *end = nullptr;
    errno = 0;
    double seconds = strtod(text, &end);
    if (errno != 0 || *end != '\0' || !(seconds >= 0) || seconds > 86400) return false;
    *outMs = static_cast<int64_t>(seconds * 1000 + 0.5);
    return true;
}
