/*
 * Each reading takes CLOCK_MONOTONIC afresh and rounds it down to its unit, with no state kept
 * between calls.
 */
#include "clock.hpp"

#include <ctime>

int64_t monotonic_seconds()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec;
}

int64_t monotonic_ms()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Widened before multiplying: in 32 bits the milliseconds would overflow after about 24 days.
    return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

timeval monotonic_timeval()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return timeval{now.tv_sec, (suseconds_t)(now.tv_nsec / 1000)};
}

int64_t elapsed_ms(const timeval &t0, const timeval &t1)
{
    // C++ division truncates toward zero, as the log's figure must.
    return ((int64_t)t1.tv_sec - (int64_t)t0.tv_sec) * 1000 + ((int64_t)t1.tv_usec - (int64_t)t0.tv_usec) / 1000;
}
