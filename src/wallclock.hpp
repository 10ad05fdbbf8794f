// wallclock -- whether the wall clock can be trusted for the times the daemon
// writes and publishes as dates. A board without a battery-backed clock boots
// with a stale time and learns the real one only when NTP answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

// KWHARVEST_CLOCK: trust the clock as it is (the default), wait until the
// kernel says it is synchronized, or wait only when no real-time clock set it
// at boot.
enum clock_mode { clock_trust, clock_wait, clock_auto };

// The kernel's own verdict, as timedatectl reads it: synchronized while the
// maximum error it keeps is below 16 s (the STA_UNSYNC bit alone says
// nothing: chrony leaves it set unless it keeps the real-time clock).
constexpr long clock_maxerror_unsynced_us = 16000000;
// A change of the wall clock against the monotonic one beyond this is a step
// (NTP slews at most 0.5 ms a second).
constexpr int64_t clock_step_least_ms = 1000;
// The newest written time is kept on disk at most this often.
constexpr int clock_floor_save_s = 600;
constexpr size_t boot_id_size = 33; // the 32 hex digits of /proc/sys/kernel/random/boot_id

// All of it runs on the main thread.

// Sets the trust state up once at start-up: the mode, and the directory that
// keeps the newest time written and the offsets of the boots whose clock was
// trusted, this one's among them (the spool directory; null or empty: none).
// Reads the boot's id (from the kernel, else boot_id as given: null for none;
// with neither, this process makes up an id of its own), the kernel's status
// and whether a real-time clock set the clock at boot. A clock behind the
// newest time written is trusted only when the kernel calls it synchronized,
// even when it was trusted earlier in this boot.
void wallclock_setup(clock_mode mode, const char *state_dir, const char *boot_id);
// Whether the wall clock may stamp what is written now. Once true it stays
// true for the rest of the boot. With clock_trust it is always true and costs
// nothing; otherwise it asks the kernel at most once a second while it is
// false, and reports a step of the wall clock (once per step) while it is true.
bool wall_clock_trusted();
// The banner's words for the state at start-up: "synchronized", "not
// synchronized yet: points are held until it is" or "trusted as it is".
const char *wall_clock_banner();
// After the banner: one line when a real-time clock set the clock behind the
// newest time written (a flat battery), which is then not trusted.
void wallclock_report();

// The moment a stamp was taken: the wall clock's whole seconds, the
// monotonic milliseconds of that moment (within the second the stamp
// names), and whether the clock could be trusted then.
struct s_stamp {
    long long wall;
    int64_t mono_ms;
    bool trusted;
};
// Takes a stamp now; its wall seconds are what time(nullptr) gives.
time_t wall_stamp_now();
// The stamp whose wall seconds are `wall`: the one wall_stamp_now took last
// when they match, else placed by the clocks as they read now (wall taken
// from time(nullptr) a moment ago).
s_stamp wall_stamp_of(long long wall);
// The wall seconds (rounded down) of a monotonic instant of this boot, by
// the boot's offset fixed when its clock became trusted (by the clock as it
// is now while it is not: then it means nothing).
long long wall_from_monotonic(int64_t mono_ms);
// The wall seconds (rounded down) of a monotonic instant, by offset_ms (wall
// minus monotonic).
long long wall_at(int64_t mono_ms, int64_t offset_ms);
// The offset (wall minus monotonic, ms) by which the points of that boot are
// placed: fixed when its clock became trusted, so that a point replayed again
// keeps its time. False for a boot whose clock was never trusted (this one
// while it is not).
bool wall_boot_offset(const char *boot, int64_t *offset_ms);
// A date to publish for something that happened at wall seconds `wall` and
// monotonic `mono_ms`: 0 while the clock is not trusted, the wall time
// itself when it was trusted then, else the true time of mono_ms.
long long wall_clock_date(long long wall, int64_t mono_ms);
// This boot's id, or this process's own when the boot's cannot be read.
const char *wall_boot_id();

// After the store took points stamped `wall`: raises the newest time written
// (the floor under which a clock is not trusted at the next start-up), kept
// on disk at most every clock_floor_save_s and at wallclock_save.
void wall_clock_written(long long wall);
// Keeps the floor and the boots' offsets on disk now (at a clean stop).
void wallclock_save();
// Once after the clock became trusted while running: true, with how far the
// wall clock moved against the monotonic one since start-up (ms, forward
// positive) and what made it trusted.
bool wall_clock_trust_news(int64_t *moved_ms, const char **why);
