// health -- the daemon's own state for whoever watches it: a retained JSON
// object on /energy/health (after the first pass, then at most once a
// minute), the one-line status for the service manager, and the events
// mode's summary line.
#pragma once

#include <cstddef>

constexpr int health_period_s = 60;
constexpr size_t health_json_size = 768;

// Writes the health object into out; its length, or -1 when it does not fit.
int health_format(char *out, size_t size);
// After a normal pass: publishes the health object when it is due, and
// the status line for the service manager.
void health_after_pass();
// The events mode's summary line, every KWHARVEST_LOG_SUMMARY_S seconds.
void health_summary_when_due();
