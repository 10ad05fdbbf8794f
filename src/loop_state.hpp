// loop_state -- everything that outlives one pass of the loop: held by the
// driver for the whole process and lent by reference to the cycles that own
// its rules.
#pragma once

#include <cstdint>

#include "measurements.hpp"

constexpr int ring_size = 12;

struct s_loop_state {
    s_voltage prev_voltage, current_voltage;
    s_current prev_current, current_current;
    s_power prev_power, current_power;
    s_energy prev_energy, current_energy;
    s_frequency prev_freq, current_freq;
    int first_run;
    float voltage_buffer_L1[ring_size];
    float voltage_buffer_L2[ring_size];
    float voltage_buffer_L3[ring_size];
    int voltage_buffer_index;
    int voltage_buffer_items;
    int64_t high_frequency_mode_end_time; // monotonic seconds (monotonic_seconds)
    int high_frequency_mode_active;
    int sun2k_silent; // the inverter gave no reply at all to its last voltage read
};

// The state of a fresh start: empty rings, no window, first_run set.
inline void loop_state_init(s_loop_state &st)
{
    st = s_loop_state{};
    st.first_run = 1;
}
