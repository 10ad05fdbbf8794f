// influx_spool -- batches the store did not take, held for a later write:
// what is held, dropped and replayed, and in which order. The bytes live in
// the rooms below it: spool_disk (the files) and spool_ring (memory).
//
// A batch whose post failed for a reason the store may get over is kept,
// whole, in a fixed memory buffer or, with a spool directory, in append-only
// files there that outlive the process. After each post that succeeds, one
// request replays the oldest held batches. Until spool_setup is called the
// spool is off and nothing is held.
#pragma once

#include <cstddef>

#include "wallclock.hpp"

constexpr size_t spool_replay_size = 64 * 1024; // body of one replay request, at most
constexpr size_t spool_replay_least = 4 * 1024; // what a replay is cut down to after time-outs
constexpr int spool_default_disk_retry_s = 60;

// After the spool directory failed (a full disk, say), it is tried again at
// the first hold this many seconds later.
extern int spool_disk_retry_s;

// Turns the spool on: in memory when dir is null or empty, else in dir, whose
// files may take max_bytes in all. Picks up what an earlier run held in dir,
// cutting away a damaged tail with one line. A directory that cannot be used
// gives one line on standard error, and the memory spool takes over.
void spool_setup(const char *dir, size_t max_bytes);
// Turns the spool off and forgets what it holds in memory; files stay.
void spool_shutdown();
// At a stop, before the last health object: drops the held batches only
// memory held, which go with the process, counts them as dropped and says
// how many (one line, none when there are none). What the files hold stays.
void spool_at_stop();
// After a failed post of body (len bytes, the whole batch): holds it, unless
// http_status is 400 or 422 (the store refuses these lines for good), which
// drops it with one line. http_status 0 means no status line was read.
void spool_after_failure(const char *body, size_t len, int http_status);
// After a post that succeeded: sends the oldest held batches in one request
// of whole batches, at most spool_replay_limit() bytes of body. Nothing to
// do, nothing happens: no system call, no allocation. Nothing begins after a
// stop was asked for; a replay a stop cuts short leaves its batches held.
void spool_replay();
// What one replay may carry now: spool_replay_size, halved after each replay
// that ran out of time (a slow link) down to spool_replay_least, doubled
// again after each that went through.
size_t spool_replay_limit();
// A batch taken while the wall clock could not be trusted is held with its
// moment (s_stamp) in a first line of its own, "#kwharvest unstamped
// boot=<boot id> mono=<ms> wall=<s> bytes=<n>", and gets its true time at
// replay: its monotonic time plus the offset its boot fixed when its clock
// became trusted (the same at every replay). Points of a boot whose clock was
// never trusted cannot be placed and are dropped, with one line for a whole
// run of them. Nothing is replayed while the clock cannot be trusted.
constexpr size_t spool_unstamped_head_max = 128;
// Holds a batch of lines that waits for a clock that can be trusted; no post
// is tried. Nothing happens while the spool is off.
void spool_hold_unstamped(const char *body, size_t len, const s_stamp &stamp);
// Writes lines (each ending " <time>\n") into out with every time replaced
// by stamp; the length written, or -1 when out (room bytes, a terminator
// included) is too small.
long spool_restamp(const char *lines, size_t len, long long stamp, char *out, size_t room);
// When the clock has become trusted since the last call: one line says so,
// with how many held points get their time (those held here whose boot's
// offset is known, and own_points of a batch that gets it before it is ever
// held) and how far the clock moved.
void spool_clock_news(unsigned long own_points);

// What is held now: batches, and their body bytes.
size_t spool_held_batches();
size_t spool_held_bytes();
