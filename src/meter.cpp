#include "meter.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <unistd.h>

#include "clock.hpp"
#include "console.hpp"
#include "notify.hpp"
#include "influx_schema.hpp"
#include "modbus_io.hpp"
#include "mqtt_publisher.hpp"
#include "settings.hpp"
#include "stats.hpp"
#include "stop.hpp"
#include "wallclock.hpp"
#include "voltage_quality.hpp"

constexpr useconds_t fast_cycle_pause_us = 10000;
constexpr double deviation_factor = 0.05;

constexpr float current_min = 0.0f, current_max = 63.0f;
constexpr float power_min = -10.0f, power_max = 10.0f;
constexpr float energy_min = 0.0f, energy_max = 1000000.0f;
constexpr float freq_min = 47.0f, freq_max = 53.0f;

// The meter's float is high word first.
static float reg_float(const uint16_t *reg, int offset)
{
    return modbus_get_float_abcd(&reg[offset]);
}

// The voltage block of a normal pass and of a fast cycle.
static s_voltage decode_voltages(const uint16_t *reg)
{
    return s_voltage{reg_float(reg, 0), reg_float(reg, 2), reg_float(reg, 4)};
}

// One of the meter's read blocks: where it lies, how it is checked, what its
// failure lines call it, and the pause after it.
struct s_meter_block {
    int addr;
    int count;   // registers: two per float
    int checked; // read through read_orno_checked with [min, max]; else read once, unchecked
    float min, max;
    const char *name; // "Voltage rejected after ..."
    const char *what; // "Failed to read voltages: ..."
    useconds_t pause_after;
};

static const s_meter_block voltage_block = {14, 6, 1, voltage_min, voltage_max, "Voltage", "voltages", 100000};
static const s_meter_block current_block = {22, 6, 1, current_min, current_max, "Current", "currents", 100000};
static const s_meter_block power_block = {28, 8, 1, power_min, power_max, "Power", "power", 100000};
// The energy counters are read once, without a value test.
static const s_meter_block energy_block = {256, 8, 0, energy_min, energy_max, "Energy", "energy", 10000};
static const s_meter_block frequency_block = {20, 2, 1, freq_min, freq_max, "Frequency", "frequency", 0};

// The wall clock in milliseconds: a voltage sample is placed by the moment it
// was read, and fast samples come some 23 a second.
static int64_t wall_now_ms()
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

static void report_read_failure(int num, const s_meter_block &b)
{
    if (num == read_rejected)
        fprintf(stderr, "ORNO: %s rejected after %d attempts\n", b.name, orno_attempts);
    else
        printf("ORNO: Failed to read %s: %s\n", b.what, modbus_strerror(errno));
}

// Reads a block into reg and tells whether it was read; a block not read is
// reported and its record falls back to the reference. Then the block's pause.
// read_at_ms (when given): the wall clock halfway through the reads.
template <typename Record, typename Decode>
static int read_meter_block(modbus_t *ctx, const s_meter_block &b, uint16_t *reg, Record &current,
                            const Record &reference, Decode decode, int64_t *read_at_ms = nullptr)
{
    int64_t before = wall_now_ms();
    int num = b.checked ? read_orno_checked(ctx, b.addr, b.count, reg, b.min, b.max)
                        : modbus_read_timed(ctx, b.addr, b.count, reg);
    if (read_at_ms != nullptr)
        *read_at_ms = before + (wall_now_ms() - before) / 2;
    int read = num == b.count;
    if (read) {
        current = decode(reg);
    } else {
        report_read_failure(num, b);
        current = reference;
    }
    if (b.pause_after > 0)
        usleep(b.pause_after);
    return read;
}

static int all_valid(const float *values, int count, float min_val, float max_val)
{
    // Stops at the first failure: one warning per quantity at most.
    for (int n = 0; n < count; n++)
        if (!is_valid_float(values[n], min_val, max_val))
            return 0;
    return 1;
}

// The publish test of one quantity: its read flag, then its values left to
// right. Publishes and prints the published line when it passes, the skipped
// line otherwise; returns whether the quantity was handed to MQTT.
template <typename Publish>
static int publish_group(int read_flag, const float *values, int count, float min_val, float max_val, Publish publish,
                         const char *published_line, const char *skipped_line)
{
    if (read_flag && all_valid(values, count, min_val, max_val)) {
        // The publisher's result does not matter: the quantity was handed over.
        publish();
        printf("%s\n", published_line);
        return 1;
    }
    printf("%s\n", skipped_line);
    return 0;
}

