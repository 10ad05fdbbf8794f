#include "influx_client.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "clock.hpp"
#include "console.hpp"
#include "resolver.hpp"
#include "settings.hpp"
#include "stats.hpp"
#include "stop.hpp"

tls_peer influx_tls_peer = {.tag = "INFLUX", .name = "store", .resume = true};

constexpr time_t io_timeout_s = 2;
constexpr int64_t io_timeout_ms = io_timeout_s * 1000;
// A blocked connect, send or receive wakes this often: to ping the watchdog,
// to end at once when a stop was asked for, and to see whether the link
// still keeps its pace.
constexpr int64_t wait_slice_ms = 500;
constexpr size_t header_size = 1024;
constexpr size_t resp_size = 512;
constexpr size_t rest_size = 1024; // what is read after a 400 status line, to tell why
constexpr size_t query_value_size = 256;

int64_t influx_deadline_ms(int64_t from_now_ms)
{
    return monotonic_ms() + from_now_ms;
}

// How one stage of a post ended. A time-out is told apart from a link that
// failed otherwise (closed, reset, no HTTP): only a time-out says the link
// may be too slow for the size of the request.
enum link_result { link_ok, link_failed, link_timed_out, link_stopped };

// Between two slices of a wait (see stop_between_slices): a stop asked for
// ends it, errno ECANCELED.
static bool stopped_waiting()
{
    if (!stop_between_slices())
        return false;
    errno = ECANCELED;
    return true;
}

// A request on its way: when it began to go out and how many bytes were
// handed to the socket since.
struct s_pace {
    int64_t start_ms;
    size_t written;
};

// Whether the link still carries the least rate a write is waited for: after
// the first 2 s, what the peer has taken (what was written less what still
// waits in the socket's send queue) must keep up with influx_min_rate.
static bool keeps_pace(const influx_link &link, const s_pace *pace)
{
    if (pace == nullptr)
        return true;
    int64_t elapsed = monotonic_ms() - pace->start_ms;
    if (elapsed <= io_timeout_ms)
        return true;
    int queued = 0;
    if (ioctl(link.sock, SIOCOUTQ, &queued) != 0)
        return false;
    size_t taken = pace->written > (size_t)queued ? pace->written - (size_t)queued : 0;
    return queued == 0 || (int64_t)taken * 1000 >= (elapsed - io_timeout_ms) * influx_min_rate;
}

// Sets the socket's send or receive time-out to what is left until the
// deadline, so that a peer trickling bytes cannot restart the clock with each
// one. Nothing left: -1 with errno EAGAIN, as a timed-out call gives.
static int arm_timeout(int sock, int option, int64_t deadline_ms)
{
    int64_t left_ms = deadline_ms - influx_deadline_ms(0);
    if (left_ms <= 0) {
        errno = EAGAIN;
        return -1;
    }
    timeval timeout{(time_t)(left_ms / 1000), (suseconds_t)(left_ms % 1000) * 1000};
    setsockopt(sock, SOL_SOCKET, option, &timeout, sizeof timeout);
    return 0;
}

// One send by the deadline: bytes sent, 0 when closed, or -1 with errno.
static ssize_t link_send(const influx_link &link, const char *data, size_t length, int64_t deadline_ms)
{
    if (link.ssl != nullptr)
        return tls_send(link.ssl, data, length, deadline_ms);
    if (arm_timeout(link.sock, SO_SNDTIMEO, deadline_ms) != 0)
        return -1;
    // MSG_NOSIGNAL: a vanished peer gives EPIPE instead of ending the process.
    return send(link.sock, data, length, MSG_NOSIGNAL);
}

static ssize_t link_recv(const influx_link &link, char *buf, size_t size, int64_t deadline_ms)
{
    if (link.ssl != nullptr)
        return tls_recv(link.ssl, buf, size, deadline_ms);
    if (arm_timeout(link.sock, SO_RCVTIMEO, deadline_ms) != 0)
        return -1;
    return recv(link.sock, buf, size, 0);
}

// The deadline of one blocking call: the stage's own, or the end of the
// slice when that comes sooner.
static int64_t slice_deadline(int64_t deadline_ms)
{
    int64_t soon = monotonic_ms() + wait_slice_ms;
    return soon < deadline_ms ? soon : deadline_ms;
}

