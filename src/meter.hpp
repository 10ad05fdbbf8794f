// The ORNO meter: measurement cycle, spike filter, voltage fluctuation monitor
// and fast voltage mode.
#pragma once

#include <modbus/modbus.h>

#include "loop_state.hpp"

// What the spike filter chose to print and publish this pass.
struct s_meter_send {
    s_voltage send_voltage;
    s_current send_current;
    s_power send_power;
    s_energy send_energy;
    s_frequency send_freq;
    int spike_U, spike_I, spike_P, spike_W, spike_F;
};

void run_meter_cycle(s_loop_state &st);
void apply_spike_filter(s_loop_state &st, s_meter_send &out);

int read_orno_voltage_only(modbus_t *ctx, s_voltage *voltage);
void run_fast_voltage_cycle(s_loop_state &st);
void voltage_buffer_push(s_loop_state &st, const s_voltage &v);
// Stores a good reading in the rings and tells whether it departs from the
// ring averages; changes nothing else.
int voltage_fluctuation_found(s_loop_state &st, int read_U, const s_voltage &current_voltage);
void check_voltage_fluctuation(s_loop_state &st, int read_U, const s_voltage &current_voltage);
void close_high_frequency_mode(s_loop_state &st);
