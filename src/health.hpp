// health -- the daemon's own state for whoever watches it: a retained JSON
// object on /energy/health (after the first pass, then once every
// health_period_s, fast episodes included, and a last one at a stop), the
// one-line status for the service manager, and the events mode's summary
// line.
#pragma once

#include <cstddef>

constexpr size_t health_json_size = 1024;

// Writes the health object into out; its length, or -1 when it does not fit.
int health_format(char *out, size_t size);
// After every pass, a fast cycle too: publishes the health object when it is
// due, and the status line for the service manager when it changed.
void health_after_pass();
// At a stop, before the broker hears "offline": the last health object, so
// that what stays retained tells the end of the run.
void health_at_stop();
// The events mode's summary line, every KWHARVEST_LOG_SUMMARY_S seconds.
void health_summary_when_due();
