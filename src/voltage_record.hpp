// voltage_record -- the week's voltage record on the board: one CSV file per
// week in the state directory (voltage-<ISO year>-W<ww>.csv; a build with a
// shortened week names it voltage-<start unix seconds>.csv), a header naming
// the nominal voltage, the extra tags, the time zone and the interval length,
// then a line appended and synced at every interval's end, limit event and
// trip. It is the evidence that outlives a store that was away or forgot.
// A file that cannot be written costs one QUALITY: line, never the
// measurement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

constexpr int record_phases = 3;

// One interval's figures.
struct s_record_interval {
    int64_t start, end; // Unix seconds
    double mean[record_phases];
    float min[record_phases], max[record_phases];
    long long seconds; // the seconds its samples cover
    bool complete;
};

// The file of the week that holds t in dir, into out (size bytes): 0, or -1
// when it does not fit.
int record_file_name(const char *dir, time_t t, char *out, size_t size);

// The interval's line per phase, in the file of the week that holds its start.
void record_interval(const char *dir, const s_record_interval &r);
// A limit event: kind upper_start, upper_end, lower_start or lower_end;
// mean: the moving mean then.
void record_limit(const char *dir, time_t at, const char *kind, const char *phase, double mean);
// An inverter trip: the power before (kW) and the detail (key=value, space
// separated).
void record_trip(const char *dir, time_t at, double power_before, const char *detail);
// The inverter back after off_s seconds.
void record_trip_end(const char *dir, time_t at, int64_t off_s);
