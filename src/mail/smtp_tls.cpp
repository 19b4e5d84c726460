/* smtp_tls.cpp - the slot's byte transport: plain non-blocking socket reads and writes, or an
 * OpenSSL client session on the same socket that checks the server's certificate and name
 * against the system store or the message's CA file. */
#include "mail/smtp_engine.h"

#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "net/net.h"

// The TLS state one slot's connection owns, made by smtpTlsStart and freed only by smtpTlsClose,
// with a context built for each slot so that its verify settings follow that slot's relay.
struct SmtpTls {
    SSL_CTX *context;
    SSL *session;
};

namespace
{

// OpenSSL writes with plain write(); a peer that resets must not raise SIGPIPE in the host, so
// the signal is blocked in this thread while OpenSSL runs and a pending one is discarded.
class SigpipeGuard
{
  public:
    // Notes whether SIGPIPE was already pending before it is blocked, so the destructor discards
    // only one that the guarded OpenSSL call raised and leaves an earlier one to the host.
    SigpipeGuard()
    {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe, &old_);
    }
    ~SigpipeGuard()
    {
        sigset_t pending;
        sigpending(&pending);
        if (!wasPending_ && sigismember(&pending, SIGPIPE) == 1) {
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            timespec zero{0, 0};
            // A zero-timeout sigtimedwait takes the pending SIGPIPE while it is still blocked, and
            // it retries on EINTR; the old mask is restored only after this, or the signal would
            // be delivered.
            while (sigtimedwait(&pipe, nullptr, &zero) == -1 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard &) = delete;
    SigpipeGuard &operator=(const SigpipeGuard &) = delete;

  private:
    sigset_t old_;
    bool wasPending_ = false;
};

// Takes only the oldest queued OpenSSL error and then clears the queue, so a later failure never
// reports a stale one; with an empty queue the text ends in "no further detail."
void describeError(const char *what, char *why, size_t whySize)
{
    unsigned long code = ERR_get_error();
    char reason[200] = "no further detail";
    if (code != 0) ERR_error_string_n(code, reason, sizeof reason);
    ERR_clear_error();
    snprintf(why, whySize, "%s: %s.", what, reason);
}

// Only an IPv4 dotted form counts, so an IPv6 literal is treated as a host name below.
bool isDottedAddress(const char *host)
{
    in_addr address;
    return inet_pton(AF_INET, host, &address) == 1;
}

// Maps an OpenSSL result onto the transport's: -1 would block, -2 error.
int ioResult(SmtpSlot *slot, int rc, int *wantWrite, int *error)
{
    // SSL_ERROR_ZERO_RETURN is the peer's TLS close and becomes 0, like recv at end of stream. A
    // SYSCALL error with errno 0, or any other error, gives -2 with *error set to 0.
    int reason = SSL_get_error(slot->conn.tls->session, rc);
    if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) {
        *wantWrite = reason == SSL_ERROR_WANT_WRITE;
        return -1;
    }
    if (reason == SSL_ERROR_ZERO_RETURN) return 0;
    *error = reason == SSL_ERROR_SYSCALL && errno != 0 ? netErrorFromErrno(errno) : 0;
    ERR_clear_error();
    return -2;
}

} // namespace

