// smtp_peer.cpp - the loopback SMTP test server: accept loop, one thread per connection, the
// willing server's default replies, scripted replies and faults, and the recorded dialogue.
#include "peers/smtp_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>

namespace peers
{

// State of one client connection, written by its worker thread. Fields read by other threads are
// guarded by lock_.
struct SmtpPeer::Connection {
    int fd = -1;
    int index = 0;
    std::string buffer; // read but not yet taken as lines
    std::string transcript;
    // The reply just sent. It is empty when the step closed the connection or stayed silent.
    std::string lastReply;
    std::string sender;
    std::vector<std::string> recipients;
    // Counts how often each step has occurred, so that a rule named "STEP#n" can target the n-th
    // occurrence.
    std::map<std::string, int> seen; // occurrences of each step so far
    size_t heldAtReply = 0;          // bytes already read when the last reply went out
    // Client lines that were already waiting when the previous reply went out, that is, sent
    // without waiting for that reply.
    std::string early;
};

namespace
{

// The command word, up to the first space, colon or line end, with ASCII letters in upper case.
// For example, "mail from:<a>" gives "MAIL".
std::string upperVerb(const std::string &line)
{
    std::string verb;
    for (char ch : line) {
        if (ch == ' ' || ch == ':' || ch == '\r' || ch == '\n') break;
        verb += static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 32 : ch);
    }
    return verb;
}

// The argument after "MAIL FROM:" or "RCPT TO:", without its line end.
std::string argument(const std::string &line)
{
    size_t colon = line.find(':');
    // Everything after the first colon. "RCPT TO:<b@c>\r\n" gives "<b@c>", and a line with no
    // colon gives "".
    std::string arg = colon == std::string::npos ? "" : line.substr(colon + 1);
    while (!arg.empty() && (arg.back() == '\n' || arg.back() == '\r'))
        arg.pop_back();
    return arg;
}

// Sends every byte, retrying after EINTR. MSG_NOSIGNAL turns a closed peer into a false result
// instead of SIGPIPE.
bool sendAll(int fd, const std::string &bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

SmtpPeer::SmtpPeer()
{
    listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, which getsockname reads back below.
    address.sin_port = 0;
    if (::bind(listenFd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, 128) != 0)
        return;
    socklen_t size = sizeof address;
    getsockname(listenFd_, reinterpret_cast<sockaddr *>(&address), &size);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

SmtpPeer::~SmtpPeer()
{
    stop_ = true;
    // The acceptor is joined first, so no new workers can be added while the list is taken.
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The workers are joined outside the lock, because they take lock_ themselves as they
        // finish.
        workers.swap(workers_);
    }
    for (std::thread &worker : workers)
        worker.join();
    if (listenFd_ >= 0) ::close(listenFd_);
}

// Rules are kept in the order they were added. findRule takes the first matching rule.
void SmtpPeer::on(int connection, const std::string &step, SmtpAction action)
{
    std::lock_guard<std::mutex> guard(lock_);
    rules_.push_back({connection, step, std::move(action)});
}

void SmtpPeer::setExtensions(std::vector<std::string> extensions)
{
    std::lock_guard<std::mutex> guard(lock_);
    extensions_ = std::move(extensions);
}

void SmtpPeer::setReplyDelay(int ms)
{
    std::lock_guard<std::mutex> guard(lock_);
    replyDelayMs_ = ms;
}

int SmtpPeer::connections() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return static_cast<int>(connections_.size());
}

bool SmtpPeer::waitClosed(int count, int timeoutMs) const
{
    std::unique_lock<std::mutex> guard(lock_);
    // Woken by each connection's worker as it finishes in serve.
    return changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                             [&] { return closed_ >= count; });
}

std::string SmtpPeer::transcript(int connection) const
{
    std::lock_guard<std::mutex> guard(lock_);
    if (connection < 0 || connection >= static_cast<int>(connections_.size())) return "";
    return connections_[static_cast<size_t>(connection)]->transcript;
}

std::string SmtpPeer::early(int connection) const
{
    std::lock_guard<std::mutex> guard(lock_);
    if (connection < 0 || connection >= static_cast<int>(connections_.size())) return "";
    return connections_[static_cast<size_t>(connection)]->early;
}

std::vector<std::string> SmtpPeer::messages() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return messages_;
}

std::vector<std::vector<std::string>> SmtpPeer::recipients() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return recipients_;
}

std::vector<std::string> SmtpPeer::senders() const
{
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::string> out;
    for (const auto &c : connections_)
        out.push_back(c->sender);
    return out;
}

