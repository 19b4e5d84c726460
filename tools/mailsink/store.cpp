/* store.cpp - accepted messages as .eml files with their envelope in leading X-Envelope
 * lines, written aside and then linked into place; and the sink's transcript. */
#include "sink.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace
{

bool writeAll(int fd, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string envelope(const SinkSession &session)
{
    std::string head = "X-Envelope-From: <" + session.from + ">\r\n";
    for (const std::string &recipient : session.recipients)
        head += "X-Envelope-To: <" + recipient + ">\r\n";
    head += "X-Envelope-Helo: " + session.helo + "\r\n";
    if (session.authenticated) head += "X-Envelope-Auth: " + session.authUser + "\r\n";
    if (session.ssl) head += "X-Envelope-Tls: yes\r\n";
    return head;
}

} // namespace

std::string sinkStoreMessage(SinkServer *server, const SinkSession &session, std::string *error)
{
    const std::string &directory = server->options.directory;
    std::string temporary =
        directory + "/.incoming-" + std::to_string(getpid()) + "-" + std::to_string(session.id);
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = "cannot create " + temporary + ": " + strerror(errno);
        return "";
    }
    bool written = writeAll(fd, envelope(session)) && writeAll(fd, session.data);
    written = close(fd) == 0 && written;
    if (!written) {
        *error = "cannot write " + temporary + ": " + strerror(errno);
        unlink(temporary.c_str());
        return "";
    }
    // link() never replaces an existing file, so a second sink on the same directory or an
    // old file of the same number only moves the number on.
    for (int attempt = 0; attempt < 100000; ++attempt) {
        char name[64];
        snprintf(name, sizeof name, "%06ld-%d.eml", ++server->fileNumber,
                 static_cast<int>(getpid()));
        std::string path = directory + "/" + name;
        if (link(temporary.c_str(), path.c_str()) == 0) {
            unlink(temporary.c_str());
            ++server->stored;
            return name;
        }
        if (errno != EEXIST) {
            *error = "cannot store " + path + ": " + strerror(errno);
            break;
        }
    }
    unlink(temporary.c_str());
    return "";
}

void sinkLog(SinkServer *server, const SinkSession &session, const char *direction,
             const std::string &line)
{
    if (!server->log) return;
    fprintf(server->log, "%d %s %s\n", session.id, direction, line.c_str());
    fflush(server->log);
}
