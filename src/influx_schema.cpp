/*
 * Builds InfluxDB line-protocol text in a fixed-size batch and posts it, or hands it to the spool.
 * A batch is started with its timestamp, lines are appended, then it is sent. Appending to a full
 * batch sets a sticky failure flag, so the builders ignore append results and the send refuses the
 * batch. Sending first settles the batch's time, since points taken under an untrusted clock are
 * re-stamped or held, then posts, and on success lets the spool replay older batches.
 */
#include "influx_schema.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "influx_client.hpp"
#include "influx_spool.hpp"
#include "notify.hpp"
#include "settings.hpp"

static const char *const phases[3] = {"L1", "L2", "L3"};

void influx_batch_init(influx_batch *batch, long long timestamp)
{
    batch->data[0] = '\0';
    batch->length = 0;
    batch->timestamp = timestamp;
    batch->failed = 0;
    // Keeps the monotonic reading beside the wall time, so that restamp_when_trusted can work out
    // the true time later.
    batch->taken = wall_stamp_of(timestamp);
}

// A batch stamped while the clock could not be trusted gets its true time
// once it can; 0, or -1 while it cannot (or the lines would not fit).
static int restamp_when_trusted(influx_batch *batch)
{
    if (batch->taken.trusted)
        return 0;
    if (!wall_clock_trusted())
        return -1;
    // Half as large again as a batch, because re-stamping can lengthen each line; the result must
    // still fit influx_batch_size, terminator included.
    char lines[influx_batch_size + influx_batch_size / 2];
    long long stamp = wall_from_monotonic(batch->taken.mono_ms);
    long n = spool_restamp(batch->data, batch->length, stamp, lines, sizeof lines);
    // The batch is unchanged up to here, so on -1 the caller can still hold it under its original
    // stamp.
    if (n < 0 || (size_t)n >= influx_batch_size)
        return -1;
    memcpy(batch->data, lines, (size_t)n + 1);
    batch->length = (size_t)n;
    batch->timestamp = stamp;
    batch->taken.trusted = true;
    return 0;
}

static int batch_full(influx_batch *batch)
{
    fprintf(stderr, "INFLUX: Batch formatting failed or buffer is full\n");
    batch->failed = 1;
    return -1;
}

// Copies text into the batch with the extra tags put at the end of each
// line's tag set (before its first unescaped blank). 0, or -1 when it does
// not fit.
static int append_tagged(influx_batch *batch, const char *text, size_t length)
{
    size_t tags_len = strlen(influx_tags);
    // Only the local position moves while copying; the batch's length is set once everything has
    // fitted.
    size_t at = batch->length;
    bool in_key = true; // still in the measurement and tags of this line
    for (size_t n = 0; n < length; n++) {
        char c = text[n];
        // A blank after a backslash belongs to a name or tag value and does not end the tag set.
        // With tags ",site=a", "power,device=x value=1 5" becomes "power,device=x,site=a value=1
        // 5". The tags go in as they stand, so they must bring their own leading comma.
        if (in_key && c == ' ' && (n == 0 || text[n - 1] != '\\')) {
            if (at + tags_len >= influx_batch_size)
                return -1;
            memcpy(batch->data + at, influx_tags, tags_len);
            at += tags_len;
            // Later blanks, such as the one before the timestamp, get no tags until a newline
            // starts the next line.
            in_key = false;
        }
        if (c == '\n')
            in_key = true;
        if (at + 1 >= influx_batch_size)
            return -1;
        batch->data[at++] = c;
    }
    batch->data[at] = '\0';
    batch->length = at;
    return 0;
}

// Formats straight into the batch when there are no extra tags; otherwise into a local buffer
// first, since the tags go into the middle of each line. Returns 0, or -1 once the batch has
// failed, after which nothing more is added.
int influx_batch_append(influx_batch *batch, const char *format, ...)
{
    if (batch->failed)
        return -1;

    size_t room = influx_batch_size - batch->length;
    char line[influx_batch_size];
    bool tagged = influx_tags[0] != '\0';
    char *into = tagged ? line : batch->data + batch->length;
    size_t into_size = tagged ? sizeof line : room;
    va_list args;
    va_start(args, format);
    int written = vsnprintf(into, into_size, format, args);
    va_end(args);

    // An exact fit is refused too: its last character went to the terminator.
    if (written < 0 || (size_t)written >= into_size)
        return batch_full(batch);
    if (tagged) {
        size_t before = batch->length;
        if (append_tagged(batch, line, (size_t)written) != 0) {
            // The failed copy may have written over the old terminator, so the text is cut back to
            // the lines that were complete before.
            batch->length = before;
            batch->data[before] = '\0';
            return batch_full(batch);
        }
        return 0;
    }
    batch->length += (size_t)written;
    return 0;
}

