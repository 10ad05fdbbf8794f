#include "tls_client.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <ctime>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "clock.hpp"
#include "stop.hpp"

// Records the first certificate fault of a handshake on its peer, so that the
// reason outlives a session the MQTT library frees at once. The verdict
// itself stays OpenSSL's.
static int tls_verify(int ok, X509_STORE_CTX *store)
{
    if (ok)
        return ok;
    SSL *ssl = (SSL *)X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx());
    tls_peer *peer = ssl != nullptr ? (tls_peer *)SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)) : nullptr;
    if (peer != nullptr && peer->verify_error == X509_V_OK)
        peer->verify_error = X509_STORE_CTX_get_error(store);
    return ok;
}

// Keeps the newest session of a resuming peer (TLS 1.3 sends it after the
// handshake, read with the reply): 1, the reference is ours.
static int tls_new_session(SSL *ssl, SSL_SESSION *session)
{
    tls_peer *peer = (tls_peer *)SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl));
    if (peer == nullptr || !peer->resume)
        return 0;
    SSL_SESSION_free(peer->session);
    peer->session = session;
    return 1;
}

// Sends no server name to a peer named by its address, whoever set one on
// the session (libmosquitto sets the host it was given): RFC 6066 allows
// names only.
static void tls_info(const SSL *ssl, int where, int)
{
    tls_peer *peer = (tls_peer *)SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl));
    if ((where & SSL_CB_HANDSHAKE_START) != 0 && peer != nullptr && peer->no_sni)
        SSL_set_tlsext_host_name(const_cast<SSL *>(ssl), nullptr);
}

// While an OpenSSL call writes to the socket: a peer that has gone gives
// EPIPE, never a SIGPIPE that would end the process, whatever the process
// did with the signal. The signal is blocked for the thread, and one the
// call raised is taken before it is unblocked.
struct s_no_sigpipe {
    sigset_t pipe_set, old_set;
    bool was_pending;
    s_no_sigpipe()
    {
        sigemptyset(&pipe_set);
        sigaddset(&pipe_set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
        sigset_t pending;
        sigpending(&pending);
        was_pending = sigismember(&pending, SIGPIPE) == 1;
    }
    ~s_no_sigpipe()
    {
        int saved_errno = errno; // what the call left is the caller's
        sigset_t pending;
        sigpending(&pending);
        if (!was_pending && sigismember(&pending, SIGPIPE) == 1) {
            timespec none{0, 0};
            sigtimedwait(&pipe_set, nullptr, &none);
        }
        pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
        errno = saved_errno;
    }
    s_no_sigpipe(const s_no_sigpipe &) = delete;
    s_no_sigpipe &operator=(const s_no_sigpipe &) = delete;
};

static void tls_forget_session(tls_peer *peer)
{
    SSL_SESSION_free(peer->session);
    peer->session = nullptr;
}

// The reason of OpenSSL's last queued error ("wrong version number"), or null.
static const char *openssl_reason()
{
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    return e != 0 ? ERR_reason_error_string(e) : nullptr;
}

// The folder of the system's CA certificates; SSL_CERT_DIR may name another,
// as for every OpenSSL program.
static const char *system_ca_dir()
{
    const char *dir = getenv(X509_get_default_cert_dir_env());
    return dir != nullptr && dir[0] != '\0' ? dir : X509_get_default_cert_dir();
}

int tls_peer_setup(tls_peer *peer, const char *cafile, const char *host, char *why, size_t size)
{
    peer->verify_error = X509_V_OK;
    peer->fault[0] = '\0';
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) {
        snprintf(why, size, "cannot make a TLS context");
        return -1;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, tls_verify);
    SSL_CTX_set_app_data(ctx, peer);
    SSL_CTX_set_info_callback(ctx, tls_info);
    if (peer->resume) {
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
        SSL_CTX_sess_set_new_cb(ctx, tls_new_session);
    }
    // The system's store by its hashed folder: certificates are read as a
    // chain needs them. The whole bundle would cost about 1 MiB of heap.
    const char *from = cafile != nullptr ? cafile : system_ca_dir();
    int loaded =
        cafile != nullptr ? SSL_CTX_load_verify_locations(ctx, cafile, nullptr) : SSL_CTX_load_verify_dir(ctx, from);
    if (loaded != 1) {
        // A file that cannot be opened says why in errno, not in OpenSSL's queue.
        FILE *file = cafile != nullptr ? fopen(cafile, "r") : nullptr;
        const char *reason = cafile != nullptr && file == nullptr ? strerror(errno) : openssl_reason();
        if (file != nullptr)
            fclose(file);
        snprintf(why, size, "cannot load the certificates of '%s': %s", from,
                 reason != nullptr ? reason : "unknown error");
        SSL_CTX_free(ctx);
        return -1;
    }
    // The certificate must name the host as it was given: a name, or an address.
    X509_VERIFY_PARAM *param = SSL_CTX_get0_param(ctx);
    in_addr ip;
    peer->no_sni = inet_pton(AF_INET, host, &ip) == 1;
    int named = peer->no_sni ? X509_VERIFY_PARAM_set1_ip_asc(param, host) : X509_VERIFY_PARAM_set1_host(param, host, 0);
    if (named != 1) {
        snprintf(why, size, "cannot check certificates for '%s'", host);
        SSL_CTX_free(ctx);
        return -1;
    }
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    peer->ctx = ctx;
    return 0;
}

void tls_describe_fault(const tls_peer *peer, const char *reason, char *out, size_t size)
{
    if (peer->verify_error != X509_V_OK)
        snprintf(out, size, "The %s's certificate does not verify: %s", peer->name,
                 X509_verify_cert_error_string(peer->verify_error));
    else
        snprintf(out, size, "TLS with the %s failed: %s", peer->name, reason);
}

