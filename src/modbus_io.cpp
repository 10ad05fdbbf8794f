/*
 * Opens serial Modbus RTU contexts for two devices on the same port, one with even parity and one
 * with none, and reads registers with limits and retries. Both openers share one helper, which
 * ends the process when no connection can be made. Requests go through modbus_read_timed, which
 * hands back the transaction's errno so that a failure can be classified afterwards. The meter's
 * loop repeats only rejected values, the inverter's also failed transactions. The register buffer
 * holds accepted values only when a checked read returns the requested count.
 */
#include "modbus_io.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "clock.hpp"
#include "notify.hpp"
#include "settings.hpp"
#include "stats.hpp"
#include "stop.hpp"
#include "measurement_validation.hpp"
#include "measurements.hpp"

constexpr int line_baud = 9600;
constexpr int rts_delay_us = 5000;
constexpr uint32_t response_timeout_us = 900000;
// At 9600 baud a character of 10 or 11 bits takes about 1.1 ms, so this allows a gap of roughly
// two characters within a reply.
constexpr uint32_t byte_timeout_us = 2500;
constexpr useconds_t sun_settle_us = 100000;
constexpr useconds_t retry_pause_us = 10000;

static modbus_t *open_rtu_context(const char *tag, char parity, int slave)
{
    modbus_t *ctx = modbus_new_rtu(USB_DEV, line_baud, parity, 8, 1);
    if (ctx == nullptr) {
        fprintf(stderr, "%s: Failed to create the context: %s\n", tag, modbus_strerror(errno));
        exit_failed();
    }
    modbus_set_slave(ctx, slave);
    if (modbus_connect(ctx) == -1) {
        // Printed before modbus_free, which could change errno.
        fprintf(stderr, "%s: Unable to connect: %s\n", tag, modbus_strerror(errno));
        modbus_free(ctx);
        exit_failed();
    }
    modbus_rtu_set_rts_delay(ctx, rts_delay_us);
    // The seconds argument is 0 and libmodbus refuses a microseconds part above 999999, so a wait
    // of a second or more needs the seconds argument.
    modbus_set_response_timeout(ctx, 0, response_timeout_us);
    modbus_set_byte_timeout(ctx, 0, byte_timeout_us);
    return ctx;
}

modbus_t *open_orno_context()
{
    modbus_t *ctx = open_rtu_context("ORNO", 'E', ORNO_SLAVE);
    printf("ORNO: RTS Delay and Timeouts configured.\n");
    return ctx;
}

modbus_t *open_sun_context()
{
    modbus_t *ctx = open_rtu_context("SUN2K", 'N', SUN2000_SLAVE);

    int rts_delay = modbus_rtu_get_rts_delay(ctx);
    uint32_t response_timeout_sec = 0, response_timeout_usec = 0;
    uint32_t byte_timeout_sec = 0, byte_timeout_usec = 0;
    modbus_get_response_timeout(ctx, &response_timeout_sec, &response_timeout_usec);
    modbus_get_byte_timeout(ctx, &byte_timeout_sec, &byte_timeout_usec);
    printf("SUN2K: RTS Delay        %u us\n", (unsigned)rts_delay);
    printf("SUN2K: Response Timeout %u,%06u s\n", response_timeout_sec, response_timeout_usec);
    printf("SUN2K: Byte     Timeout %u,%06u s\n", byte_timeout_sec, byte_timeout_usec);

    // Drops bytes already pending on the port, then lets the line rest 100 ms before the caller's
    // first request.
    modbus_flush(ctx);
    usleep(sun_settle_us);
    return ctx;
}

void close_rtu_context(modbus_t *ctx)
{
    // modbus_free releases the memory without closing the port, so the close comes first.
    modbus_close(ctx);
    modbus_free(ctx);
}

bool modbus_no_reply(int err)
{
    // A frame from another address is noise on the bus (or another device's
    // stray frame): the device asked said nothing.
    return err < MODBUS_ENOBASE || err == EMBBADSLAVE;
}

int modbus_read_timed(modbus_t *ctx, int addr, int nb, uint16_t *dest)
{
    // An RTU reply names no register: a reply that arrived after its time-out
    // would otherwise be taken as the answer to this request.
    modbus_flush(ctx);

    // The monotonic clock: a wall-clock step during the transaction must not
    // show as a negative or huge duration.
    timeval t0 = monotonic_timeval();
    int res = modbus_read_registers(ctx, addr, nb, dest);
    // Saved at once: the clock, the statistics, the watchdog and printf below may all overwrite
    // errno.
    int read_errno = errno;
    timeval t1 = monotonic_timeval();
    stats_read(modbus_get_slave(ctx), res, res >= 0 || !modbus_no_reply(read_errno));
    long ms = (long)elapsed_ms(t0, t1);
    // Every transaction may have waited its whole reply time-out: the
    // watchdog hears from each one, so no row or attempt loop goes unheard.
    notify_watchdog();

    if (res < 0)
        printf("MBUS: modbus_read_registers addr=0x%X nb=%d -> ERR (%s) elapsed=%ldms\n", addr, nb,
               modbus_strerror(read_errno), ms);
    else
        printf("MBUS: modbus_read_registers addr=0x%X nb=%d -> OK (%d) elapsed=%ldms\n", addr, nb, res, ms);
    // Callers report the failure from errno after the call.
    errno = read_errno;
    return res;
}

