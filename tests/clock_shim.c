/* clock_shim: an LD_PRELOAD library that makes the wall clock go backwards.
 *
 * Every read of the wall clock (time, gettimeofday, clock_gettime with
 * CLOCK_REALTIME) first moves it by KWHARVEST_CLOCK_STEP_S seconds (negative:
 * back), as a board without a real-time clock sees NTP step it, only much more
 * often. The monotonic clocks are left alone. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

static long long shift_s;

static int real_clock_gettime(clockid_t id, struct timespec *ts)
{
    static int (*real)(clockid_t, struct timespec *);
    if (real == NULL)
        real = (int (*)(clockid_t, struct timespec *))dlsym(RTLD_NEXT, "clock_gettime");
    return real(id, ts);
}

/* The wall clock after one more step. */
static time_t stepped_now(long *nsec)
{
    const char *step = getenv("KWHARVEST_CLOCK_STEP_S");
    long long by = step != NULL ? atoll(step) : 0;
    long long shift = __atomic_add_fetch(&shift_s, by, __ATOMIC_SEQ_CST);
    struct timespec ts;
    real_clock_gettime(CLOCK_REALTIME, &ts);
    *nsec = ts.tv_nsec;
    return (time_t)(ts.tv_sec + shift);
}

int clock_gettime(clockid_t id, struct timespec *ts)
{
    if (id != CLOCK_REALTIME)
        return real_clock_gettime(id, ts);
    long nsec;
    ts->tv_sec = stepped_now(&nsec);
    ts->tv_nsec = nsec;
    return 0;
}

time_t time(time_t *out)
{
    long nsec;
    time_t now = stepped_now(&nsec);
    if (out != NULL)
        *out = now;
    return now;
}

int gettimeofday(struct timeval *tv, void *tz)
{
    (void)tz;
    long nsec;
    tv->tv_sec = stepped_now(&nsec);
    tv->tv_usec = nsec / 1000;
    return 0;
}
