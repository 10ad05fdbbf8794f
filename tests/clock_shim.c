/* clock_shim: an LD_PRELOAD library that moves the wall clock and plays the
 * kernel's view of it.
 *
 * Every read of the wall clock (time, gettimeofday, clock_gettime with
 * CLOCK_REALTIME) first moves it by KWHARVEST_CLOCK_STEP_S seconds (negative:
 * back), as a board without a real-time clock sees NTP step it, only much more
 * often. The monotonic clocks are left alone (but see a new boot below).
 *
 * A board after a power cut: KWHARVEST_CLOCK_OFFSET_S puts the wall clock that
 * many seconds off (negative: behind), and KWHARVEST_CLOCK_SYNCED (0 or 1)
 * makes a read-only adjtimex report the clock unsynchronized (maximum error
 * 16 s, STA_UNSYNC) or synchronized (0.1 s). Without it adjtimex is the
 * kernel's. KWHARVEST_CLOCK_CONTROL names a file the test writes to step the
 * clock: "offset=<s> synced=<0|1>" replaces both at once (read within 20 ms of
 * a change, at the next read of the clock).
 *
 * KWHARVEST_FAKE_HCTOSYS ("0" or "1") is what /sys/class/rtc/rtc0/hctosys
 * holds ("none": it does not exist, as on a board without a real-time
 * clock); KWHARVEST_FAKE_BOOT_ID what /proc/sys/kernel/random/boot_id holds.
 *
 * A new boot: KWHARVEST_FAKE_BOOT_AT_NS is the moment, on the real monotonic
 * clock, the simulated boot began. The monotonic clocks (CLOCK_MONOTONIC and
 * its raw and coarse kinds) and the boot-time clocks then start again from
 * zero at that moment, as after a real power cut; every process given the
 * same moment sees one boot's clock go on. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/timex.h>
#include <time.h>
#include <unistd.h>

static long long shift_s;
static long long offset_s;
static int synced = -1; /* -1: the kernel's own status */
static int configured;
static int reading;
static long long control_checked_ns;
static long long boot_at_ns = -1;      /* -1: the real boot's clocks */
static long long boottime_ahead_ns;    /* the boot-time clock less the monotonic one */
static struct timespec control_mtime;

static int real_clock_gettime(clockid_t id, struct timespec *ts)
{
    static int (*real)(clockid_t, struct timespec *);
    if (real == NULL)
        real = (int (*)(clockid_t, struct timespec *))dlsym(RTLD_NEXT, "clock_gettime");
    return real(id, ts);
}

static int real_open(const char *path, int flags, mode_t mode)
{
    static int (*real)(const char *, int, ...);
    if (real == NULL)
        real = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, "open");
    return real(path, flags, mode);
}

static void configure(void)
{
    if (__atomic_exchange_n(&configured, 1, __ATOMIC_SEQ_CST))
        return;
    const char *offset = getenv("KWHARVEST_CLOCK_OFFSET_S");
    const char *sync = getenv("KWHARVEST_CLOCK_SYNCED");
    __atomic_store_n(&offset_s, offset != NULL ? atoll(offset) : 0, __ATOMIC_SEQ_CST);
    if (sync != NULL && sync[0] != '\0')
        __atomic_store_n(&synced, atoi(sync) != 0, __ATOMIC_SEQ_CST);
    const char *boot_at = getenv("KWHARVEST_FAKE_BOOT_AT_NS");
    if (boot_at != NULL && boot_at[0] != '\0') {
        struct timespec mono, boot;
        real_clock_gettime(CLOCK_MONOTONIC, &mono);
        real_clock_gettime(CLOCK_BOOTTIME, &boot);
        __atomic_store_n(&boottime_ahead_ns,
                         ((long long)boot.tv_sec - mono.tv_sec) * 1000000000LL + (boot.tv_nsec - mono.tv_nsec),
                         __ATOMIC_SEQ_CST);
        __atomic_store_n(&boot_at_ns, atoll(boot_at), __ATOMIC_SEQ_CST);
    }
}

/* A clock of the simulated boot: the real one less where that boot began. */
static int since_boot(clockid_t id, struct timespec *ts, long long ahead_ns)
{
    int result = real_clock_gettime(id, ts);
    long long at = __atomic_load_n(&boot_at_ns, __ATOMIC_SEQ_CST);
    if (result != 0 || at < 0)
        return result;
    long long ns = (long long)ts->tv_sec * 1000000000LL + ts->tv_nsec - at - ahead_ns;
    if (ns < 0)
        ns = 0;
    ts->tv_sec = (time_t)(ns / 1000000000LL);
    ts->tv_nsec = (long)(ns % 1000000000LL);
    return 0;
}

