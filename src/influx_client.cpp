#include "influx_client.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "clock.hpp"
#include "settings.hpp"

tls_peer influx_tls_peer = {.tag = "INFLUX", .name = "store", .resume = true};

constexpr time_t io_timeout_s = 2;
constexpr size_t header_size = 1024;
constexpr size_t resp_size = 512;
constexpr size_t query_value_size = 256;

int64_t influx_deadline_ms(int64_t from_now_ms)
{
    return monotonic_ms() + from_now_ms;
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

int influx_send_all(const influx_link &link, const char *data, size_t length, int64_t deadline_ms)
{
    size_t sent = 0;
    while (sent < length) {
        ssize_t n = link_send(link, data + sent, length - sent, deadline_ms);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            perror("INFLUX: Send failed");
            return -1;
        }
        if (n == 0) {
            fprintf(stderr, "INFLUX: Connection closed during send\n");
            return -1;
        }
        sent += (size_t)n;
    }
    return 0;
}

// memmem, not strstr: a NUL byte in the reply must not hide a later CR LF.
static bool holds_crlf(const char *resp, size_t resp_len)
{
    return memmem(resp, resp_len, "\r\n", 2) != nullptr;
}

int influx_read_status(const influx_link &link, int *http_status, int64_t deadline_ms)
{
    char resp[resp_size];
    size_t resp_len = 0;
    resp[0] = '\0';
    while (!holds_crlf(resp, resp_len) && resp_len <= resp_size - 2) {
        ssize_t n = link_recv(link, resp + resp_len, resp_size - 1 - resp_len, deadline_ms);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            perror("INFLUX: Receive response failed");
            return -1;
        }
        if (n == 0) {
            fprintf(stderr, "INFLUX: Connection closed before HTTP response\n");
            return -1;
        }
        resp_len += (size_t)n;
        resp[resp_len] = '\0';
    }

    *http_status = 0;
    if (!holds_crlf(resp, resp_len) || sscanf(resp, "HTTP/%*d.%*d %d", http_status) != 1) {
        fprintf(stderr, "INFLUX: Invalid HTTP response\n");
        return -1;
    }
    return 0;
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

// Everything after the socket exists; the caller closes the link once.
static int post_on_link(influx_link *link, const char *data, int *http_status)
{
    int sock = link->sock;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = inet_addr(influx_address);
    addr.sin_port = htons((uint16_t)influx_port);

    // Set before connecting, so on Linux the send time-out bounds the connect too.
    timeval timeout{io_timeout_s, 0};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);

    if (connect(sock, (const sockaddr *)&addr, sizeof addr) < 0) {
        perror("INFLUX: Connect to InfluxDB failed");
        return -1;
    }
    // The handshake has its own time-out; a fault is reported once per change.
    if (influx_tls) {
        link->ssl = tls_connect(&influx_tls_peer, sock, influx_host, influx_deadline_ms(io_timeout_s * 1000));
        if (link->ssl == nullptr)
            return -1;
    }

    size_t body_len = strlen(data);
    char org[query_value_size], bucket[query_value_size];
    if (percent_encode(influx_org, org, sizeof org) != 0 || percent_encode(influx_bucket, bucket, sizeof bucket) != 0) {
        fprintf(stderr, "INFLUX: HTTP header is too long\n");
        return -1;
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
        return -1;
    }

    // Each limit holds for its whole stage, however the peer paces its bytes.
    int64_t send_deadline = influx_deadline_ms(io_timeout_s * 1000);
    if (influx_send_all(*link, header, (size_t)header_len, send_deadline) != 0 ||
        influx_send_all(*link, data, body_len, send_deadline) != 0)
        return -1;

    if (influx_read_status(*link, http_status, influx_deadline_ms(io_timeout_s * 1000)) != 0) {
        *http_status = 0;
        return -1;
    }
    if (*http_status < 200 || *http_status > 299) {
        fprintf(stderr, "INFLUX: ERROR: HTTP %d response from InfluxDB\n", *http_status);
        return -1;
    }
    return 0;
}

int influx_send_post(char *data)
{
    int http_status = 0;
    return influx_post(data, &http_status);
}

int influx_post(const char *data, int *http_status)
{
    *http_status = 0;
    // Echoed before any network step, so it shows even when the server is down.
    if (log_influx_data)
        printf("INFLUX: Sending data: %s\n", data);

    int sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0) {
        perror("INFLUX: Could not create socket for InfluxDB");
        return -1;
    }
    influx_link link{sock, nullptr};
    int result = post_on_link(&link, data, http_status);
    tls_close(link.ssl);
    close(sock);
    return result;
}
