// inverter_registers -- the SUN2K inverter's register table: the rows the
// cycle walks, in polling order, and the last value published of each.
#pragma once

#include <cstdint>
#include <cstddef>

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
