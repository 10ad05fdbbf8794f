// stop -- a stop asked for by a signal, where every step that can wait sees
// it and ends early at a safe point; and the end of the process on a failure
// it cannot go on from, with the same goodbye.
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

// What the daemon leaves true when it goes (set by the driver once its parts
// are set up): the last words to the broker, the state kept on disk.
void set_goodbye(void (*goodbye)());
// Ends the process with status 1 after a failure it cannot go on from (its
// message already printed): the goodbye first, once, if one is set.
[[noreturn]] void exit_failed();
