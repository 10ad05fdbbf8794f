// stats -- what the daemon has done since it started: passes, reads,
// points, held batches. Counted where it happens, read by the log summary,
// the health topic and the service status. Written and read on the main
// thread, but for the broker's connections (the MQTT network thread).
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

enum stats_device { stats_meter, stats_inverter, stats_devices };

struct s_device_stats {
    unsigned long reads_done, reads_failed; // Modbus transactions
    time_t last_good;                       // wall clock of the last good read, 0: none yet
    int64_t last_good_ms;                   // monotonic, of the same read
    bool replied;                           // some reply (a value, an exception, a bad CRC) since cycle_begin
    std::atomic<int> online{-1};            // availability: -1 not known yet, 0 offline, 1 online
};

struct s_stats {
    time_t started;       // wall clock at start-up
    int64_t started_ms;   // monotonic, at start-up
    unsigned long passes; // normal passes (a fast cycle is not one)
    unsigned long fast_episodes;
    s_device_stats device[stats_devices];
    unsigned long points_written;                  // lines the store took, replays included
    time_t store_last_write;                       // wall clock of the last write the store took, 0: none yet
    unsigned long held, replayed, dropped;         // batches, in all
    std::atomic<unsigned long> broker_connections; // accepted by the broker, reconnections included
    // Batches an earlier run left in the spool directory, taken up at
    // start-up (or when the directory first works), and held batches that
    // went without a replay or a drop: a damaged record, a spool file
    // removed behind our back. With these, what was held adds up:
    // held_at_start + held = replayed + dropped + lost + what is held now.
    unsigned long held_at_start, lost;
};

extern s_stats stats;

// Sets the start-up times.
void stats_start();
// One Modbus transaction with the device at that slave address: its
// outcome (a count, or -1), and whether any reply came on the line.
void stats_read(int slave, int result, bool replied);
// The device's cycle begins: no reply seen yet.
void stats_cycle_begin(stats_device device);
