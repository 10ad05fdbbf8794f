// The meter's float decoding, validation, spike filter and voltage rings for
// any 32-bit patterns: no undefined behaviour, and the filter keeps its rules.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <modbus/modbus.h>

#include "meter.hpp"
#include "modbus_io.hpp"

namespace
{

constexpr int fields = 15; // U1..3, I1..3, P_Tot..P3, W_Tot..W3, Freq

void unpack(const uint8_t *data, float *out)
{
    for (int n = 0; n < fields; n++) {
        const uint16_t regs[2] = {(uint16_t)(data[4 * n] << 8 | data[4 * n + 1]),
                                  (uint16_t)(data[4 * n + 2] << 8 | data[4 * n + 3])};
        out[n] = modbus_get_float_abcd(regs);
    }
}

bool same_bits(float a, float b)
{
    return memcmp(&a, &b, sizeof a) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 * fields * 4 + 1)
        return 0;
    float prev[fields], cur[fields];
    unpack(data, prev);
    unpack(data + fields * 4, cur);

    static const float ranges[][2] = {{150, 280}, {0, 63}, {-10, 10}, {0, 1000000}, {47, 53}};
    static const int quantity_of[fields] = {0, 0, 0, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4};
    for (int n = 0; n < fields; n++) {
        const float *r = ranges[quantity_of[n]];
        if (is_valid_float(cur[n], r[0], r[1]) && !(std::isfinite(cur[n]) && cur[n] >= r[0] && cur[n] <= r[1]))
            abort();
    }

    s_loop_state st;
    loop_state_init(st);
    st.first_run = 0;
    memcpy(&st.prev_voltage, prev, 3 * sizeof(float));
    memcpy(&st.prev_current, prev + 3, 3 * sizeof(float));
    memcpy(&st.prev_power, prev + 6, 4 * sizeof(float));
    memcpy(&st.prev_energy, prev + 10, 4 * sizeof(float));
    memcpy(&st.prev_freq, prev + 14, sizeof(float));
    memcpy(&st.current_voltage, cur, 3 * sizeof(float));
    memcpy(&st.current_current, cur + 3, 3 * sizeof(float));
    memcpy(&st.current_power, cur + 6, 4 * sizeof(float));
    memcpy(&st.current_energy, cur + 10, 4 * sizeof(float));
    memcpy(&st.current_freq, cur + 14, sizeof(float));

    s_meter_send s{};
    apply_spike_filter(st, s);
    const int spikes[] = {s.spike_U, s.spike_I, s.spike_P, s.spike_W, s.spike_F};
    for (int spike : spikes)
        if (spike != 0 && spike != 1)
            abort();
    // What is sent is the old reference after a spike, the reading otherwise.
    if (!same_bits(s.send_voltage.U2, s.spike_U ? prev[1] : cur[1]) ||
        !same_bits(s.send_power.P3, s.spike_P ? prev[9] : cur[9]) ||
        !same_bits(s.send_energy.W_Tot, s.spike_W ? prev[10] : cur[10]) ||
        !same_bits(s.send_freq.Freq, s.spike_F ? prev[14] : cur[14]))
        abort();
    // Voltages, currents and power always take the reading as reference;
    // energy and frequency keep theirs through a spike.
    if (!same_bits(st.prev_current.I3, cur[5]) || !same_bits(st.prev_energy.W1, s.spike_W ? prev[11] : cur[11]) ||
        !same_bits(st.prev_freq.Freq, s.spike_F ? prev[14] : cur[14]))
        abort();

    // The rings with the readings as samples, then the test.
    int pushes = data[2 * fields * 4] % 30;
    for (int n = 0; n < pushes; n++)
        voltage_buffer_push(st, {prev[n % 3], prev[(n + 1) % 3], prev[(n + 2) % 3]});
    voltage_fluctuation_found(st, 1, st.current_voltage);
    if (st.voltage_buffer_items > ring_size || st.voltage_buffer_index < 0 || st.voltage_buffer_index >= ring_size)
        abort();
    return 0;
}
