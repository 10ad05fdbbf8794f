// InfluxDB line protocol: the bounded batch of one pass and the lines each
// measurement writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "measurements.hpp"
#include "wallclock.hpp"

constexpr size_t influx_batch_size = 4096;

struct influx_batch {
    char data[influx_batch_size];
    size_t length;
    long long timestamp; // negative: invalid
    int failed;          // sticky until the batch is started again
    s_stamp taken;       // when the timestamp was taken, and whether the clock could be trusted then
};

void influx_batch_init(influx_batch *batch, long long timestamp);
int influx_batch_append(influx_batch *batch, const char *format, ...) __attribute__((format(printf, 2, 3)));
void influx_add_phase_values(influx_batch *batch, const char *measurement, const char *device, const char *kind,
                             const float *values);
int influx_send_batch(influx_batch *batch);

void influx_add_sun_register(influx_batch *batch, const char *id, const uint16_t *reg);
void influx_send_orno_batch(s_voltage *v, int v_ok, s_current *i, int i_ok, s_power *p, int p_ok, s_energy *w, int w_ok,
                            s_frequency *f, int f_ok, time_t timestamp);
void influx_send_voltage_event(int active);