void SmtpPeer::acceptLoop()
{
    while (!stop_) {
        pollfd p{listenFd_, POLLIN, 0};
        // Waiting at most 20 ms at a time lets the loop notice stop_ soon after it is set.
        if (::poll(&p, 1, 20) <= 0) continue;
        int fd = ::accept(listenFd_, nullptr, nullptr);
        if (fd < 0) continue;
        auto c = std::make_shared<Connection>();
        c->fd = fd;
        std::lock_guard<std::mutex> guard(lock_);
        // The connection's index is its position in connections_, the number used by rules,
        // transcript and early.
        c->index = static_cast<int>(connections_.size());
        connections_.push_back(c);
        // The worker holds its own shared_ptr, so the connection outlives any reader of
        // connections_.
        workers_.emplace_back([this, c] { serve(c); });
    }
}

// A rule made for this connection wins. Otherwise the first rule for all connections (connection
// -1) applies.
bool SmtpPeer::findRule(int connection, const std::string &step, SmtpAction *action) const
{
    std::lock_guard<std::mutex> guard(lock_);
    const Rule *general = nullptr;
    for (const Rule &rule : rules_) {
        if (rule.step != step) continue;
        if (rule.connection == connection) {
            *action = rule.action;
            return true;
        }
        if (rule.connection == -1 && general == nullptr) general = &rule;
    }
    if (general != nullptr) *action = general->action;
    return general != nullptr;
}

// Appends text to the transcript one line at a time, each with the prefix. For example,
// "250-a\r\n250 b\r\n" becomes two "S: " lines.
void SmtpPeer::record(Connection &c, const char *prefix, const std::string &text)
{
    std::lock_guard<std::mutex> guard(lock_);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        c.transcript += prefix + text.substr(start, end - start);
        start = end;
    }
}

// Answers one step; false when the connection is to end (closed by the script or gone).
bool SmtpPeer::act(Connection &c, const std::string &step, const std::string &defaultReply)
{
    SmtpAction action = SmtpAction::reply(defaultReply);
    int occurrence = ++c.seen[step];
    // The occurrence-specific rule comes first. For example, the second RCPT looks for "RCPT#2",
    // then "RCPT".
    if (!findRule(c.index, step + "#" + std::to_string(occurrence), &action))
        findRule(c.index, step, &action);
    c.lastReply.clear();
    int delay = action.delayMs;
    // The rule's own delay, else the peer-wide one. No delay applies to Close or Silent.
    if (delay == 0) {
        std::lock_guard<std::mutex> guard(lock_);
        delay = replyDelayMs_;
    }
    if (delay > 0 && action.kind != SmtpAction::Close && action.kind != SmtpAction::Silent)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    // what the client sent before this reply counts as early, read or not
    char chunk[4096];
    // Non-blocking drain of whatever the client has already sent, so heldAtReply counts the bytes
    // present when this reply goes out.
    for (ssize_t n; (n = ::recv(c.fd, chunk, sizeof chunk, MSG_DONTWAIT)) > 0;)
        c.buffer.append(chunk, static_cast<size_t>(n));
    c.heldAtReply = c.buffer.size();
    switch (action.kind) {
    case SmtpAction::Close:
        return false;
    // No reply and lastReply stays empty, but the connection stays open and the next line is read.
    case SmtpAction::Silent:
        return true;
    case SmtpAction::Split: {
        size_t at = std::min(action.splitAt, action.text.size());
        if (!sendAll(c.fd, action.text.substr(0, at))) return false;
        // A 50 ms pause between the two parts, so the client sees the reply arrive in pieces.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!sendAll(c.fd, action.text.substr(at))) return false;
        break;
    }
    case SmtpAction::Reply:
        if (!sendAll(c.fd, action.text)) return false;
        break;
    case SmtpAction::Deaf:
        if (!sendAll(c.fd, action.text)) return false;
        // Recorded here, because this case never reaches the recording below. The connection then
        // stays open, unread, until the peer stops.
        record(c, "S: ", action.text);
        while (!stop_)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return false;
    }
    c.lastReply = action.text;
    record(c, "S: ", action.text);
    return true;
}