// Writes one line per phase from three values. kind is pasted directly after the phase tag, so it
// is either empty or starts with a comma, like ",kind=active". Nine significant digits are enough
// to give back the exact float.
void influx_add_phase_values(influx_batch *batch, const char *measurement, const char *device, const char *kind,
                             const float *values)
{
    for (int n = 0; n < 3; n++)
        influx_batch_append(batch, "%s,device=%s,phase=%s%s value=%.9g %lld\n", measurement, device, phases[n], kind,
                            (double)values[n], batch->timestamp);
}

// Returns 0 when the batch was posted, was empty, or was passed to the spool to wait for a trusted
// clock; -1 when it was invalid or the post failed.
int influx_send_batch(influx_batch *batch)
{
    if (batch->failed || batch->timestamp < 0) {
        fprintf(stderr, "INFLUX: Cannot send invalid batch or timestamp\n");
        return -1;
    }
    if (batch->length == 0)
        return 0;
    // The line that the clock is trusted now counts this batch's points when
    // they are about to get their time.
    unsigned long own_points = 0;
    // Must run before restamp_when_trusted, which marks the batch as trusted. Each point ends in a
    // newline, so counting those counts points.
    if (!batch->taken.trusted && wall_clock_trusted())
        for (size_t at = 0; at < batch->length; at++)
            own_points += batch->data[at] == '\n';
    spool_clock_news(own_points);
    if (restamp_when_trusted(batch) != 0) {
        spool_hold_unstamped(batch->data, batch->length, batch->taken);
        return 0;
    }
    int http_status = 0;
    int result = influx_post(batch->data, &http_status);
    // Called after the post and again after the replay, as both can wait on the network: a request
    // of 4000 bytes may take 4 s to send and 2 s more for its answer.
    notify_watchdog();
    if (result == 0) {
        wall_clock_written(batch->timestamp);
        // Held batches are tried only after a live one got through, so an unreachable store costs
        // one wait per pass.
        spool_replay();
    } else
        spool_after_failure(batch->data, batch->length, http_status);
    notify_watchdog();
    return result;
}

enum sun_line_kind {
    sun_line_status, // unsigned 16-bit integer field
    sun_line_time,   // unsigned 32-bit integer field
    sun_line_signed32,
    sun_line_unsigned32,
    sun_line_unsigned16,
    sun_line_signed16,
};

struct s_sun_mapping {
    const char *id;
    sun_line_kind kind;
    const char *series; // field name for integer lines, measurement and tags otherwise
    // Not used for the status and time kinds, which write the raw integer.
    double divisor;
};

// Looked up in this order; the divisors equal the scales of the register table.
static const s_sun_mapping sun_mapping[] = {
    {"State1", sun_line_status, "state1", 1.0},
    {"Alarm1", sun_line_status, "alarm1", 1.0},
    {"Status", sun_line_status, "status", 1.0},
    {"Fault", sun_line_status, "fault", 1.0},
    {"Start", sun_line_time, "start_time", 1.0},
    {"Shutdown", sun_line_time, "shutdown_time", 1.0},
    {"Time", sun_line_time, "device_time", 1.0},
    {"PV_P", sun_line_signed32, "power,device=sun2k,phase=total,kind=dc_input", 1000.0},
    {"P_active", sun_line_signed32, "power,device=sun2k,phase=total,kind=active", 1000.0},
    {"P_reactive", sun_line_signed32, "power,device=sun2k,phase=total,kind=reactive", 1000.0},
    {"P_peak", sun_line_signed32, "power,device=sun2k,phase=total,kind=active_peak_day", 1000.0},
    {"P_accum", sun_line_unsigned32, "energy,device=sun2k,phase=total,kind=yield_total", 100.0},
    {"P_daily", sun_line_unsigned32, "energy,device=sun2k,phase=total,kind=yield_daily", 100.0},
    {"Frequency", sun_line_unsigned16, "frequency,device=sun2k", 100.0},
    {"Temp", sun_line_signed16, "temperature,device=sun2k,sensor=internal", 10.0},
};

