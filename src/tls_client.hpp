// TLS towards the broker and the store: one verifying OpenSSL context per
// peer, a handshake and its I/O bounded by deadlines, and the peer's TLS
// faults reported once per change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

struct ssl_ctx_st;
struct ssl_st;
struct ssl_session_st;

constexpr size_t tls_fault_size = 192;
constexpr size_t tls_reason_size = 128; // what a fault text quotes

// One TLS peer. Touched by one thread at a time: the one that talks to it.
struct tls_peer {
    const char *tag;     // console tag: "MQTT", "INFLUX"
    const char *name;    // "broker", "store"
    bool resume = false; // offer the last session again (tls_connect's handshakes only)
    struct ssl_ctx_st *ctx = nullptr;
    long verify_error = 0;                     // what the last handshake's certificate check found (X509_V_OK: nothing)
    char fault[tls_fault_size] = "";           // the fault last reported, "" while TLS works
    struct ssl_session_st *session = nullptr;  // the session to offer, or null
    int64_t verified_ms = 0;                   // when the certificate was last checked (monotonic_ms)
    bool no_sni = false;                       // the host is an address: no server name is sent (RFC 6066)
    unsigned long handshakes = 0, resumed = 0; // tls_connect's handshakes that succeeded, and those resumed
};

// A resumed session skips the certificate check, so a session is offered again
// only this long after a full handshake: within one pass (the inverter's batch
// follows the meter's), never across the 5 s rest, so that every pass checks
// the certificate at least once.
constexpr int64_t tls_resume_limit_ms = 4000;

// Makes the peer's context: certificates from cafile (null: the system's
// store), the certificate must name host (a name or an IPv4 address),
// TLS 1.2 at least. 0, or -1 with why in why.
int tls_peer_setup(tls_peer *peer, const char *cafile, const char *host, char *why, size_t size);

// A TLS handshake over the connected socket sock, done by the deadline
// (monotonic_ms). The socket is left non-blocking. The session, or null
// after reporting the fault (see tls_report_fault); null without a report
// when a stop was asked for. Waits here ping the watchdog: for the main
// thread's peer only.
struct ssl_st *tls_connect(tls_peer *peer, int sock, const char *host, int64_t deadline_ms);
// Sends a close_notify if it can go at once, and frees the session.
void tls_close(struct ssl_st *ssl);
// One send or receive by the deadline: the bytes moved, 0 when the peer
// closed the connection, or -1 with errno set (EAGAIN: deadline reached,
// ECANCELED: a stop was asked for, EPROTO: a TLS error).
ssize_t tls_send(struct ssl_st *ssl, const char *data, size_t length, int64_t deadline_ms);
ssize_t tls_recv(struct ssl_st *ssl, char *buf, size_t size, int64_t deadline_ms);

// Reports a TLS fault ("The store's certificate does not verify: ..." or
// "TLS with the store failed: ...") on stderr, unless it is the one last
// reported.
void tls_report_fault(tls_peer *peer, const char *fault);
// A handshake succeeded: after a fault, says so on stdout once.
void tls_report_ok(tls_peer *peer);
// The fault text for a handshake that failed without a certificate verdict:
// the certificate's verdict when the check found one, else reason.
void tls_describe_fault(const tls_peer *peer, const char *reason, char *out, size_t size);
