// resolver -- host names to IPv4 addresses, each lookup bounded in time, so
// that a slow or absent name server cannot hold the loop.
#pragma once

#include <cstddef>

constexpr size_t resolved_size = 16; // a dotted IPv4 address and its terminator

// Whether host is written as a dotted IPv4 address (nothing to look up).
bool is_ipv4_text(const char *host);
// Looks host up (a name, or a dotted address taken as it is) and writes its
// first IPv4 address, dotted, into out (resolved_size bytes), within
// timeout_ms in all, however often the wait is woken. 0, or -1 with the
// reason in why. A stop asked for ends the wait within a quarter of a second;
// the watchdog is pinged meanwhile. A lookup that has not ended in time goes
// on in the background; the next call fails at once until it has ended.
int resolve_ipv4(const char *host, char *out, int timeout_ms, char *why, size_t why_size);
