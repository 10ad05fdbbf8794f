#include "stop.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <poll.h>

#include "clock.hpp"
#include "notify.hpp"

// Written by a signal handler on whichever thread took the signal, read by
// the main thread between the slices of its waits.
static volatile sig_atomic_t stop_flag = 0;

bool stop_requested()
{
    return stop_flag != 0;
}

void request_stop()
{
    stop_flag = 1;
}

bool stop_between_slices()
{
    notify_watchdog();
    return stop_requested();
}

int wait_ready_or_stop(int fd, short events, int64_t deadline_ms, int64_t slice_ms)
{
    for (;;) {
        int64_t left_ms = deadline_ms - monotonic_ms();
        if (left_ms <= 0)
            return 0;
        pollfd p{fd, events, 0};
        int n = poll(&p, 1, (int)(left_ms < slice_ms ? left_ms : slice_ms));
        if (n > 0)
            return 1;
        if (n < 0 && errno != EINTR)
            return -1;
        if (stop_between_slices()) {
            errno = ECANCELED;
            return -1;
        }
    }
}

static void (*goodbye_hook)() = nullptr;

void set_goodbye(void (*goodbye)())
{
    goodbye_hook = goodbye;
}

void exit_failed()
{
    // Taken before the call: a failure within the goodbye only ends it.
    void (*goodbye)() = goodbye_hook;
    goodbye_hook = nullptr;
    if (goodbye != nullptr)
        goodbye();
    fflush(stdout);
    fflush(stderr);
    exit(1);
}