void run_meter_cycle(s_loop_state &st)
{
    uint16_t reg[register_block_size];

    modbus_t *ctx = open_orno_context();
    // Its batch is sent after the reads: the stamp remembers its moment.
    time_t orno_timestamp = wall_stamp_now();
    stats_cycle_begin(stats_meter);

    int64_t voltage_read_ms = 0;
    int read_U = read_meter_block(ctx, voltage_block, reg, st.current_voltage, st.prev_voltage, decode_voltages,
                                  &voltage_read_ms);
    int read_I = read_meter_block(ctx, current_block, reg, st.current_current, st.prev_current, [](const uint16_t *r) {
        return s_current{reg_float(r, 0), reg_float(r, 2), reg_float(r, 4)};
    });
    int read_P = read_meter_block(ctx, power_block, reg, st.current_power, st.prev_power, [](const uint16_t *r) {
        return s_power{reg_float(r, 0), reg_float(r, 2), reg_float(r, 4), reg_float(r, 6)};
    });
    int read_W = read_meter_block(ctx, energy_block, reg, st.current_energy, st.prev_energy, [](const uint16_t *r) {
        return s_energy{reg_float(r, 0), reg_float(r, 2), reg_float(r, 4), reg_float(r, 6)};
    });
    int read_F = read_meter_block(ctx, frequency_block, reg, st.current_freq, st.prev_freq,
                                  [](const uint16_t *r) { return s_frequency{reg_float(r, 0)}; });

    close_rtu_context(ctx);
    notify_watchdog();
    // Offline from a cycle in which none of its reads got any reply; reads
    // left out for a stop say nothing of the meter.
    bool answered = stats.device[stats_meter].replied;
    if (answered || !stop_requested()) {
        if (!answered && stats.device[stats_meter].online != 0)
            console_event(true, "ORNO: No answer from the meter\n");
        else if (answered && stats.device[stats_meter].online == 0)
            console_event(false, "ORNO: The meter answers again\n");
        mqtt_device_status(stats_meter, answered);
    }

    check_voltage_fluctuation(st, read_U, st.current_voltage);
    if (read_U)
        voltage_quality_sample(voltage_read_ms, st.current_voltage);

    if (st.first_run) {
        st.prev_voltage = st.current_voltage;
        st.prev_current = st.current_current;
        st.prev_power = st.current_power;
        st.prev_energy = st.current_energy;
        st.prev_freq = st.current_freq;
        st.first_run = 0;
        printf("ORNO: First run, buffering initial measurements.\n");
        return;
    }

    s_meter_send s;
    apply_spike_filter(st, s);

    // Each publish test starts with the read flag, so a quantity not read this
    // pass is never republished from the reference. For energy this matters
    // most: the reference (or the zero start value) would show the counter
    // falling and rising again.
    const s_voltage &v = s.send_voltage;
    printf("ORNO: Voltages: L1=%.1f V, L2=%.1f V, L3=%.1f V\n", (double)v.U1, (double)v.U2, (double)v.U3);
    const float u[3] = {v.U1, v.U2, v.U3};
    int valid_U = publish_group(
        read_U, u, 3, voltage_min, voltage_max, [&] { mqtt_send_U(v.U1, v.U2, v.U3); },
        "ORNO: MQTT: Published voltages", "ORNO: MQTT: Skipping voltages - invalid values");

    const s_current &c = s.send_current;
    printf("ORNO: Currents: L1=%.2f A, L2=%.2f A, L3=%.2f A\n", (double)c.I1, (double)c.I2, (double)c.I3);
    const float i[3] = {c.I1, c.I2, c.I3};
    int valid_I = publish_group(
        read_I, i, 3, current_min, current_max, [&] { mqtt_send_I(c.I1, c.I2, c.I3); },
        "ORNO: MQTT: Published currents", "ORNO: MQTT: Skipping currents - invalid values");

    const s_power &p = s.send_power;
    printf("ORNO: Power: Total=%.3f kW, L1=%.3f kW, L2=%.3f kW, L3=%.3f kW\n", (double)p.P_Tot, (double)p.P1,
           (double)p.P2, (double)p.P3);
    const float pw[4] = {p.P_Tot, p.P1, p.P2, p.P3};
    int valid_P = publish_group(
        read_P, pw, 4, power_min, power_max, [&] { mqtt_send_P(p.P_Tot, p.P1, p.P2, p.P3); },
        "ORNO: MQTT: Published power", "ORNO: MQTT: Skipping power - invalid values");

    const s_energy &w = s.send_energy;
    printf("ORNO: Energy: Total=%.3f kWh, L1=%.3f kWh, L2=%.3f kWh, L3=%.3f kWh\n", (double)w.W_Tot, (double)w.W1,
           (double)w.W2, (double)w.W3);
    const float e[4] = {w.W_Tot, w.W1, w.W2, w.W3};
    int valid_W = publish_group(
        read_W, e, 4, energy_min, energy_max, [&] { mqtt_send_W(w.W_Tot, w.W1, w.W2, w.W3); },
        "ORNO: MQTT: Published energy", "ORNO: MQTT: Skipping energy - invalid values");

    const s_frequency &f = s.send_freq;
    printf("ORNO: Frequency: %.4f Hz\n", (double)f.Freq);
    int valid_F = publish_group(
        read_F, &f.Freq, 1, freq_min, freq_max, [&] { mqtt_send_Hz(f.Freq); }, "ORNO: MQTT: Published frequency",
        "ORNO: MQTT: Skipping frequency - invalid value");

    influx_send_orno_batch(&s.send_voltage, valid_U && read_U && !s.spike_U, &s.send_current,
                           valid_I && read_I && !s.spike_I, &s.send_power, valid_P && read_P && !s.spike_P,
                           &s.send_energy, valid_W && read_W && !s.spike_W, &s.send_freq,
                           valid_F && read_F && !s.spike_F, orno_timestamp);
}

