// console -- what reaches standard output and standard error. With
// KWHARVEST_LOG=all every line goes out as it is printed. With
// KWHARVEST_LOG=events only the start-up lines, the lines that mark a change
// of state (see console_is_event) and the fault lines fault_filter lets
// through go out: a fault line that comes again within console_fault_quiet_s
// of its last showing is counted instead, and once that time has passed the
// next one like it is shown, followed by its own line
// "<TAG>: N more like it not shown". A line about lost data waits at most
// fault_loss_wait_s. The texts are never changed; a line longer than the
// buffer is judged by its beginning and passed whole, and a last line without
// a newline goes out (with one) when the process ends.
#pragma once

#include <cstddef>

#include "fault_filter.hpp"

// Turns the events mode on: standard output and standard error are read
// line by line from here on. 0, or -1 when the streams cannot be set up
// (every line then goes out).
int console_events_setup();
// Start-up is over: from now on only events and new faults go out.
void console_running();
bool console_events_mode();
// Whether a line of standard output marks a change of state.
bool console_is_event(const char *line);
// A line that only the events mode prints, on standard output (err false) or
// standard error: a change of state the full log shows by its own lines.
void console_event(bool err, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Lines left out so far: routine output, and repeats of a fault.
unsigned long console_quiet_lines();
unsigned long console_repeated_faults();
