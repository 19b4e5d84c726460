// realpeer_test.cpp - batches delivered to a real SMTP server (Debian's aiosmtpd on loopback):
// plain, STARTTLS with AUTH, and TLS from the first byte, with certificates made by openssl in
// the test. Python's email package checks what arrived: headers, MIME structure, attachments.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mail/mail.h"
#include "mail/smtp.h"
#include "net/net.h"

namespace
{

namespace fs = std::filesystem;

const std::string kScripts = ALERT_SOURCE_DIR "/tests/mail/realpeer/";

std::string python()
{
    return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

// Runs a shell command; its exit status and what it printed.
int run(const std::string &command, std::string *output = nullptr)
{
    FILE *pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return -1;
    char buffer[512];
    std::string text;
    while (fgets(buffer, sizeof buffer, pipe) != nullptr)
        text += buffer;
    int status = pclose(pipe);
    if (output != nullptr) *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// aiosmtpd in a child process, storing what it accepts in its own directory.
class RealPeer
{
  public:
    RealPeer(const fs::path &dir, const std::vector<std::string> &options) : dir_(dir)
    {
        fs::create_directories(dir_);
        std::vector<std::string> args = {python(), kScripts + "aiosmtpd_peer.py", "--dir",
                                         dir_.string()};
        args.insert(args.end(), options.begin(), options.end());
        int out[2];
        if (pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            int log = open((dir_ / "peer.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(log, 2);
            close(out[0]);
            std::vector<char *> argv;
            for (std::string &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        std::string line;
        pollfd p{out[0], POLLIN, 0};
        char c;
        while (poll(&p, 1, 20000) > 0 && read(out[0], &c, 1) == 1 && c != '\n')
            line += c;
        close(out[0]);
        port_ = atoi(line.c_str());
    }
    ~RealPeer()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    int port() const { return port_; }
    std::string log() const
    {
        std::ifstream in(dir_ / "peer.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Checks the stored mails against expectations (a JSON list) with the email package.
    void expectMails(const std::string &json) const
    {
        std::ofstream(dir_ / "expected.json") << json;
        std::string output;
        int status = run(python() + " " + kScripts + "check_mail.py " + dir_.string() + " " +
                             (dir_ / "expected.json").string(),
                         &output);
        EXPECT_EQ(0, status) << output << "\npeer log:\n" << log();
    }

  private:
    fs::path dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

class RealSmtp : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(0, netStartup());
        char pattern[] = "/tmp/alert-mail-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        root = pattern;
        // One certificate for the names the tests connect to, one for another host.
        for (auto [name, san] :
             {std::pair<const char *, const char *>{"good", "DNS:localhost,IP:127.0.0.1"},
              {"other", "DNS:other.test"}}) {
            std::string output;
            int status = run(
                "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + std::string(name) +
                    " -addext subjectAltName=" + san + " -keyout " + (root / name).string() +
                    ".key -out " + (root / name).string() + ".pem",
                &output);
            ASSERT_EQ(0, status) << output;
        }
    }
    static void TearDownTestSuite() { fs::remove_all(root); }

    void SetUp() override { ASSERT_EQ(0, mailBatchCreate(&batch, 8)); }
    void TearDown() override { mailBatchFree(&batch); }

    static std::vector<std::string> tlsOptions(const std::string &mode, const char *cert)
    {
        return {"--mode",     mode,
                "--cert",     (root / cert).string() + ".pem",
                "--key",      (root / cert).string() + ".key",
                "--user",     "alice",
                "--password", "pa ss:w0rd"};
    }

    MailMessage *add(const char *subject, const char *to, const char *server, int port,
                     const char *recipients = nullptr)
    {
        MailMessage *m = nullptr;
        EXPECT_EQ(0, mailCreate(&m, 1, "alerts@x.org", to, nullptr, server, port, "client.test"));
        if (recipients != nullptr) {
            EXPECT_EQ(0, mailAddRecipients(m, recipients));
        }
        std::string copy = subject;
        EXPECT_EQ(0, mailSetSubject(m, copy.data()));
        EXPECT_EQ(0, mailSetBody(m, "A document matched your profile.\r\n.\r\nThat was a dot."));
        EXPECT_EQ(0, mailBatchAdd(batch, m));
        return m;
    }

    void secure(MailMessage *m, int mode, int verify, const char *cert,
                const char *password = "pa ss:w0rd")
    {
        ASSERT_EQ(0, mailSetCredentials(m, "alice", password));
        std::string ca = cert != nullptr ? (root / cert).string() + ".pem" : "";
        ASSERT_EQ(0, mailSetSecurity(m, mode, verify, cert != nullptr ? ca.c_str() : nullptr));
    }

    std::pair<int, std::string> status(int index)
    {
        int value = -1;
        char *text = nullptr;
        EXPECT_EQ(0, mailBatchGetDeliveryStatus(batch, index, &value, &text));
        std::string s = text != nullptr ? text : "";
        free(text);
        return {value, s};
    }

    static fs::path root;
    MailBatch *batch = nullptr;
};

fs::path RealSmtp::root;

std::string expected(const std::string &subject, const std::string &to, const std::string &rcpt,
                     const std::string &type, const std::string &extra)
{
    return "{\"subject\":\"" + subject + "\",\"from\":\"alerts@x.org\",\"to\":\"" + to +
           "\",\"rcpt\":[" + rcpt + "],\"type\":\"" + type +
           "\",\"body\":\"A document matched your profile.\"" + extra + "}";
}

TEST_F(RealSmtp, PlainBatchWithAttachmentsArrivesIntact)
{
    RealPeer peer(root / "plain", {"--mode", "plain"});
    ASSERT_GT(peer.port(), 0) << peer.log();
    std::string binary;
    for (int i = 0; i < 3000; i++)
        binary += static_cast<char>((i * 131 + i / 7) & 0xFF);
    std::string binPath = (root / "report.bin").string();
    std::ofstream(binPath, std::ios::binary) << binary;
    std::string textPath = (root / "notes.txt").string();
    std::ofstream(textPath, std::ios::binary)
        << "a=b and a tab\there\n.a line starting with a dot\n"
        << std::string(120, 'x') << "\n";

    MailMessage *one = add("Alert one", "ann@x.org", "127.0.0.1", peer.port());
    ASSERT_EQ(0, mailSetContentType(one, "text/plain"));
    ASSERT_EQ(0, mailAddAttachment(one, binPath.c_str(), "report.bin", "application/octet-stream",
                                   "BASE64"));
    MailMessage *two = add("Alert two", "bob@x.org, cat@x.org", "127.0.0.1", peer.port());
    ASSERT_EQ(0, mailSetContentType(two, "text/html"));
    ASSERT_EQ(
        0, mailAddAttachment(two, textPath.c_str(), "notes.txt", "text/plain", "QUOTED-PRINTABLE"));
    ASSERT_EQ(0, mailAddAttachment(two, binPath.c_str(), "copy.bin", "application/octet-stream",
                                   "base64"));
    add("List mail", nullptr, "127.0.0.1", peer.port(), "dan@x.org,eve@x.org");

    EXPECT_EQ(0, mailBatchSend(batch, 32));
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(MAIL_DELIVERY_ACCEPTED, status(i).first) << status(i).second;
    peer.expectMails(
        "[" +
        expected("Alert one", "ann@x.org", "\"ann@x.org\"", "text/plain",
                 ",\"attachments\":[{\"name\":\"report.bin\",\"path\":\"" + binPath +
                     "\",\"type\":\"application/octet-stream\"}]") +
        "," +
        expected("Alert two", "bob@x.org, cat@x.org", "\"bob@x.org\",\"cat@x.org\"", "text/html",
                 ",\"attachments\":[{\"name\":\"notes.txt\",\"path\":\"" + textPath +
                     "\",\"type\":\"text/plain\",\"text\":true},{\"name\":\"copy.bin\","
                     "\"path\":\"" +
                     binPath + "\",\"type\":\"application/octet-stream\"}]") +
        "," +
        expected("List mail", "undisclosed-recipients:;", "\"dan@x.org\",\"eve@x.org\"",
                 "text/plain", "") +
        "]");
}

// Sessions that carry several mails each: a real server takes every one, once.
TEST_F(RealSmtp, SessionsCarryingSeveralMailsDeliverEachOnce)
{
    RealPeer peer(root / "sessions", {"--mode", "plain"});
    ASSERT_GT(peer.port(), 0) << peer.log();
    std::string expectations;
    for (int i = 0; i < 7; i++) {
        std::string subject = "Session mail " + std::to_string(i);
        std::string to = "r" + std::to_string(i) + "@x.org";
        add(subject.c_str(), to.c_str(), "127.0.0.1", peer.port());
        expectations += (i > 0 ? "," : "") +
                        expected(subject, to, "\"" + to + "\"", "text/plain", "");
    }
    MailSendLimits limits = {0, 0, 3, 100, 0, 0, nullptr, nullptr, 0, 0};
    EXPECT_EQ(0, mailBatchSendLimited(batch, 2, &limits));
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(MAIL_DELIVERY_ACCEPTED, status(i).first) << status(i).second;
    peer.expectMails("[" + expectations + "]");
}

TEST_F(RealSmtp, StartTlsAndAuthWithTheServerCertificateChecked)
{
    RealPeer peer(root / "starttls", tlsOptions("starttls", "good"));
    ASSERT_GT(peer.port(), 0) << peer.log();
    secure(add("By name", "ann@x.org", "localhost", peer.port()), MAIL_SECURITY_STARTTLS, 1,
           "good");
    secure(add("By address", "bob@x.org", "127.0.0.1", peer.port()), MAIL_SECURITY_STARTTLS, 1,
           "good");
    EXPECT_EQ(0, mailBatchSend(batch, 32));
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(MAIL_DELIVERY_ACCEPTED, status(i).first) << status(i).second;
    std::string auth = ",\"login\":\"alice\",\"tls\":true";
    peer.expectMails(
        "[" + expected("By name", "ann@x.org", "\"ann@x.org\"", "text/plain", auth) + "," +
        expected("By address", "bob@x.org", "\"bob@x.org\"", "text/plain", auth) + "]");
}

TEST_F(RealSmtp, TlsFromTheFirstByte)
{
    RealPeer peer(root / "tls", tlsOptions("tls", "good"));
    ASSERT_GT(peer.port(), 0) << peer.log();
    secure(add("Implicit", "ann@x.org", "localhost", peer.port()), MAIL_SECURITY_TLS, 1, "good");
    EXPECT_EQ(0, mailBatchSend(batch, 32));
    EXPECT_EQ(MAIL_DELIVERY_ACCEPTED, status(0).first) << status(0).second;
    peer.expectMails("[" +
                     expected("Implicit", "ann@x.org", "\"ann@x.org\"", "text/plain",
                              ",\"login\":\"alice\",\"tls\":true") +
                     "]");
}

TEST_F(RealSmtp, UntrustedCertificatesAndWrongPasswordsDeliverNothing)
{
    RealPeer peer(root / "refused", tlsOptions("starttls", "other"));
    ASSERT_GT(peer.port(), 0) << peer.log();
    // Trusted but issued for another name; signed by nobody the system trusts; wrong password.
    secure(add("Wrong name", "ann@x.org", "localhost", peer.port()), MAIL_SECURITY_STARTTLS, 1,
           "other");
    secure(add("Unknown issuer", "ann@x.org", "localhost", peer.port()), MAIL_SECURITY_STARTTLS, 1,
           nullptr);
    secure(add("Wrong password", "ann@x.org", "localhost", peer.port()), MAIL_SECURITY_STARTTLS, 0,
           nullptr, "not-it");
    // Checking switched off: the same server is accepted.
    secure(add("Unchecked", "ann@x.org", "localhost", peer.port()), MAIL_SECURITY_STARTTLS, 0,
           nullptr);
    EXPECT_EQ(0, mailBatchSend(batch, 32));

    struct Case {
        int index;
        const char *text;
    } cases[] = {{0, "The server's certificate was not accepted: "},
                 {1, "The server's certificate was not accepted: "},
                 {2, "Authentication failed: 535"}};
    for (const Case &c : cases) {
        auto [value, text] = status(c.index);
        EXPECT_EQ(MAIL_DELIVERY_FAILED, value) << c.index;
        EXPECT_EQ(0u, text.find(c.text)) << text;
        EXPECT_EQ(std::string::npos, text.find("pa ss")) << text;
        EXPECT_EQ(std::string::npos, text.find("not-it")) << text;
    }
    EXPECT_EQ(MAIL_DELIVERY_ACCEPTED, status(3).first) << status(3).second;
    peer.expectMails("[" +
                     expected("Unchecked", "ann@x.org", "\"ann@x.org\"", "text/plain",
                              ",\"login\":\"alice\",\"tls\":true") +
                     "]");
}

} // namespace
