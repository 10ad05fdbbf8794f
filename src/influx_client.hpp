// InfluxDB v2 write client: one HTTP/1.1 POST per batch, over TLS when asked.
#pragma once

#include <cstddef>

// Posts one request body; 0 on a 2xx status, or -1 after printing why.
int influx_send_post(char *data);
// influx_send_post that also gives the status of the store's reply in
// *http_status, or 0 when no status line was read (no connection, a time-out,
// a reply that is not HTTP).
int influx_post(const char *data, int *http_status);
#include <cstdint>

#include "tls_client.hpp"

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