// Products are formed in double with the factor as written; a NaN on either
// side makes every comparison false, so it never counts as a spike.
static int outside_band(float cur, float ref)
{
    if (ref == 0.0f)
        return 0;
    return (double)cur > (double)ref * 1.8 || (double)cur < (double)ref * 0.2;
}

void apply_spike_filter(s_loop_state &st, s_meter_send &out)
{
    const s_voltage &cv = st.current_voltage;
    const s_voltage &rv = st.prev_voltage;
    out.spike_U = outside_band(cv.U1, rv.U1) | outside_band(cv.U2, rv.U2) | outside_band(cv.U3, rv.U3);
    if (out.spike_U) {
        out.send_voltage = st.prev_voltage;
        printf("ORNO: Voltage spike detected. Sending previous values.\n");
    } else {
        out.send_voltage = st.current_voltage;
    }
    st.prev_voltage = st.current_voltage;

    const s_current &ci = st.current_current;
    const s_current &ri = st.prev_current;
    out.spike_I = outside_band(ci.I1, ri.I1) | outside_band(ci.I2, ri.I2) | outside_band(ci.I3, ri.I3);
    if (out.spike_I) {
        out.send_current = st.prev_current;
        printf("ORNO: Current spike detected. Sending previous values.\n");
    } else {
        out.send_current = st.current_current;
    }
    st.prev_current = st.current_current;

    out.spike_P = 0;
    if (st.prev_power.P_Tot != 0.0f) {
        // The difference and both absolute values stay in single precision.
        float diff = std::fabs(st.current_power.P_Tot - st.prev_power.P_Tot);
        float ref = std::fabs(st.prev_power.P_Tot);
        out.spike_P = (double)diff > (double)ref * 0.8;
    }
    if (out.spike_P) {
        out.send_power = st.prev_power;
        printf("ORNO: Power spike detected. Sending previous values.\n");
    } else {
        out.send_power = st.current_power;
    }
    st.prev_power = st.current_power;

    // Energy and frequency keep their reference through a spike, so a lasting
    // drop of the counter stays held back.
    out.spike_W = 0;
    float rw = st.prev_energy.W_Tot;
    float cw = st.current_energy.W_Tot;
    if (rw != 0.0f)
        out.spike_W = (double)cw > (double)rw * 1.8 || cw < rw;
    if (out.spike_W) {
        out.send_energy = st.prev_energy;
        printf("ORNO: Energy spike/drop detected. Sending previous values.\n");
    } else {
        out.send_energy = st.current_energy;
        st.prev_energy = st.current_energy;
    }

    out.spike_F = 0;
    float rf = st.prev_freq.Freq;
    float cf = st.current_freq.Freq;
    if (rf != 0.0f)
        out.spike_F = (double)cf > (double)rf * 1.05 || (double)cf < (double)rf * 0.95;
    if (out.spike_F) {
        out.send_freq = st.prev_freq;
        printf("ORNO: Frequency spike detected. Sending previous values.\n");
    } else {
        out.send_freq = st.current_freq;
        st.prev_freq = st.current_freq;
    }
}

