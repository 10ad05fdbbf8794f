// InfluxDB v2 write client: one plain HTTP/1.1 POST per batch.
#pragma once

#include <cstddef>

int influx_send_post(char *data);
int influx_send_all(int sock, const char *data, size_t length);
