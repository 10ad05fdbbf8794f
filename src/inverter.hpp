// The SUN2K inverter: its register table and its measurement cycle.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kwharvest.hpp"

enum regtype {
    rgStr = 0, // two characters per register, high byte first
    rgU16 = 1,
    rgU32 = 2, // high word first
    rgI16 = 3,
    rgI32 = 4, // high word first
    rgB16 = 5, // status or alarm word
    rgB32 = 6,
    rgData = 7,  // seconds since the Unix epoch, high word first
    rgFloat = 8, // shown like the bit fields
};

constexpr size_t last_val_size = 30;

typedef struct s_mb_reg {
    const char *reg_id;
    int32_t ireg;
    int32_t num_reg;
    const char *desc;
    int32_t scale;
    regtype type;
    const char *units;
    const char *use;
    const char *method;
    char buf_last_val[last_val_size];
} t_mb_reg;

constexpr int mb_reg_count = 18;
extern t_mb_reg mbReg[mb_reg_count];

constexpr size_t str_buf_size = 32;

// Prints the console line of a row read into reg and fills str_buf (32 bytes)
// with the value text handed to MQTT.
void print_sun_row(const t_mb_reg &row, const uint16_t *reg, char *str_buf);
// While st.sun2k_silent is set, the cycle asks the voltage block once and,
// without an answer, skips the rest of the pass.
void run_inverter_cycle(s_loop_state &st);