int read_orno_voltage_only(modbus_t *ctx, s_voltage *voltage)
{
    uint16_t reg[register_block_size];
    const s_meter_block &b = voltage_block;
    int num = read_orno_checked(ctx, b.addr, b.count, reg, b.min, b.max);
    if (num == b.count) {
        *voltage = decode_voltages(reg);
        return 0;
    }
    report_read_failure(num, b);
    return -1;
}

void run_fast_voltage_cycle(s_loop_state &st)
{
    printf("ORNO: Fast voltage reading mode active\n");
    modbus_t *ctx = open_orno_context();

    s_voltage fast_voltage;
    // The sample is placed by its own moment, halfway through its read (not
    // by the cycle's start: a read just after an interval's boundary counts
    // in the interval after it); the stamp tells whether the clock was
    // trusted then.
    wall_stamp_now();
    int64_t before = wall_now_ms();
    int got = read_orno_voltage_only(ctx, &fast_voltage);
    int64_t sampled_at_ms = before + (wall_now_ms() - before) / 2;
    if (got == 0) {
        printf("ORNO: Fast mode voltages: L1=%.1f V, L2=%.1f V, L3=%.1f V\n", (double)fast_voltage.U1,
               (double)fast_voltage.U2, (double)fast_voltage.U3);
        const float u[3] = {fast_voltage.U1, fast_voltage.U2, fast_voltage.U3};
        if (all_valid(u, 3, voltage_min, voltage_max)) {
            mqtt_send_U(fast_voltage.U1, fast_voltage.U2, fast_voltage.U3);
            printf("ORNO: MQTT: Published fast voltage readings\n");
            voltage_buffer_push(st, fast_voltage);
            voltage_quality_sample(sampled_at_ms, fast_voltage);
        }
    }

    close_rtu_context(ctx);
    usleep(fast_cycle_pause_us);
}

void voltage_buffer_push(s_loop_state &st, const s_voltage &v)
{
    st.voltage_buffer_L1[st.voltage_buffer_index] = v.U1;
    st.voltage_buffer_L2[st.voltage_buffer_index] = v.U2;
    st.voltage_buffer_L3[st.voltage_buffer_index] = v.U3;
    st.voltage_buffer_index = (st.voltage_buffer_index + 1) % ring_size;
    if (st.voltage_buffer_items < ring_size)
        st.voltage_buffer_items++;
}

// The absolute difference is formed in single precision, the threshold in
// double; equal to the threshold is no fluctuation.
static int departs(float sample, float avg)
{
    return (double)std::fabs(sample - avg) > (double)avg * deviation_factor;
}

int voltage_fluctuation_found(s_loop_state &st, int read_U, const s_voltage &current_voltage)
{
    if (read_U)
        voltage_buffer_push(st, current_voltage);

    float avg_L1 = 0.0f, avg_L2 = 0.0f, avg_L3 = 0.0f;
    for (int n = 0; n < st.voltage_buffer_items; n++) {
        avg_L1 += st.voltage_buffer_L1[n];
        avg_L2 += st.voltage_buffer_L2[n];
        avg_L3 += st.voltage_buffer_L3[n];
    }
    if (st.voltage_buffer_items > 0) {
        float items = (float)st.voltage_buffer_items;
        avg_L1 /= items;
        avg_L2 /= items;
        avg_L3 /= items;
    }

    if (!read_U)
        return 0;
    return departs(current_voltage.U1, avg_L1) || departs(current_voltage.U2, avg_L2) ||
           departs(current_voltage.U3, avg_L3);
}

void check_voltage_fluctuation(s_loop_state &st, int read_U, const s_voltage &current_voltage)
{
    if (!voltage_fluctuation_found(st, read_U, current_voltage))
        return;

    // A detection does not look at whether an episode is already open.
    printf("ORNO: Voltage fluctuation detected! Switching to high frequency polling for %d seconds.\n", fast_window_s);
    stats.fast_episodes++;
    mqtt_send("/energy/orno/fluct", "on");
    influx_send_voltage_event(1);
    st.high_frequency_mode_end_time = monotonic_seconds() + fast_window_s;
    st.high_frequency_mode_active = 1;
}

void close_high_frequency_mode(s_loop_state &st)
{
    if (!st.high_frequency_mode_active)
        return;
    // Always the window length, whatever the episode's real length.
    printf("ORNO: High frequency mode ended after %d seconds.\n", fast_window_s);
    mqtt_send("/energy/orno/fluct", "off");
    influx_send_voltage_event(0);
    st.high_frequency_mode_active = 0;
}
