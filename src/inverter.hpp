// The SUN2K inverter: its measurement cycle over the register table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "inverter_registers.hpp"
#include "loop_state.hpp"

constexpr size_t str_buf_size = 32;

// Prints the console line of a row read into reg and fills str_buf (32 bytes)
// with the value text handed to MQTT.
void print_sun_row(const t_mb_reg &row, const uint16_t *reg, char *str_buf);
// While st.sun2k_silent is set, the cycle asks the voltage block once and,
// without an answer, skips the rest of the pass.
void run_inverter_cycle(s_loop_state &st);