// After a call that failed with errno: link_ok to go on waiting (its slice
// ran out or a signal came, and the stage still has time and pace),
// link_stopped after a stop asked for, link_timed_out when the stage's time
// is up or the link fell below the least rate (errno EAGAIN then), or
// link_failed for any other error.
static link_result after_call(const influx_link &link, int64_t deadline_ms, const s_pace *pace)
{
    if (errno == ECANCELED)
        return link_stopped;
    if (errno != EAGAIN && errno != EINTR)
        return link_failed;
    if (stopped_waiting())
        return link_stopped;
    if (monotonic_ms() < deadline_ms && keeps_pace(link, pace))
        return link_ok;
    errno = EAGAIN;
    return link_timed_out;
}

static link_result send_paced(const influx_link &link, const char *data, size_t length, int64_t deadline_ms,
                              s_pace *pace)
{
    size_t sent = 0;
    while (sent < length) {
        ssize_t n = link_send(link, data + sent, length - sent, slice_deadline(deadline_ms));
        if (n < 0) {
            link_result result = after_call(link, deadline_ms, pace);
            if (result == link_ok)
                continue;
            perror("INFLUX: Send failed");
            return result;
        }
        if (n == 0) {
            fprintf(stderr, "INFLUX: Connection closed during send\n");
            return link_failed;
        }
        sent += (size_t)n;
        if (pace != nullptr)
            pace->written += (size_t)n;
    }
    return link_ok;
}

int influx_send_all(const influx_link &link, const char *data, size_t length, int64_t deadline_ms)
{
    return send_paced(link, data, length, deadline_ms, nullptr) == link_ok ? 0 : -1;
}

// memmem, not strstr: a NUL byte in the reply must not hide a later CR LF.
static bool holds_crlf(const char *resp, size_t resp_len)
{
    return memmem(resp, resp_len, "\r\n", 2) != nullptr;
}

// Reads at most 511 bytes into resp (resp_size), until a CR LF, and parses
// the status; *resp_len bytes were read.
static link_result read_status_line(const influx_link &link, char *resp, size_t *resp_len, int *http_status,
                                    int64_t deadline_ms, const s_pace *pace)
{
    *resp_len = 0;
    resp[0] = '\0';
    while (!holds_crlf(resp, *resp_len) && *resp_len <= resp_size - 2) {
        ssize_t n = link_recv(link, resp + *resp_len, resp_size - 1 - *resp_len, slice_deadline(deadline_ms));
        if (n < 0) {
            link_result result = after_call(link, deadline_ms, pace);
            if (result == link_ok)
                continue;
            perror("INFLUX: Receive response failed");
            return result;
        }
        if (n == 0) {
            fprintf(stderr, "INFLUX: Connection closed before HTTP response\n");
            return link_failed;
        }
        *resp_len += (size_t)n;
        resp[*resp_len] = '\0';
    }

    *http_status = 0;
    if (!holds_crlf(resp, *resp_len) || sscanf(resp, "HTTP/%*d.%*d %d", http_status) != 1) {
        fprintf(stderr, "INFLUX: Invalid HTTP response\n");
        return link_failed;
    }
    return link_ok;
}

int influx_read_status(const influx_link &link, int *http_status, int64_t deadline_ms)
{
    char resp[resp_size];
    size_t resp_len = 0;
    return read_status_line(link, resp, &resp_len, http_status, deadline_ms, nullptr) == link_ok ? 0 : -1;
}

