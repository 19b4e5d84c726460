// libFuzzer target: the SMTP engine against a loopback peer whose replies are the fuzzed
// bytes. Input: a flag byte (credentials, security mode, second message, two sessions, peer
// check off), then the peer's replies, one per line; the peer sends a line, waits briefly for
// the engine to answer, sends the next, and closes the connection when the lines run out.
// The engine must end every message in a delivery status, never crash or leak, and never send
// credentials over the plain connection unless the message allows it.
#include "mail/mail.h"
#include "mail/smtp_engine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace
{

const char kPassword[] = "fuzz-Secret-7";
int listener = -1;
int listenPort = 0;

// The peer's side of one run: the reply lines still to send and all the engine sent.
struct Peer {
    std::vector<std::string> lines;
    size_t next = 0;
    std::string received;
    std::atomic<bool> stop{false};
};

// Reads what the engine sends within waitMs; false when it closed.
bool drain(int connection, Peer &peer, int waitMs)
{
    pollfd p{connection, POLLIN, 0};
    while (poll(&p, 1, waitMs) > 0) {
        char buffer[4096];
        ssize_t got = recv(connection, buffer, sizeof buffer, 0);
        if (got <= 0) return false;
        peer.received.append(buffer, static_cast<size_t>(got));
        waitMs = 1;
    }
    return true;
}

void serve(int connection, Peer &peer)
{
    while (peer.next < peer.lines.size()) {
        const std::string &line = peer.lines[peer.next++];
        if (send(connection, line.data(), line.size(), MSG_NOSIGNAL) < 0) break;
        if (!drain(connection, peer, 20)) break;
    }
    close(connection);
}

void run(Peer *peer)
{
    while (!peer->stop.load()) {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, 5) <= 0) continue;
        int connection = accept(listener, nullptr, nullptr);
        if (connection >= 0) serve(connection, *peer);
    }
    // Connections the engine made but gave up before they were served.
    for (int connection; (connection = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;)
        close(connection);
}

MailMessage *makeMessage(int flags, const char *to)
{
    MailMessage *message = nullptr;
    if (mailCreate(&message, 1, "sender@example.org", to, "", "127.0.0.1", listenPort,
                   "fuzz.example") != MAIL_OK)
        std::abort();
    char subject[] = "Alert: new document";
    if (mailSetSubject(message, subject) != MAIL_OK ||
        mailSetBody(message, "First line\n.\n..dots\r\nlast") != MAIL_OK)
        std::abort();
    if (flags & 1) {
        if (mailSetCredentials(message, "fuzzuser", kPassword) != MAIL_OK ||
            mailSetSecurity(message, (flags >> 1) % 3, (flags & 32) ? 0 : 1, nullptr) != MAIL_OK)
            std::abort();
    }
    return message;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) ||
        listen(listener, 16) ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length))
        std::abort();
    listenPort = ntohs(address.sin_port);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 16384) return 0;
    const int flags = data[0];
    Peer peer;
    std::string line;
    for (size_t i = 1; i < size && peer.lines.size() < 32; i++) {
        line += static_cast<char>(data[i]);
        if (data[i] == '\n') {
            peer.lines.push_back(line);
            line.clear();
        }
    }
    if (!line.empty() && peer.lines.size() < 32) peer.lines.push_back(line);

    MailBatch *batch = nullptr;
    if (mailBatchCreate(&batch, 2) != MAIL_OK) std::abort();
    const int count = (flags & 8) ? 2 : 1;
    for (int i = 0; i < count; i++) {
        MailMessage *message = makeMessage(flags, i ? "c@example.org" : "a@example.org, b@x");
        if (mailBatchAdd(batch, message) != MAIL_OK) std::abort();
    }

    std::thread server(run, &peer);
    SmtpLimits limits = smtpLimits(1500, 500);
    limits.finalReplyMs = 1500;
    (void)smtpBatchSend(batch, (flags & 16) ? 2 : 1, &limits);
    peer.stop = true;
    server.join();

    bool echoed = false;
    for (const std::string &reply : peer.lines)
        echoed = echoed || reply.find(kPassword) != std::string::npos;
    for (int i = 0; i < count; i++) {
        int status = -1;
        char *text = nullptr;
        if (mailBatchGetDeliveryStatus(batch, i, &status, &text) != MAIL_OK) std::abort();
        if (status < MAIL_DELIVERY_ACCEPTED || status > MAIL_DELIVERY_UNCERTAIN) std::abort();
        // The status may quote the server's reply, which is not ours to keep clean.
        if (text && std::strstr(text, kPassword) && !echoed) std::abort();
        std::free(text);
    }
    // The peer never speaks TLS, so whatever it received went in clear.
    if ((flags & 1) && (flags >> 1) % 3 != MAIL_SECURITY_NONE &&
        peer.received.find("AUTH") != std::string::npos)
        std::abort();
    mailBatchFree(&batch);
    return 0;
}