/* Takes a new offset and status from the control file when it changed. */
static void check_control(void)
{
    const char *path = getenv("KWHARVEST_CLOCK_CONTROL");
    if (path == NULL)
        return;
    struct timespec mono;
    real_clock_gettime(CLOCK_MONOTONIC, &mono);
    long long now = (long long)mono.tv_sec * 1000000000LL + mono.tv_nsec;
    if (now - __atomic_load_n(&control_checked_ns, __ATOMIC_SEQ_CST) < 20000000LL)
        return;
    if (__atomic_exchange_n(&reading, 1, __ATOMIC_SEQ_CST))
        return;
    __atomic_store_n(&control_checked_ns, now, __ATOMIC_SEQ_CST);
    struct stat st;
    if (stat(path, &st) == 0 &&
        (st.st_mtim.tv_sec != control_mtime.tv_sec || st.st_mtim.tv_nsec != control_mtime.tv_nsec)) {
        int fd = real_open(path, O_RDONLY | O_CLOEXEC, 0);
        char text[128];
        ssize_t n = fd >= 0 ? read(fd, text, sizeof text - 1) : -1;
        if (fd >= 0)
            close(fd);
        long long offset;
        int sync;
        if (n > 0) {
            text[n] = '\0';
            if (sscanf(text, "offset=%lld synced=%d", &offset, &sync) == 2) {
                __atomic_store_n(&offset_s, offset, __ATOMIC_SEQ_CST);
                __atomic_store_n(&synced, sync != 0, __ATOMIC_SEQ_CST);
                control_mtime = st.st_mtim;
            }
        }
    }
    __atomic_store_n(&reading, 0, __ATOMIC_SEQ_CST);
}

/* The wall clock after one more step. */
static time_t stepped_now(long *nsec)
{
    configure();
    check_control();
    const char *step = getenv("KWHARVEST_CLOCK_STEP_S");
    long long by = step != NULL ? atoll(step) : 0;
    long long shift = __atomic_add_fetch(&shift_s, by, __ATOMIC_SEQ_CST);
    struct timespec ts;
    real_clock_gettime(CLOCK_REALTIME, &ts);
    *nsec = ts.tv_nsec;
    return (time_t)(ts.tv_sec + shift + __atomic_load_n(&offset_s, __ATOMIC_SEQ_CST));
}

int clock_gettime(clockid_t id, struct timespec *ts)
{
    if (id == CLOCK_MONOTONIC || id == CLOCK_MONOTONIC_RAW || id == CLOCK_MONOTONIC_COARSE) {
        configure();
        return since_boot(id, ts, 0);
    }
    if (id == CLOCK_BOOTTIME || id == CLOCK_BOOTTIME_ALARM) {
        configure();
        return since_boot(id, ts, __atomic_load_n(&boottime_ahead_ns, __ATOMIC_SEQ_CST));
    }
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

int adjtimex(struct timex *tx)
{
    static int (*real)(struct timex *);
    if (real == NULL)
        real = (int (*)(struct timex *))dlsym(RTLD_NEXT, "adjtimex");
    configure();
    check_control();
    int sync = __atomic_load_n(&synced, __ATOMIC_SEQ_CST);
    if (tx->modes != 0 || sync < 0)
        return real(tx);
    memset(tx, 0, sizeof *tx);
    tx->maxerror = sync ? 100000 : 16000000;
    tx->esterror = sync ? 1000 : 16000000;
    tx->status = sync ? 0 : STA_UNSYNC;
    long nsec;
    tx->time.tv_sec = stepped_now(&nsec);
    tx->time.tv_usec = nsec / 1000;
    return sync ? TIME_OK : TIME_ERROR;
}

/* A file of the kernel's that the test fakes: its text in a memory file. */
static int fake_file(const char *path)
{
    const char *text = NULL;
    if (strcmp(path, "/sys/class/rtc/rtc0/hctosys") == 0)
        text = getenv("KWHARVEST_FAKE_HCTOSYS");
    else if (strcmp(path, "/proc/sys/kernel/random/boot_id") == 0)
        text = getenv("KWHARVEST_FAKE_BOOT_ID");
    if (text == NULL)
        return -2;
    if (strcmp(text, "none") == 0) {
        errno = ENOENT;
        return -1;
    }
    int fd = memfd_create("kwharvest-fake", MFD_CLOEXEC);
    if (fd < 0)
        return -1;
    size_t len = strlen(text);
    if (write(fd, text, len) != (ssize_t)len || write(fd, "\n", 1) != 1 || lseek(fd, 0, SEEK_SET) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int open(const char *path, int flags, ...)
{
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    int fd = fake_file(path);
    return fd != -2 ? fd : real_open(path, flags, mode);
}

int open64(const char *path, int flags, ...)
{
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    int fd = fake_file(path);
    return fd != -2 ? fd : real_open(path, flags, mode);
}
