#include "notify.hpp"

#include <cstdio>
#include <cstring>

#include <systemd/sd-daemon.h>

#include "clock.hpp"

// The service manager reads its socket at once, but a datagram waits when
// its queue is full: one kick a second is all the watchdog needs.
constexpr int64_t watchdog_every_ms = 1000;

void notify_ready()
{
    sd_notify(0, "READY=1");
}

void notify_watchdog()
{
    static int64_t last_ms = -watchdog_every_ms;
    int64_t now = monotonic_ms();
    if (now - last_ms < watchdog_every_ms)
        return;
    last_ms = now;
    sd_notify(0, "WATCHDOG=1");
}

void notify_status(const char *text)
{
    // Only when it changes: one datagram a pass would say nothing new.
    static char last[128];
    if (strncmp(last, text, sizeof last) == 0)
        return;
    snprintf(last, sizeof last, "%s", text);
    sd_notifyf(0, "STATUS=%s", text);
}

void notify_stopping()
{
    sd_notify(0, "STOPPING=1");
}
