// measurements -- the records every module shares, and the limits of the
// quantities they hold.
#pragma once

struct s_voltage {
    float U1, U2, U3;
};

struct s_current {
    float I1, I2, I3;
};

struct s_power {
    float P_Tot, P1, P2, P3;
};

struct s_energy {
    float W_Tot, W1, W2, W3;
};

struct s_frequency {
    float Freq;
};

// Plausible phase voltage, both ends allowed: the meter's and the
// inverter's.
constexpr float voltage_min = 150.0f, voltage_max = 280.0f;

// A register block: every cycle reads into one of these.
constexpr int register_block_size = 32;
