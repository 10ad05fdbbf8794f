// InfluxDB v2 write client: one plain HTTP/1.1 POST per batch.
#pragma once

#include <cstddef>

int influx_send_post(char *data);
int influx_send_all(int sock, const char *data, size_t length);
// Reads the response's status line (at most 511 bytes, until CR LF) and
// parses its status number; 0, or -1 after printing why.
int influx_read_status(int sock, int *http_status);
