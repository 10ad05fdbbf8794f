// wallclock -- whether the wall clock can be trusted for the times the daemon
// writes and publishes as dates. A board without a battery-backed clock boots
// with a stale time and learns the real one only when NTP answers.
#pragma once

#include <ctime>

// Whether the wall clock may stamp what is written now.
bool wall_clock_trusted();
