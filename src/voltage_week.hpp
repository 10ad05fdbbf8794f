// voltage_week -- the week's voltage figures (shares of the complete
// 10-minute means within the standard's bands, their extremes, the counts of
// limit events and inverter trips) and the small file beside the spool that
// carries them, with the limits' and the inverter's state, over a restart.
#pragma once

#include <cstdint>
#include <ctime>

constexpr int week_phases = 3;
// The phases as every text of the voltage quality names them.
extern const char *const week_phase_names[week_phases];

struct s_week_phase {
    unsigned in_band;                    // complete means within -10 % .. +10 % of nominal
    unsigned in_wide_band;               // complete means within -15 % .. +10 %
    double lowest, highest;              // of the complete means, when there is one
    unsigned upper_events, lower_events; // the moving mean passed the upper / lower limit
};

struct s_week {
    int64_t start, end; // Unix seconds; end 0: no week begun
    unsigned in_week;   // intervals the week holds
    unsigned seen;      // intervals with at least one sample
    unsigned complete;  // intervals whose mean stands for the whole interval
    s_week_phase ph[week_phases];
    unsigned trips;        // the inverter stopped while producing
    int64_t off_seconds;   // how long it was off within the week after a trip (a trip that spans the week's
                           // end counts its share in each week)
    int64_t last_interval; // index of the last interval counted, -1: none
};

// An interval's samples so far, carried over a clean restart so that the
// interval goes on where it was left: each phase's sum of voltage x the
// milliseconds it stands for, the milliseconds the samples cover, and the
// last sample, whose time is settled by the next one.
struct s_open_interval {
    int64_t index; // -1: none
    unsigned count;
    double sum[week_phases]; // V x ms
    float min[week_phases], max[week_phases];
    int untrusted;
    int64_t covered_ms;
    int have_last;
    int64_t last_ms; // wall clock, ms
    float last_u[week_phases];
};

// What else must outlive a restart: each phase's side of the limits, an
// inverter that stopped and has not come back yet, and the open interval.
struct s_quality_carry {
    int above[week_phases], below[week_phases];
    int inverter_off;
    int64_t off_since;
    double power_before; // kW
    s_open_interval open;
};

// The week (the ISO week in local time, or the build's shortened week) that
// holds t: its first second and the first second after it.
void week_bounds(time_t t, int64_t *start, int64_t *end);
// The intervals follow local time (hh:00, hh:10, ... where the zone's offset
// is no whole number of intervals, as UTC+5:45), so that the week's start is
// an interval's start; a shortened week's are those of UTC. The number of
// the interval that holds t, and the first second of interval `index`.
int64_t quality_interval_of(int64_t t);
int64_t quality_interval_start(int64_t index);
// The week has ended: an inverter still off since a trip counts its time off
// up to the week's end in it (the rest counts in the weeks after).
void week_count_off_until_end(s_week &w, const s_quality_carry &c);
// Starts the week that holds t, with nothing counted.
void week_begin(s_week &w, time_t t);
// Counts one interval in the week: seen when it had samples, and its phases'
// means (three) when it is complete.
void week_add_interval(s_week &w, int64_t index, bool seen, bool complete, const double *means);
// The week's figures so far (final false) or final: the retained JSON object
// on /energy/quality/week (with the state c carries), the voltage_week points
// stamped at `stamp`, and for the final figures one QUALITY: line.
void week_publish(const s_week &w, const s_quality_carry &c, bool final, time_t stamp);
// Only the retained JSON object of the week so far, with the state.
void week_publish_state(const s_week &w, const s_quality_carry &c);

// Appends a formatted piece to the text in out (size bytes, *at used) and
// moves *at past it: 0. A piece that does not fit is cut at the buffer's end
// and *at stays: -1 (a later piece writes over the cut one).
int quality_text_put(char *out, size_t size, size_t *at, const char *format, ...) __attribute__((format(printf, 4, 5)));

// Writes all len bytes of text to fd, resumed after a signal: 0, or -1 with
// errno (a short write that cannot go on: whatever was written stays).
int quality_write_whole(int fd, const char *text, size_t len);

constexpr size_t week_state_size = 1024;
// The state as text, the state file's content. 0, or -1 when it does not
// fit size.
int week_state_format(const s_week &w, const s_quality_carry &c, char *text, size_t size);

// The state file in dir, written whole or not at all (a temporary file,
// synced, renamed over the old one, the folder synced). 0, or -1 after one
// line on standard error.
int week_save(const char *dir, const s_week &w, const s_quality_carry &c);
// Reads what week_save wrote. 0; 1 when there is no file; -1 when it cannot
// be read or was written with another interval or nominal voltage (after one
// line): w and c are left as they were. A state of the earlier format (plain
// sums of the open interval) is read with its week, limits and inverter; its
// open interval cannot be weighed by time and is left out (one line).
int week_load(const char *dir, s_week &w, s_quality_carry &c);
// Reads the state a retained week object carries (JSON as published);
// *final tells whether the week it holds had ended. 0, or -1 as week_load.
int week_from_message(const char *json, s_week &w, s_quality_carry &c, bool *final);
