// clock -- the monotonic clock every module times itself by: deadlines, the
// fast window and the duration of a transaction. A wall-clock step (NTP on a
// board without a real-time clock) changes none of them.
#pragma once

#include <cstdint>
#include <sys/time.h>

// Whole seconds of the monotonic clock.
int64_t monotonic_seconds();
// Milliseconds of the monotonic clock.
int64_t monotonic_ms();
// The monotonic clock as a timeval, for durations only.
timeval monotonic_timeval();
// Whole milliseconds from t0 to t1, truncated toward zero.
int64_t elapsed_ms(const timeval &t0, const timeval &t1);
