// libFuzzer target: the SMTP engine's reply judging and state table, fed the peer's replies
// without waits. Each connection the engine opens is a local packet socket pair whose peer
// side holds its replies already (one line per packet, so every read takes one line, as from
// a peer that answers each command) and then ends; the engine never waits for a reply that is
// not there. Input: a flag byte (credentials, security mode, second message, two sessions,
// peer check off, sessions of two messages), then the replies of each connection in turn,
// one per line, a NUL byte starting the next connection's. The engine must end every message
// in a delivery status, call a mail accepted or uncertain only after its data went out, never
// show the password it did not get back, and send credentials in clear only when allowed.
// The slower target smtp drives the same engine over real TCP connections.
#include "mail/mail.h"
#include "mail/smtp_engine.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace
{

const char kPassword[] = "fuzz-Secret-7";
const char kBodyEnd[] = "last\r\n.\r\n"; // the end of a message text as it goes out

struct Peers {
    std::vector<std::vector<std::string>> scripts; // the replies of each connection
    size_t next = 0;
    std::vector<int> sides; // the peer side of each connection made
    // A second descriptor of each engine side: the engine's close leaves replies it did not
    // read behind, which would reset the peer side before what the engine sent is read.
    std::vector<int> held;
};

// The engine's connection: a packet socket pair, the peer's replies written ahead.
int openConnection(void *context, const MailRelay *)
{
    Peers *peers = static_cast<Peers *>(context);
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
    fcntl(pair[0], F_SETFL, fcntl(pair[0], F_GETFL) | O_NONBLOCK);
    fcntl(pair[1], F_SETFL, fcntl(pair[1], F_GETFL) | O_NONBLOCK);
    if (peers->next < peers->scripts.size())
        for (const std::string &line : peers->scripts[peers->next])
            if (send(pair[1], line.data(), line.size(), MSG_NOSIGNAL) < 0) std::abort();
    peers->next++;
    shutdown(pair[1], SHUT_WR);
    peers->sides.push_back(pair[1]);
    peers->held.push_back(dup(pair[0]));
    return pair[0];
}

// All the engine sent on every connection, each side closed.
std::string received(Peers &peers)
{
    std::string all;
    for (int side : peers.sides) {
        char buffer[8192];
        for (ssize_t got; (got = recv(side, buffer, sizeof buffer, 0)) > 0;)
            all.append(buffer, static_cast<size_t>(got));
        close(side);
    }
    for (int held : peers.held)
        close(held);
    return all;
}

size_t occurrences(const std::string &text, const char *what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        count++;
    return count;
}

// One trusted certificate in place of the system's whole store, in the working directory: the
// peer never gets as far as showing one, and loading the store took most of a run's time.
std::string g_caFile;

void writeSmallStore()
{
    std::ifstream in("/etc/ssl/certs/ca-certificates.crt");
    std::string store((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string end = "-----END CERTIFICATE-----\n";
    size_t first = store.find("-----BEGIN CERTIFICATE-----"), last = store.find(end);
    if (first == std::string::npos || last == std::string::npos) return;
    std::ofstream("ca.pem") << store.substr(first, last + end.size() - first);
    g_caFile = "ca.pem";
}

MailMessage *makeMessage(int flags, const char *to)
{
    MailMessage *message = nullptr;
    if (mailCreate(&message, 1, "sender@example.org", to, "", "relay.invalid", 25,
                   "fuzz.example") != MAIL_OK)
        std::abort();
    char subject[] = "Alert: new document";
    if (mailSetSubject(message, subject) != MAIL_OK ||
        mailSetBody(message, "First line\n.\n..dots\r\nlast") != MAIL_OK)
        std::abort();
    if (flags & 1) {
        if (mailSetCredentials(message, "fuzzuser", kPassword) != MAIL_OK ||
            mailSetSecurity(message, (flags >> 1) % 3, (flags & 32) ? 0 : 1,
                            g_caFile.empty() ? nullptr : g_caFile.c_str()) != MAIL_OK)
            std::abort();
    }
    return message;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    writeSmallStore();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 16384) return 0;
    const int flags = data[0];
    Peers peers;
    peers.scripts.emplace_back();
    std::string line;
    size_t lines = 0;
    for (size_t i = 1; i < size && lines < 32; i++) {
        char c = static_cast<char>(data[i]);
        if (c == '\0') {
            if (!line.empty()) peers.scripts.back().push_back(line);
            line.clear();
            peers.scripts.emplace_back();
            continue;
        }
        line += c;
        if (c == '\n') {
            peers.scripts.back().push_back(line);
            line.clear();
            lines++;
        }
    }
    if (!line.empty()) peers.scripts.back().push_back(line);

    MailBatch *batch = nullptr;
    if (mailBatchCreate(&batch, 2) != MAIL_OK) std::abort();
    const int count = (flags & 8) ? 2 : 1;
    for (int i = 0; i < count; i++) {
        MailMessage *message = makeMessage(flags, i ? "c@example.org" : "a@example.org, b@x");
        if (mailBatchAdd(batch, message) != MAIL_OK) std::abort();
    }

    // The limits only matter for a send the socket does not take, which cannot happen here.
    SmtpLimits limits = smtpLimits(1500, 500);
    limits.finalReplyMs = 1500;
    limits.sessionMessages = (flags & 64) ? 2 : 1;
    limits.openConnection = openConnection;
    limits.hookContext = &peers;
    (void)smtpBatchSend(batch, (flags & 16) ? 2 : 1, &limits);
    const std::string sent = received(peers);

    bool echoed = false;
    for (const auto &script : peers.scripts)
        for (const std::string &reply : script)
            echoed = echoed || reply.find(kPassword) != std::string::npos;
    size_t settledByData = 0;
    for (int i = 0; i < count; i++) {
        int status = -1;
        char *text = nullptr;
        if (mailBatchGetDeliveryStatus(batch, i, &status, &text) != MAIL_OK) std::abort();
        if (status < MAIL_DELIVERY_ACCEPTED || status > MAIL_DELIVERY_UNCERTAIN) std::abort();
        settledByData += status == MAIL_DELIVERY_ACCEPTED || status == MAIL_DELIVERY_UNCERTAIN;
        // The status may quote the server's reply, which is not ours to keep clean.
        if (text && std::strstr(text, kPassword) && !echoed) std::abort();
        std::free(text);
    }
    // No message counts as taken (or maybe taken) unless its text went out.
    if (settledByData > occurrences(sent, kBodyEnd)) std::abort();
    // The peer never speaks TLS, so whatever it received went in clear.
    if ((flags & 1) && (flags >> 1) % 3 != MAIL_SECURITY_NONE &&
        sent.find("AUTH") != std::string::npos)
        std::abort();
    mailBatchFree(&batch);
    return 0;
}