int is_valid_float(float value, float min_val, float max_val)
{
    // Must come before the range test: comparisons with NaN are false, so NaN would pass as in
    // range.
    if (std::isnan(value)) {
        printf("VALIDATE: WARNING: Value is NaN\n");
        return 0;
    }
    // The constant is the largest finite float, so only an infinity exceeds it.
    if (std::fabs(value) > 3.4028234663852886e38) {
        printf("VALIDATE: WARNING: Value is Inf\n");
        return 0;
    }
    if (value < min_val || value > max_val) {
        printf("VALIDATE: WARNING: Value %.2f out of range [%.2f, %.2f]\n", (double)value, (double)min_val,
               (double)max_val);
        return 0;
    }
    return 1;
}

// Before each attempt: a stop ends the read there, as a failure without a
// verdict on the device (errno ECANCELED).
static bool stopped_before_attempt()
{
    if (!stop_requested())
        return false;
    // modbus_no_reply is true of ECANCELED as well, so a caller that judges silence has to handle
    // a stop separately.
    errno = ECANCELED;
    return true;
}

int read_orno_checked(modbus_t *ctx, int addr, int count, uint16_t *regs, double min_value, double max_value)
{
    for (int attempt = 0; attempt < orno_attempts; attempt++) {
        if (stopped_before_attempt())
            return read_failed;
        int num = modbus_read_timed(ctx, addr, count, regs);
        if (num != count)
            return num;

        int rejected = 0;
        // A float fills two registers, so count must be even: a count of 6 checks the pairs at 0,
        // 2 and 4. The loop goes on after a bad value so that each one is logged.
        for (int n = 0; n < count; n += 2) {
            float value = modbus_get_float_abcd(&regs[n]);
            if (!is_valid_float(value, (float)min_value, (float)max_value)) {
                fprintf(stderr, "ORNO: Rejected register 0x%X, attempt %d/%d\n", addr + n, attempt + 1, orno_attempts);
                rejected = 1;
            }
        }
        if (!rejected)
            return num;
        if (attempt < orno_attempts - 1)
            usleep(retry_pause_us);
    }
    return read_rejected;
}

static int sun_voltage_rejected(int addr, const uint16_t *regs, int attempt)
{
    int rejected = 0;
    for (int n = 0; n < 3; n++) {
        // Registers hold tenths of a volt: 2305 becomes 230.5 V. Three registers are read whatever
        // the count, so the caller must have fetched at least three.
        double value = regs[n] / 10.0;
        if (value < (double)voltage_min || value > (double)voltage_max) {
            fprintf(stderr, "SUN2K: Rejected voltage register %d: %.1f V (%.1f..%.1f), attempt %d/%d\n", addr + n,
                    value, (double)voltage_min, (double)voltage_max, attempt + 1, sun_attempts);
            rejected = 1;
        }
    }
    return rejected;
}

static int sun_value_rejected(const char *id, int addr, const uint16_t *regs, int attempt)
{
    double value = 0.0, min_value = 0.0, max_value = 0.0;
    // An id for which no limits are found is accepted unchecked.
    if (!sun_measurement_limits(id, &value, &min_value, &max_value, regs))
        return 0;
    if (sun_measurement_in_range(id, value, min_value, max_value))
        return 0;
    fprintf(stderr, "SUN2K: Rejected %s register %d: %.3f (%.3f..%.3f%s), attempt %d/%d\n", id, addr, value, min_value,
            max_value, strcmp(id, "Frequency") == 0 ? " or 0" : "", attempt + 1, sun_attempts);
    return 1;
}

int read_sun_watched(modbus_t *ctx, const char *id, int addr, int count, uint16_t *regs, int probe, int *silent)
{
    int last = read_failed;
    int unanswered = 0;
    int attempt = 0;
    // With no reply at all this takes about 10 s: eleven time-outs of 900 ms and ten pauses of 10
    // ms.
    for (; attempt < sun_attempts; attempt++) {
        if (stopped_before_attempt()) {
            *silent = 0;
            return read_failed;
        }
        int num = modbus_read_timed(ctx, addr, count, regs);
        if (num != count) {
            last = read_failed;
            // A short count or an error reply still shows a living device, so only missing replies
            // are counted; a single reply keeps the total below sun_attempts.
            if (num < 0 && modbus_no_reply(errno))
                unanswered++;
            if (probe && unanswered == 1) {
                // Still silent: one request per pass is all it is worth.
                *silent = 1;
                return read_failed;
            }
        } else {
            int rejected = strcmp(id, "voltage") == 0 ? sun_voltage_rejected(addr, regs, attempt)
                                                      : sun_value_rejected(id, addr, regs, attempt);
            if (!rejected) {
                *silent = 0;
                return num;
            }
            last = read_rejected;
        }
        if (attempt < sun_attempts - 1)
            usleep(retry_pause_us);
    }
    *silent = unanswered == sun_attempts;
    // The last attempt decides the result: ten rejections followed by a time-out return
    // read_failed, not read_rejected.
    if (last == read_rejected)
        fprintf(stderr, "SUN2K: %s rejected after %d attempts; not publishing\n", id, sun_attempts);
    else
        fprintf(stderr, "SUN2K: %s read failed after %d attempts; not publishing\n", id, sun_attempts);
    return last;
}

int read_sun_checked(modbus_t *ctx, const char *id, int addr, int count, uint16_t *regs)
{
    int silent = 0;
    // Without probe, a missing reply is retried like any other failure, and the silence verdict is
    // dropped.
    return read_sun_watched(ctx, id, addr, count, regs, 0, &silent);
}
