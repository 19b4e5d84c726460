// smtp_peer.h - a loopback SMTP server for tests: listens on 127.0.0.1 port 0, serves every
// connection on its own thread, records the whole dialogue and each message it receives, and
// follows a script of replies and faults (closing, falling silent, splitting a reply).
#ifndef ALERT_TESTS_PEERS_SMTP_PEER_H
#define ALERT_TESTS_PEERS_SMTP_PEER_H

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace peers
{

// What the peer does where a rule applies.
struct SmtpAction {
    // Silent: no reply, but the client's lines are still read. Deaf: the reply, then nothing is
    // read any more until the peer is destroyed.
    enum Kind { Reply, Close, Silent, Split, Deaf };
    Kind kind = Reply;
    std::string text;   // the reply, line ends included (Reply, Split)
    size_t splitAt = 0; // Split: bytes sent before a pause, then the rest
    int delayMs = 0;    // Reply: sent this long after the command was read (0: the peer's delay)

    static SmtpAction reply(std::string text) { return {Reply, std::move(text), 0}; }
    static SmtpAction close() { return {Close, "", 0}; }
    static SmtpAction silent() { return {Silent, "", 0}; }
    static SmtpAction split(std::string text, size_t at) { return {Split, std::move(text), at}; }
    static SmtpAction deaf(std::string text) { return {Deaf, std::move(text), 0}; }
    static SmtpAction late(std::string text, int ms) { return {Reply, std::move(text), 0, ms}; }
};

class SmtpPeer
{
  public:
    SmtpPeer();
    ~SmtpPeer();
    SmtpPeer(const SmtpPeer &) = delete;
    SmtpPeer &operator=(const SmtpPeer &) = delete;

    int port() const { return port_; }

    // From now on, at step of connection (0 for the first accepted, -1 for every one): step is
    // "GREETING", a command verb ("HELO", "EHLO", "MAIL", "RCPT", "DATA", "QUIT", "STARTTLS",
    // "AUTH"), "RCPT <address>" for one recipient only (it wins over "RCPT"), or "END" for the
    // end of the message data. A step followed by "#N" applies only to its Nth occurrence on
    // the connection ("END#2": the second message's end), and wins over the plain step. A rule
    // for one connection wins over one for all. Without a rule the peer answers as a willing
    // server.
    void on(int connection, const std::string &step, SmtpAction action);
    // The lines after the first of the EHLO reply ("STARTTLS", "AUTH PLAIN LOGIN"); none by
    // default.
    void setExtensions(std::vector<std::string> extensions);
    // Every reply (the greeting included) is sent ms milliseconds after the peer could send it,
    // as from a relay that is slow to answer; a rule's own delay wins.
    void setReplyDelay(int ms);

    int connections() const;
    // Waits until count connections have ended (the client closed or the peer closed).
    bool waitClosed(int count, int timeoutMs = 10000) const;
    // The dialogue of one connection: every client line as "C: " + line and every reply line
    // as "S: " + line, line ends kept, in the order they passed.
    std::string transcript(int connection) const;
    // The client lines of one connection that had already arrived when the peer answered the
    // line before them (pipelined commands), in order.
    std::string early(int connection) const;
    // Every message received (between DATA's reply and the end line), still dot-stuffed, in
    // order of arrival; the end line is not part of it.
    std::vector<std::string> messages() const;
    // Envelope recipients of each received message, in order of arrival.
    std::vector<std::vector<std::string>> recipients() const;
    // The MAIL FROM argument of each connection, in order of acceptance ("" when none came).
    std::vector<std::string> senders() const;

  private:
    struct Rule {
        int connection;
        std::string step;
        SmtpAction action;
    };
    struct Connection;

    void acceptLoop();
    void serve(std::shared_ptr<Connection> c);
    bool findRule(int connection, const std::string &step, SmtpAction *action) const;
    bool act(Connection &c, const std::string &step, const std::string &defaultReply);
    void record(Connection &c, const char *prefix, const std::string &text);

    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::vector<Rule> rules_;
    std::vector<std::string> extensions_;
    int replyDelayMs_ = 0;
    std::vector<std::shared_ptr<Connection>> connections_;
    std::vector<std::thread> workers_;
    std::vector<std::string> messages_;
    std::vector<std::vector<std::string>> recipients_;
    int closed_ = 0;
};

} // namespace peers

#endif