void SmtpPeer::serve(std::shared_ptr<Connection> c)
{
    // Takes one line, including its "\n", from the buffer, receiving more as needed. It returns
    // false on close, error or stop.
    auto readLine = [&](std::string *line) {
        while (!stop_) {
            size_t end = c->buffer.find('\n');
            if (end != std::string::npos) {
                *line = c->buffer.substr(0, end + 1);
                c->buffer.erase(0, end + 1);
                return true;
            }
            pollfd p{c->fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            char chunk[4096];
            ssize_t n = ::recv(c->fd, chunk, sizeof chunk, 0);
            if (n <= 0) return false;
            c->buffer.append(chunk, static_cast<size_t>(n));
        }
        return false;
    };

    bool data = false;
    int loginStage = 0;
    std::string message;
    std::string line;
    bool open = act(*c, "GREETING", "220 peer.test ESMTP ready\r\n");
    while (open && readLine(&line)) {
        record(*c, "C: ", line);
        // A line that fits within the bytes held at the last reply was sent before that reply.
        // Example: if the client sends MAIL and an 18-byte RCPT line together, the MAIL reply
        // finds 18 bytes held, so the RCPT line counts as early and held drops to 0.
        if (c->heldAtReply >= line.size()) {
            std::lock_guard<std::mutex> guard(lock_);
            c->early += line;
        }
        c->heldAtReply = c->heldAtReply >= line.size() ? c->heldAtReply - line.size() : 0;
        if (data) {
            // Message lines are stored as received, without line-end changes or dot removal, until
            // the lone "." line.
            if (line == ".\r\n") {
                data = false;
                {
                    std::lock_guard<std::mutex> guard(lock_);
                    // A message and its recipient list are appended together, so equal indexes
                    // belong together.
                    messages_.push_back(message);
                    recipients_.push_back(c->recipients);
                }
                open = act(*c, "END", "250 OK queued\r\n");
            } else {
                message += line;
            }
            continue;
        }
        if (loginStage > 0) {
            // AUTH LOGIN dialogue: the first answer after the username prompt asks for the
            // password, the second ends it. Both count as "AUTH", so rules can target them as
            // "AUTH#2" and "AUTH#3".
            open = loginStage == 1 ? act(*c, "AUTH", "334 UGFzc3dvcmQ6\r\n")
                                   : act(*c, "AUTH", "235 2.7.0 Authentication successful\r\n");
            // The dialogue moves on to the second stage only when the password prompt (a 3xx
            // reply) actually went out.
            loginStage = loginStage == 1 && !c->lastReply.empty() && c->lastReply[0] == '3' ? 2 : 0;
            continue;
        }
        std::string verb = upperVerb(line);
        std::string reply = "500 unknown command\r\n";
        if (verb == "HELO")
            reply = "250 peer.test\r\n";
        else if (verb == "EHLO") {
            std::lock_guard<std::mutex> guard(lock_);
            // A multi-line reply in which only the last line has a space after 250. For example,
            // extensions {"PIPELINING", "8BITMIME"} give "250-peer.test\r\n250-PIPELINING\r\n250
            // 8BITMIME\r\n".
            reply = extensions_.empty() ? "250 peer.test\r\n" : "250-peer.test\r\n";
            for (size_t i = 0; i < extensions_.size(); i++)
                reply += (i + 1 == extensions_.size() ? "250 " : "250-") + extensions_[i] + "\r\n";
        } else if (verb == "MAIL" || verb == "RCPT")
            reply = "250 OK\r\n";
        else if (verb == "DATA")
            reply = "354 go ahead\r\n";
        else if (verb == "QUIT")
            reply = "221 bye\r\n";
        else if (verb == "RSET")
            reply = "250 OK reset\r\n";
        else if (verb == "AUTH")
            reply = line.compare(0, 10, "AUTH LOGIN") == 0
                        ? "334 VXNlcm5hbWU6\r\n"
                        : "235 2.7.0 Authentication successful\r\n";
        // A new MAIL or an RSET starts a new recipient list.
        if (verb == "MAIL" || verb == "RSET") {
            std::lock_guard<std::mutex> guard(lock_);
            if (verb == "MAIL") c->sender = argument(line);
            c->recipients.clear();
        }
        std::string step = verb;
        SmtpAction perRecipient;
        // A rule named after a recipient, such as "RCPT <b@c>", takes that recipient's RCPT as its
        // own step.
        if (verb == "RCPT" && findRule(c->index, "RCPT " + argument(line), &perRecipient))
            step = "RCPT " + argument(line);
        open = act(*c, step, reply);
        // DATA succeeds with a 3xx reply and every other command with a 2xx reply. Only accepted
        // recipients are kept.
        bool positive = !c->lastReply.empty() && c->lastReply[0] == (verb == "DATA" ? '3' : '2');
        if (verb == "RCPT" && positive) c->recipients.push_back(argument(line));
        if (verb == "DATA" && positive) {
            data = true;
            message.clear();
        }
        // Any AUTH answered with 3xx enters the two-stage dialogue above.
        if (verb == "AUTH" && !c->lastReply.empty() && c->lastReply[0] == '3') loginStage = 1;
        if (verb == "QUIT") break;
    }
    ::shutdown(c->fd, SHUT_RDWR);
    ::close(c->fd);
    std::lock_guard<std::mutex> guard(lock_);
    // Counted under the lock and announced to waitClosed.
    closed_++;
    changed_.notify_all();
}

} // namespace peers
