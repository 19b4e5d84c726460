/* io.cpp - the sink's socket I/O, plain or through TLS after STARTTLS: the server context,
 * the non-blocking handshake, and reads and writes that never block the poll loop. */
#include "sink.h"

#include <cerrno>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
// Receive no more than this ahead of handling it: a client that floods without reading its
// replies is held back by TCP instead of growing the buffer.
constexpr size_t kMaxBuffered = 1 << 20;

// Takes the oldest entry from OpenSSL's error queue. When the queue is empty, the fallback text
// stays.
std::string tlsErrorText()
{
    unsigned long code = ERR_get_error();
    char text[256] = "unknown TLS error";
    if (code) ERR_error_string_n(code, text, sizeof text);
    return text;
}
} // namespace

SSL_CTX *sinkTlsCreate(const std::string &certFile, const std::string &keyFile, std::string *error)
{
    SSL_CTX *context = SSL_CTX_new(TLS_server_method());
    if (!context) {
        *error = tlsErrorText();
        return nullptr;
    }
    // Refuses protocol versions older than TLS 1.2.
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    // Partial writes let SSL_write report part of the buffer as sent, which matches how sinkWrite
    // erases n bytes. The moving-buffer mode is needed because session->out may be reallocated
    // between a retried SSL_write and the next one.
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // The chain and key files are read as PEM. check_private_key makes sure the key belongs to the
    // certificate.
    if (SSL_CTX_use_certificate_chain_file(context, certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(context) != 1) {
        *error = "cannot use " + certFile + " and " + keyFile + ": " + tlsErrorText();
        SSL_CTX_free(context);
        return nullptr;
    }
    return context;
}

bool sinkTlsBegin(SinkServer *server, SinkSession *session)
{
    session->ssl = SSL_new(server->tls);
    // When SSL_set_fd fails, session->ssl stays set and is freed by closeSession with the session.
    if (!session->ssl || SSL_set_fd(session->ssl, session->fd) != 1) return false;
    // Takes the server side of the handshake, so the first SSL_do_handshake waits for the client's
    // hello.
    SSL_set_accept_state(session->ssl);
    session->tlsHandshaking = true;
    return true;
}

// Returns 1 when the handshake is complete, 0 while it waits for the socket, and -1 when it
// failed.
int sinkTlsStep(SinkSession *session)
{
    // Cleared first so that POLLOUT is asked for only while the latest step wants to write.
    session->tlsWantsWrite = false;
    int result = SSL_do_handshake(session->ssl);
    if (result == 1) {
        session->tlsHandshaking = false;
        return 1;
    }
    int reason = SSL_get_error(session->ssl, result);
    if (reason == SSL_ERROR_WANT_READ) return 0;
    if (reason == SSL_ERROR_WANT_WRITE) {
        session->tlsWantsWrite = true;
        return 0;
    }
    // Clears the error queue, which all sessions share, so this failure cannot surface in a later
    // call for another session.
    ERR_clear_error();
    return -1;
}

// Returns 1 when more may come later, 0 when the peer closed, and -1 on an error.
int sinkRead(SinkSession *session)
{
    char buffer[16384];
    // Reads until the socket would block, because data OpenSSL has already decrypted is not shown
    // by poll. The cap is tested before each read, so in can reach at most kMaxBuffered + 16383
    // bytes.
    while (session->in.size() < kMaxBuffered) {
        if (session->ssl) {
            int n = SSL_read(session->ssl, buffer, sizeof buffer);
            if (n > 0) {
                session->in.append(buffer, static_cast<size_t>(n));
                continue;
            }
            int reason = SSL_get_error(session->ssl, n);
            if (reason == SSL_ERROR_WANT_READ) return 1;
            // A read may need to write first. tlsWantsWrite makes the loop poll for POLLOUT and
            // then read again.
            if (reason == SSL_ERROR_WANT_WRITE) {
                session->tlsWantsWrite = true;
                return 1;
            }
            ERR_clear_error();
            // ZERO_RETURN is the peer's TLS close and is treated like recv returning 0.
            return reason == SSL_ERROR_ZERO_RETURN ? 0 : -1;
        }
        ssize_t n = recv(session->fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            session->in.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n == 0) return 0;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 1;
        return -1;
    }
    return 1;
}

// Returns 1 once out is empty or the socket would block, and -1 when the connection failed.
int sinkWrite(SinkSession *session)
{
    session->tlsWantsWrite = false;
    while (!session->out.empty()) {
        if (session->ssl) {
            int n =
                SSL_write(session->ssl, session->out.data(), static_cast<int>(session->out.size()));
            if (n > 0) {
                session->out.erase(0, static_cast<size_t>(n));
                continue;
            }
            int reason = SSL_get_error(session->ssl, n);
            if (reason == SSL_ERROR_WANT_WRITE || reason == SSL_ERROR_WANT_READ) return 1;
            ERR_clear_error();
            return -1;
        }
        // MSG_NOSIGNAL keeps a vanished peer from raising SIGPIPE.
        ssize_t n = send(session->fd, session->out.data(), session->out.size(), MSG_NOSIGNAL);
        if (n > 0) {
            session->out.erase(0, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 1;
        // send returning 0 while bytes are pending counts as a failure.
        return -1;
    }
    return 1;
}