void tls_report_fault(tls_peer *peer, const char *fault)
{
    if (strcmp(peer->fault, fault) == 0)
        return;
    snprintf(peer->fault, sizeof peer->fault, "%s", fault);
    fprintf(stderr, "%s: %s\n", peer->tag, fault);
}

void tls_report_ok(tls_peer *peer)
{
    if (peer->fault[0] == '\0')
        return;
    peer->fault[0] = '\0';
    printf("%s: TLS with the %s works again\n", peer->tag, peer->name);
}

// A wait for the socket wakes this often, to ping the watchdog and to end at
// once when a stop was asked for.
constexpr int64_t tls_wait_slice_ms = 500;

// After an OpenSSL call returned ret: waits until the socket is ready for
// what the call asked, by the deadline. true: call again. false: it failed,
// with errno EAGAIN at the deadline, ECANCELED after a stop asked for,
// EPROTO on a TLS error, 0 when the peer closed the connection cleanly.
static bool tls_wait(SSL *ssl, int ret, int64_t deadline_ms)
{
    int err = SSL_get_error(ssl, ret);
    short events;
    if (err == SSL_ERROR_WANT_READ) {
        events = POLLIN;
    } else if (err == SSL_ERROR_WANT_WRITE) {
        events = POLLOUT;
    } else if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && errno == 0)) {
        errno = 0;
        return false;
    } else {
        if (err != SSL_ERROR_SYSCALL)
            errno = EPROTO;
        return false;
    }
    int ready = wait_ready_or_stop(SSL_get_fd(ssl), events, deadline_ms, tls_wait_slice_ms);
    if (ready == 0)
        errno = EAGAIN;
    return ready > 0;
}

struct ssl_st *tls_connect(tls_peer *peer, int sock, const char *host, int64_t deadline_ms)
{
    char reason[tls_reason_size];
    char fault[tls_fault_size];
    SSL *ssl = SSL_new(peer->ctx);
    int flags = fcntl(sock, F_GETFL);
    if (ssl == nullptr || SSL_set_fd(ssl, sock) != 1 || flags < 0 || fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0) {
        snprintf(reason, sizeof reason, "cannot start a session");
        SSL_free(ssl);
        peer->verify_error = X509_V_OK;
        tls_describe_fault(peer, reason, fault, sizeof fault);
        tls_report_fault(peer, fault);
        return nullptr;
    }
    // SNI carries names only, never an address.
    in_addr ip;
    if (inet_pton(AF_INET, host, &ip) != 1)
        SSL_set_tlsext_host_name(ssl, host);

    if (peer->session != nullptr && monotonic_ms() - peer->verified_ms < tls_resume_limit_ms)
        SSL_set_session(ssl, peer->session);
    // TLS 1.2 hands over the new session during the handshake (see
    // tls_new_session), TLS 1.3 after it.
    SSL_SESSION *offered = peer->session;
    peer->verify_error = X509_V_OK;
    for (;;) {
        ERR_clear_error();
        errno = 0;
        int ret;
        {
            s_no_sigpipe guard;
            ret = SSL_connect(ssl);
        }
        if (ret == 1)
            break;
        if (tls_wait(ssl, ret, deadline_ms))
            continue;
        if (errno == ECANCELED) {
            // Stopping: no fault of the peer's.
            SSL_free(ssl);
            return nullptr;
        }
        const char *tls_reason = openssl_reason();
        if (errno == EAGAIN)
            snprintf(reason, sizeof reason, "the handshake did not finish in time");
        else if (tls_reason != nullptr)
            snprintf(reason, sizeof reason, "%s", tls_reason);
        else if (errno == 0)
            snprintf(reason, sizeof reason, "the connection was closed during the handshake");
        else
            snprintf(reason, sizeof reason, "%s", strerror(errno));
        SSL_free(ssl);
        tls_forget_session(peer);
        tls_describe_fault(peer, reason, fault, sizeof fault);
        tls_report_fault(peer, fault);
        return nullptr;
    }
    peer->handshakes++;
    if (SSL_session_reused(ssl)) {
        peer->resumed++;
    } else {
        if (peer->session == offered)
            tls_forget_session(peer); // the new one comes with the reply
        peer->verified_ms = monotonic_ms();
    }
    tls_report_ok(peer);
    return ssl;
}

void tls_close(struct ssl_st *ssl)
{
    if (ssl == nullptr)
        return;
    {
        s_no_sigpipe guard;
        SSL_shutdown(ssl); // on a non-blocking socket: sent if it can go now
    }
    SSL_free(ssl);
}

ssize_t tls_send(struct ssl_st *ssl, const char *data, size_t length, int64_t deadline_ms)
{
    for (;;) {
        ERR_clear_error();
        errno = 0;
        int n;
        {
            s_no_sigpipe guard;
            n = SSL_write(ssl, data, length > INT32_MAX ? INT32_MAX : (int)length);
        }
        if (n > 0)
            return n;
        if (!tls_wait(ssl, n, deadline_ms))
            return errno == 0 ? 0 : -1;
    }
}

ssize_t tls_recv(struct ssl_st *ssl, char *buf, size_t size, int64_t deadline_ms)
{
    for (;;) {
        ERR_clear_error();
        errno = 0;
        int n;
        {
            s_no_sigpipe guard;
            n = SSL_read(ssl, buf, size > INT32_MAX ? INT32_MAX : (int)size);
        }
        if (n > 0)
            return n;
        if (!tls_wait(ssl, n, deadline_ms))
            return errno == 0 ? 0 : -1;
    }
}
