// Modbus acquisition: per-cycle RTU contexts, the timed register read every
// read goes through, and the validated reads with their retries.
#pragma once

#include <cstdint>
#include <sys/time.h>

#include <modbus/modbus.h>

modbus_t *open_orno_context();
modbus_t *open_sun_context();
void close_rtu_context(modbus_t *ctx);

// The monotonic clock as a timeval, for durations only.
timeval monotonic_timeval();
// Whole milliseconds between two clock readings, truncated toward zero.
int64_t elapsed_ms(const timeval &t0, const timeval &t1);
int modbus_read_timed(modbus_t *ctx, int addr, int nb, uint16_t *dest);

int is_valid_float(float value, float min_val, float max_val);
int read_orno_checked(modbus_t *ctx, int addr, int count, uint16_t *regs, double min_value, double max_value);
int read_sun_checked(modbus_t *ctx, const char *id, int addr, int count, uint16_t *regs);
// read_sun_checked that also tells whether the inverter is silent: *silent is
// set when every attempt ended in a time-out (no reply at all; an exception,
// a bad CRC or a rejected value is a reply). With probe set, a first attempt
// that times out ends the read at once, without the "after 11 attempts" line.
int read_sun_watched(modbus_t *ctx, const char *id, int addr, int count, uint16_t *regs, int probe, int *silent);