extern "C" {

// On every failure slot->conn.tls is already set, so smtpTlsClose frees whatever was built,
// including a context without a session. The socket must already be connected.
int smtpTlsStart(SmtpSlot *slot, char *why, size_t whySize)
{
    const MailRelay *m = slot->conn.relay;
    SmtpTls *tls = static_cast<SmtpTls *>(calloc(1, sizeof(SmtpTls)));
    if (tls == nullptr) {
        snprintf(why, whySize, "Ran out of memory.");
        return -1;
    }
    slot->conn.tls = tls;
    tls->context = SSL_CTX_new(TLS_client_method());
    if (tls->context == nullptr) {
        describeError("TLS is not available", why, whySize);
        return -1;
    }
    SSL_CTX_set_min_proto_version(tls->context, TLS1_2_VERSION);
    // This makes an EOF without close_notify read as an ordinary end of stream, and not as an
    // error.
    SSL_CTX_set_options(tls->context, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // SSL_write may then report fewer bytes than asked, and a retry after WANT_WRITE may pass a
    // buffer at a new address.
    SSL_CTX_set_mode(tls->context,
                     SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (m->verifyPeer) {
        SSL_CTX_set_verify(tls->context, SSL_VERIFY_PEER, nullptr);
        int loaded = m->caFile != nullptr
                         ? SSL_CTX_load_verify_locations(tls->context, m->caFile, nullptr)
                         : SSL_CTX_set_default_verify_paths(tls->context);
        if (loaded != 1) {
            describeError("The trusted certificates cannot be loaded", why, whySize);
            return -1;
        }
    }
    tls->session = SSL_new(tls->context);
    if (tls->session == nullptr || SSL_set_fd(tls->session, slot->conn.socket) != 1) {
        describeError("TLS cannot start", why, whySize);
        return -1;
    }
    // An IP literal gets no SNI and is checked against the certificate's IP entries. A name gets
    // SNI, and with verifyPeer set it is checked as a host name.
    if (isDottedAddress(m->server)) {
        if (m->verifyPeer) X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls->session), m->server);
    } else {
        SSL_set_tlsext_host_name(tls->session, m->server);
        if (m->verifyPeer) SSL_set1_host(tls->session, m->server);
    }
    return 0;
}

// Returns 1 when the handshake is done, 0 to wait with *wantWrite naming the direction, and -1
// with why set. The verify result is read first, so a rejected certificate is named in words.
int smtpTlsHandshake(SmtpSlot *slot, int *wantWrite, char *why, size_t whySize)
{
    SigpipeGuard guard;
    ERR_clear_error();
    int rc = SSL_connect(slot->conn.tls->session);
    if (rc == 1) return 1;
    int reason = SSL_get_error(slot->conn.tls->session, rc);
    if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) {
        *wantWrite = reason == SSL_ERROR_WANT_WRITE;
        return 0;
    }
    long verified = SSL_get_verify_result(slot->conn.tls->session);
    if (verified != X509_V_OK) {
        ERR_clear_error();
        snprintf(why, whySize, "The server's certificate was not accepted: %s.",
                 X509_verify_cert_error_string(verified));
    } else {
        describeError("The TLS handshake failed", why, whySize);
    }
    return -1;
}

// It sends close_notify once and only after a finished handshake, without waiting for the peer's
// reply. Clearing conn.tls lets a second call return at once.
void smtpTlsClose(SmtpSlot *slot)
{
    SmtpTls *tls = slot->conn.tls;
    if (tls == nullptr) return;
    if (tls->session != nullptr) {
        SigpipeGuard guard;
        if (SSL_is_init_finished(tls->session)) SSL_shutdown(tls->session);
        SSL_free(tls->session);
        ERR_clear_error();
    }
    SSL_CTX_free(tls->context);
    free(tls);
    slot->conn.tls = nullptr;
}

// Bytes OpenSSL has already decrypted do not make the socket readable, so the caller must read
// them before it polls again.
int smtpTlsPending(const SmtpSlot *slot)
{
    return slot->conn.tls != nullptr && slot->conn.tls->session != nullptr &&
           SSL_is_init_finished(slot->conn.tls->session) &&
           SSL_has_pending(slot->conn.tls->session);
}

// Returns the byte count, 0 at end of stream, -1 to retry (with *wantWrite set when TLS needs to
// write first) or -2 with *error set.
int smtpIoRead(SmtpSlot *slot, char *buffer, int size, int *wantWrite, int *error)
{
    *wantWrite = 0;
    *error = 0;
    if (slot->conn.tls != nullptr) {
        SigpipeGuard guard;
        ERR_clear_error();
        int n = SSL_read(slot->conn.tls->session, buffer, size);
        return n > 0 ? n : ioResult(slot, n, wantWrite, error);
    }
    ssize_t n = recv(slot->conn.socket, buffer, static_cast<size_t>(size), 0);
    if (n >= 0) return static_cast<int>(n);
    // EINTR is treated as a wait, so the poll simply tries the read again.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return -1;
    *error = netErrorFromErrno(errno);
    return -2;
}

// *wantWrite starts at 1 for the plain path, and ioResult clears it when TLS first needs to read.
int smtpIoWrite(SmtpSlot *slot, const char *data, int size, int *wantWrite, int *error)
{
    *wantWrite = 1;
    *error = 0;
    if (slot->conn.tls != nullptr) {
        SigpipeGuard guard;
        ERR_clear_error();
        int n = SSL_write(slot->conn.tls->session, data, size);
        if (n > 0) return n;
        int rc = ioResult(slot, n, wantWrite, error);
        // A clean close during a write cannot deliver the data, so it counts as an error.
        return rc == 0 ? -2 : rc;
    }
    // MSG_NOSIGNAL keeps a reset peer from raising SIGPIPE, so this path needs no guard.
    ssize_t n = send(slot->conn.socket, data, static_cast<size_t>(size), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return -1;
    *error = netErrorFromErrno(errno);
    return -2;
}

} // extern "C"
