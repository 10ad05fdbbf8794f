// Modbus acquisition: per-cycle RTU contexts, the timed register read every
// read goes through, and the validated reads with their retries.
#pragma once

#include <cstdint>

#include <modbus/modbus.h>

// Results of the reads below, beside a count of registers.
constexpr int read_failed = -1;   // the Modbus transaction failed; the reason is in errno
constexpr int read_rejected = -2; // the registers arrived, but their values were rejected in every attempt

constexpr int orno_attempts = 3; // a meter block's reads, retrying only rejected values
constexpr int sun_attempts = 11; // an inverter block's reads, retrying failures and rejections

// Returns a connected, configured meter (8E1) or inverter (8N1) context on
// USB_DEV, never null: a context that cannot be created or connected prints
// why and ends the process with status 1 (exit_failed: the goodbye first).
modbus_t *open_orno_context();
modbus_t *open_sun_context();
// Closes and frees ctx.
void close_rtu_context(modbus_t *ctx);

// Whether a failed transaction's errno says no reply came at all: a
// time-out, or the line's own fault (an I/O error, a closed or vanished
// device), or a frame from another address (noise). libmodbus' other codes
// (an exception, a bad CRC, a short frame) come from a reply that bears the
// device's address: the device answers.
bool modbus_no_reply(int err);

// Reads nb holding registers from addr into dest (nb registers of room) after
// discarding whatever is pending, prints one MBUS: line and pings the
// watchdog. Returns nb, or read_failed with errno kept for the caller.
int modbus_read_timed(modbus_t *ctx, int addr, int nb, uint16_t *dest);

// 1 when value is finite and within [min_val, max_val], else 0 after one
// VALIDATE: warning.
int is_valid_float(float value, float min_val, float max_val);
// Reads count registers (floats, high word first) and checks each value
// against [min_value, max_value], up to orno_attempts times. Returns count,
// read_failed (errno kept; no retry) or read_rejected. A stop asked for ends
// it before its next attempt: read_failed with errno ECANCELED, no line.
int read_orno_checked(modbus_t *ctx, int addr, int count, uint16_t *regs, double min_value, double max_value);
// Reads count registers and applies the inverter's limits for id ("voltage":
// the three phase voltages), up to sun_attempts times. Returns count,
// read_failed or read_rejected after printing the outcome; after a stop asked
// for, read_failed (errno ECANCELED) before its next attempt, without a line.
int read_sun_checked(modbus_t *ctx, const char *id, int addr, int count, uint16_t *regs);
// read_sun_checked that also tells whether the inverter is silent: *silent is
// set when no attempt got any reply (modbus_no_reply; an exception, a bad CRC
// or a rejected value is a reply). With probe set, a first attempt without a
// reply ends the read at once, without the "after 11 attempts" line.
// A read ended by a stop leaves *silent 0: it says nothing of the device.
int read_sun_watched(modbus_t *ctx, const char *id, int addr, int count, uint16_t *regs, int probe, int *silent);
