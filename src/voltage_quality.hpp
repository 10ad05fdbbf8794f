// voltage_quality -- the supply voltage by the measures a grid operator
// answers to: the 10-minute means of each phase from every good sample, the
// generator rule's 10-minute moving mean against 1.1 and 0.9 x nominal, the
// inverter's trips tied to the voltage of that moment, and the week's figures
// (kept by voltage_week). Everything here is off unless
// KWHARVEST_VOLTAGE_QUALITY=1.
#pragma once

#include <cstdint>
#include <ctime>

#include "measurements.hpp"

// A phase that passed a limit of the generator rule is back within it only
// once its moving mean is this far inside (V): a mean hovering at the limit
// would otherwise flip with every sample.
constexpr double limit_return_v = 0.5;
// A sample stands for the time from it to the next sample, at most this long
// (ms): normal passes come about every 6.6 s on a real line, so a longer gap
// is a silence (a stop, a meter without an answer), and time no sample
// covers is not counted.
constexpr int64_t sample_span_cap_ms = 15000;

// What one inverter pass tells: each value with whether it is known.
struct s_inverter_pass {
    bool have_power, have_pv, have_U;
    float power, pv; // active power, DC input; kW
    float U[3];      // its own phase voltages
    bool have_word[4];
    unsigned word[4]; // state1, alarm1, status, fault
};

// Starts the measurement when the setting is on: the week kept in state_dir
// (null: none is kept) is taken up.
void voltage_quality_setup(const char *state_dir);
// Without a state directory: takes the week up from the broker, which keeps
// the last week object retained; waits at most wait_ms for it. Called once
// the MQTT client is connected, before the first pass.
void voltage_quality_take_up_retained(int wait_ms);
// Stops it: the open interval is kept with the week, so that after a
// restart it goes on where it was left.
void voltage_quality_stop();
// One good voltage sample of the meter, a normal pass's or a fast one's,
// read at at_ms (wall clock, milliseconds: fast samples come some 23 a
// second). It counts in the interval that holds at_ms and stands for the
// time up to the next sample (at most sample_span_cap_ms, never past its
// interval's end). Samples outside the plausible range are left out.
void voltage_quality_sample(int64_t at_ms, const s_voltage &v);
// One inverter pass that got answers, at `at`. A trip is a fall between two
// passes that both read the power: a pass without it breaks the chain.
void voltage_quality_inverter(time_t at, const s_inverter_pass &pass);
// After an inverter cycle that got answers: its phase voltages (null when
// they were not read) and, of the values the register table holds, those of
// the rows this pass read (row_read: one flag per row of mbReg).
void voltage_quality_after_inverter(time_t at, const float *inverter_U, const bool *row_read);
// The inverter gave no answer this pass: no fall can be seen across it.
void voltage_quality_inverter_silent();
// Closes the interval and the week that have ended by now.
void voltage_quality_tick(time_t now);
