// stop -- a stop asked for by a signal, where every step that can wait sees
// it and ends early at a safe point.
#pragma once

#include <cstdint>

// Whether a stop was asked for (SIGTERM, SIGINT).
bool stop_requested();
// Asks for the stop. Only sets a flag: safe in a signal handler.
void request_stop();
// Between two slices of a wait: the watchdog hears from the loop, and
// whether a stop was asked for (the wait then ends).
bool stop_between_slices();
// Waits for events on fd until deadline_ms (the monotonic clock), in slices
// of slice_ms with stop_between_slices after each. 1 when fd is ready; 0
// when the time is up; -1 with errno: ECANCELED after a stop, else poll's.
int wait_ready_or_stop(int fd, short events, int64_t deadline_ms, int64_t slice_ms);
