#include "stop.hpp"

#include <csignal>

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
