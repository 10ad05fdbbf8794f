// InfluxDB v2 write client: one HTTP/1.1 POST per batch, over TLS when asked.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tls_client.hpp"

// The slowest link a write is waited for: a request of n bytes may take
// 2 s plus n / influx_min_rate s to send, and its answer 2 s more after
// that, as long as the link keeps carrying at least this many bytes a second
// (16 kbit/s).
constexpr int influx_min_rate = 2000;

// How one post went.
struct s_post_outcome {
    int http_status; // the status of the store's reply; 0 when none was read
    bool timed_out;  // the store took the connection but the request or its answer ran out of time
    bool wants_tls;  // a TLS port answered the plain request (HTTP 400 saying so): nothing about the lines
};

// Posts one request body; 0 on a 2xx status, or -1 after printing why.
int influx_send_post(char *data);
// influx_send_post that also gives the status of the store's reply in
// *http_status, or 0 when no status line was read (no connection, a time-out,
// a reply that is not HTTP, a TLS port answering plain HTTP).
int influx_post(const char *data, int *http_status);
// influx_post that tells how it went.
int influx_post_outcome(const char *data, s_post_outcome *outcome);

// With KWHARVEST_INFLUX_TLS: the store's TLS context and last fault.
extern tls_peer influx_tls_peer;

// One connection to the store: plain TCP, or TLS over it when ssl is set.
struct influx_link {
    int sock;
    struct ssl_st *ssl;
};

// A deadline that many milliseconds from now, on the monotonic clock.
int64_t influx_deadline_ms(int64_t from_now_ms);
// Sends all of data by the deadline; 0, or -1 after printing why.
int influx_send_all(const influx_link &link, const char *data, size_t length, int64_t deadline_ms);
// Reads the response's status line (at most 511 bytes, until CR LF) by the
// deadline and parses its status number; 0, or -1 after printing why.
int influx_read_status(const influx_link &link, int *http_status, int64_t deadline_ms);