// Whether a 400 says that plain HTTP reached a TLS port: the texts of Go's
// servers (InfluxDB, VictoriaMetrics) and of nginx. Reads what follows the
// status line, briefly.
static bool answer_wants_tls(const influx_link &link, const char *resp, size_t resp_len, int64_t deadline_ms)
{
    char text[resp_size + rest_size];
    memcpy(text, resp, resp_len);
    size_t len = resp_len;
    int64_t until = influx_deadline_ms(io_timeout_ms / 2);
    if (until > deadline_ms)
        until = deadline_ms;
    while (len < sizeof text - 1) {
        ssize_t n = link_recv(link, text + len, sizeof text - 1 - len, until);
        if (n <= 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        len += (size_t)n;
    }
    static const char *const says_tls[] = {"Client sent an HTTP request to an HTTPS server",
                                           "The plain HTTP request was sent to HTTPS port"};
    for (const char *phrase : says_tls)
        if (memmem(text, len, phrase, strlen(phrase)) != nullptr)
            return true;
    return false;
}

// A query value with everything but the unreserved characters percent-encoded
// (RFC 3986), so that an organisation or bucket name cannot change the query.
// 0, or -1 when it does not fit out.
static int percent_encode(const char *text, char *out, size_t size)
{
    static const char hex[] = "0123456789ABCDEF";
    size_t at = 0;
    for (const unsigned char *c = (const unsigned char *)text; *c != '\0'; c++) {
        bool plain = (*c >= '0' && *c <= '9') || (*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z') || *c == '-' ||
                     *c == '.' || *c == '_' || *c == '~';
        if (at + (plain ? 1 : 3) >= size)
            return -1;
        if (plain) {
            out[at++] = (char)*c;
        } else {
            out[at++] = '%';
            out[at++] = hex[*c >> 4];
            out[at++] = hex[*c & 0xF];
        }
    }
    out[at] = '\0';
    return 0;
}

// The store's address now: the one found at start-up, until a failed
// connection finds another.
static char store_address[resolved_size];
static const char *store_address_from = nullptr;

static const char *current_store_address()
{
    if (store_address_from != influx_address) {
        snprintf(store_address, sizeof store_address, "%s", influx_address);
        store_address_from = influx_address;
    }
    return store_address;
}

// After a failed connection: the name is looked up again (a store behind a
// load balancer may have moved), so that the next post goes where it is now.
static void refresh_store_address()
{
    if (is_ipv4_text(influx_host) || stop_requested())
        return;
    char found[resolved_size], why[128];
    current_store_address();
    if (resolve_ipv4(influx_host, found, (int)io_timeout_ms, why, sizeof why) != 0) {
        fprintf(stderr, "INFLUX: Cannot resolve '%s': %s\n", influx_host, why);
        return;
    }
    if (strcmp(found, store_address) != 0) {
        printf("INFLUX: %s now resolves to %s\n", influx_host, found);
        snprintf(store_address, sizeof store_address, "%s", found);
    }
}

// Once per change: the store's TLS port answered our plain HTTP.
static bool told_wants_tls = false;

// Connects sock by the deadline, in slices (see wait_ready_or_stop), and leaves
// it blocking. 0, or -1 with errno: EINPROGRESS when the time is up (what a
// blocking connect bounded by a send time-out says), ECANCELED after a stop.
static int connect_by(int sock, const sockaddr_in &addr, int64_t deadline_ms)
{
    int flags = fcntl(sock, F_GETFL);
    if (flags < 0 || fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0)
        return -1;
    if (connect(sock, (const sockaddr *)&addr, sizeof addr) != 0) {
        if (errno != EINPROGRESS)
            return -1;
        int ready = wait_ready_or_stop(sock, POLLOUT, deadline_ms, wait_slice_ms);
        if (ready == 0)
            errno = EINPROGRESS;
        if (ready <= 0)
            return -1;
        int error = 0;
        socklen_t length = sizeof error;
        if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            return -1;
        if (error != 0) {
            errno = error;
            return -1;
        }
    }
    return fcntl(sock, F_SETFL, flags);
}

// Everything after the socket exists; the caller closes the link once.
static link_result post_on_link(influx_link *link, const char *data, s_post_outcome *outcome)
{
    int sock = link->sock;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = inet_addr(current_store_address());
    addr.sin_port = htons((uint16_t)influx_port);

    if (connect_by(sock, addr, influx_deadline_ms(io_timeout_ms)) != 0) {
        bool stopped = errno == ECANCELED;
        perror("INFLUX: Connect to InfluxDB failed");
        refresh_store_address();
        return stopped ? link_stopped : link_failed;
    }
    // The handshake has its own time-out; a fault is reported once per change.
    if (influx_tls) {
        link->ssl = tls_connect(&influx_tls_peer, sock, influx_host, influx_deadline_ms(io_timeout_ms));
        if (link->ssl == nullptr)
            return stop_requested() ? link_stopped : link_failed;
    }

    size_t body_len = strlen(data);
    char org[query_value_size], bucket[query_value_size];
    if (percent_encode(influx_org, org, sizeof org) != 0 || percent_encode(influx_bucket, bucket, sizeof bucket) != 0) {
        fprintf(stderr, "INFLUX: HTTP header is too long\n");
        return link_failed;
    }
    char header[header_size];
    int header_len = snprintf(header, sizeof header,
                              "POST /api/v2/write?org=%s&bucket=%s&precision=s HTTP/1.1\r\n"
                              "Host: %s:%d\r\n"
                              "Authorization: Token %s\r\n"
                              "Content-Length: %zu\r\n"
                              "Content-Type: text/plain; charset=utf-8\r\n"
                              "Connection: close\r\n\r\n",
                              org, bucket, influx_host, influx_port, influx_token, body_len);
    if (header_len < 0 || header_len > (int)header_size - 1) {
        fprintf(stderr, "INFLUX: HTTP header is too long\n");
        return link_failed;
    }

    // The request gets 2 s and as long again as its bytes take at the least
    // rate; its answer 2 s more. A link that falls below the rate is given up
    // at once, so a trickling peer cannot stretch either stage.
    s_pace pace{monotonic_ms(), 0};
    int64_t allowance_ms = (int64_t)((size_t)header_len + body_len) * 1000 / influx_min_rate;
    int64_t send_deadline = pace.start_ms + io_timeout_ms + allowance_ms;
    link_result sent = send_paced(*link, header, (size_t)header_len, send_deadline, &pace);
    if (sent == link_ok)
        sent = send_paced(*link, data, body_len, send_deadline, &pace);
    if (sent != link_ok) {
        outcome->timed_out = sent == link_timed_out;
        return sent;
    }

    int64_t sent_ms = monotonic_ms();
    int64_t status_deadline =
        (sent_ms > pace.start_ms + allowance_ms ? sent_ms : pace.start_ms + allowance_ms) + io_timeout_ms;
    char resp[resp_size];
    size_t resp_len = 0;
    int http_status = 0;
    link_result answered = read_status_line(*link, resp, &resp_len, &http_status, status_deadline, &pace);
    if (answered != link_ok) {
        outcome->timed_out = answered == link_timed_out;
        return answered;
    }
    outcome->http_status = http_status;
    if (http_status < 200 || http_status > 299) {
        fprintf(stderr, "INFLUX: ERROR: HTTP %d response from InfluxDB\n", http_status);
        if (http_status == 400 && !influx_tls && answer_wants_tls(*link, resp, resp_len, status_deadline)) {
            outcome->wants_tls = true;
            outcome->http_status = 0;
            if (!told_wants_tls)
                fprintf(stderr, "INFLUX: The store at %s:%d expects TLS: set KWHARVEST_INFLUX_TLS=1\n", influx_host,
                        influx_port);
            told_wants_tls = true;
        }
        return link_failed;
    }
    told_wants_tls = false;
    return link_ok;
}

int influx_send_post(char *data)
{
    int http_status = 0;
    return influx_post(data, &http_status);
}

int influx_post(const char *data, int *http_status)
{
    s_post_outcome outcome{};
    int result = influx_post_outcome(data, &outcome);
    *http_status = outcome.http_status;
    return result;
}

int influx_post_outcome(const char *data, s_post_outcome *outcome)
{
    *outcome = s_post_outcome{};
    // Echoed before any network step, so it shows even when the server is down.
    if (log_influx_data)
        printf("INFLUX: Sending data: %s\n", data);
    // After a stop nothing new goes out: the caller holds the batch.
    if (stop_requested())
        return -1;

    int sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0) {
        perror("INFLUX: Could not create socket for InfluxDB");
        return -1;
    }
    influx_link link{sock, nullptr};
    int result = post_on_link(&link, data, outcome) == link_ok ? 0 : -1;
    static unsigned long failed_in_a_row = 0;
    if (result == 0) {
        unsigned long lines = 0;
        for (const char *c = data; *c != '\0'; c++)
            lines += *c == '\n';
        stats.points_written += lines;
        stats.store_last_write = time(nullptr);
        if (failed_in_a_row > 0)
            console_event(false, "INFLUX: The store takes writes again after %lu failed\n", failed_in_a_row);
        failed_in_a_row = 0;
    } else {
        failed_in_a_row++;
    }
    tls_close(link.ssl);
    close(sock);
    return result;
}