// High word first.
static uint32_t two_registers(const uint16_t *reg)
{
    // Registers 0x0001 and 0x86A0 give 100000. The cast comes before the shift because a uint16_t
    // would be promoted to int, and a high bit would overflow it.
    return ((uint32_t)reg[0] << 16) | reg[1];
}

// Adds the line for one register value, found by its id. The time and 32-bit kinds read reg[1]
// too, so the caller must supply two registers for them. An unknown id fails the whole batch, not
// just this line.
void influx_add_sun_register(influx_batch *batch, const char *id, const uint16_t *reg)
{
    const s_sun_mapping *map = nullptr;
    for (const s_sun_mapping &m : sun_mapping) {
        if (strcmp(id, m.id) == 0) {
            map = &m;
            break;
        }
    }
    if (map == nullptr) {
        fprintf(stderr, "INFLUX: No schema mapping for SUN2K register %s\n", id);
        batch->failed = 1;
        return;
    }

    switch (map->kind) {
    case sun_line_status:
        // The suffix u makes the field an unsigned integer; without one, InfluxDB would store a
        // float.
        influx_batch_append(batch, "inverter_status,device=sun2k %s=%ui %lld\n", map->series, (unsigned)reg[0],
                            batch->timestamp);
        return;
    case sun_line_time:
        influx_batch_append(batch, "device_info,device=sun2k %s=%ui %lld\n", map->series, two_registers(reg),
                            batch->timestamp);
        return;
    case sun_line_signed32:
        // The sign is applied to the joined 32 bits, before dividing: 0xFFFF and 0xFC18 are -1000,
        // written as -1 with divisor 1000. Twelve digits hold any 32-bit value in full.
        influx_batch_append(batch, "%s value=%.12g %lld\n", map->series,
                            (double)(int32_t)two_registers(reg) / map->divisor, batch->timestamp);
        return;
    case sun_line_unsigned32:
        influx_batch_append(batch, "%s value=%.12g %lld\n", map->series, (double)two_registers(reg) / map->divisor,
                            batch->timestamp);
        return;
    case sun_line_unsigned16:
        influx_batch_append(batch, "%s value=%.12g %lld\n", map->series, (double)reg[0] / map->divisor,
                            batch->timestamp);
        return;
    case sun_line_signed16:
        influx_batch_append(batch, "%s value=%.12g %lld\n", map->series, (double)(int16_t)reg[0] / map->divisor,
                            batch->timestamp);
        return;
    }
}

// Sends one pass of readings as a single batch under one timestamp. A group's pointer is read only
// when its ok flag is set, and with no flag set the batch stays empty and nothing is posted.
void influx_send_orno_batch(s_voltage *v, int v_ok, s_current *i, int i_ok, s_power *p, int p_ok, s_energy *w, int w_ok,
                            s_frequency *f, int f_ok, time_t timestamp)
{
    influx_batch batch;
    influx_batch_init(&batch, (long long)timestamp);

    if (v_ok) {
        const float values[3] = {v->U1, v->U2, v->U3};
        influx_add_phase_values(&batch, "voltage", "orno", "", values);
    }
    if (i_ok) {
        const float values[3] = {i->I1, i->I2, i->I3};
        influx_add_phase_values(&batch, "current", "orno", "", values);
    }
    if (p_ok) {
        const float values[3] = {p->P1, p->P2, p->P3};
        influx_add_phase_values(&batch, "power", "orno", ",kind=active", values);
        influx_batch_append(&batch, "power,device=orno,phase=total,kind=active value=%.9g %lld\n", (double)p->P_Tot,
                            batch.timestamp);
    }
    if (w_ok) {
        const float values[3] = {w->W1, w->W2, w->W3};
        influx_add_phase_values(&batch, "energy", "orno", ",kind=active_total", values);
        influx_batch_append(&batch, "energy,device=orno,phase=total,kind=active_total value=%.9g %lld\n",
                            (double)w->W_Tot, batch.timestamp);
    }
    if (f_ok)
        influx_batch_append(&batch, "frequency,device=orno value=%.9g %lld\n", (double)f->Freq, batch.timestamp);

    influx_send_batch(&batch);
}

// Sends the event in a batch of its own, stamped with the current time, with active as a signed
// integer field.
void influx_send_voltage_event(int active)
{
    influx_batch batch;
    influx_batch_init(&batch, (long long)time(nullptr));
    influx_batch_append(&batch, "voltage_event,device=orno,event=fluctuation active=%di %lld\n", active,
                        batch.timestamp);
    influx_send_batch(&batch);
}
