#include "wallclock.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/timex.h>
#include <unistd.h>

#include "clock.hpp"

// The kernel sets this to 1 when it set the system clock from the
// battery-backed clock at boot (CONFIG_RTC_HCTOSYS).
static const char rtc_hctosys_path[] = "/sys/class/rtc/rtc0/hctosys";
static const char boot_id_path[] = "/proc/sys/kernel/random/boot_id";
static const char state_file_name[] = "clock-state";
constexpr int64_t check_period_ms = 1000;
constexpr size_t state_path_size = 4096;

struct s_wallclock {
    clock_mode mode = clock_trust;
    bool trusted = true;
    const char *banner = "trusted as it is";
    char boot_id[boot_id_size] = "";
    char state_path[state_path_size] = ""; // "": nothing kept on disk
    long long floor = 0;                   // newest time written, 0: none known
    long long floor_saved = 0;
    int64_t floor_saved_ms = 0;
    int64_t checked_ms = 0; // the kernel was last asked then
    int64_t offset_ms = 0;  // wall minus monotonic at the last look
    int64_t start_offset_ms = 0;
    int64_t trusted_since_ms = 0; // monotonic; 0: since start-up
    bool behind_floor = false;    // a real-time clock set it, but behind what was written
    bool news = false;            // became trusted while running, not yet told
    const char *why = "";
    s_stamp last_stamp{-1, 0, true};
};
static s_wallclock wc;

static int64_t wall_ms()
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

static int64_t clock_offset_ms()
{
    return wall_ms() - monotonic_ms();
}

// Reads a small text file whole; its length, or -1.
static ssize_t read_small(const char *path, char *out, size_t size)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t n = read(fd, out, size - 1);
    close(fd);
    if (n < 0)
        return -1;
    out[n] = '\0';
    return n;
}

// Reading needs no right to set the clock: modes 0 only asks.
static bool kernel_synchronized()
{
    timex tx{};
    if (adjtimex(&tx) < 0)
        return false;
    return tx.maxerror < clock_maxerror_unsynced_us;
}

static bool rtc_set_the_clock()
{
    char text[8];
    return read_small(rtc_hctosys_path, text, sizeof text) > 0 && text[0] == '1';
}

// The id's 32 hex digits (the kernel writes it with dashes, systemd's %b
// without); false when text does not hold one.
static bool boot_id_of(const char *text, char *out)
{
    size_t n = 0;
    for (const char *c = text; *c != '\0' && *c != '\n'; c++) {
        if (*c == '-')
            continue;
        if (strchr("0123456789abcdef", *c) == nullptr || n == boot_id_size - 1)
            return false;
        out[n++] = *c;
    }
    out[n] = '\0';
    return n == boot_id_size - 1;
}

static void read_boot_id(const char *given)
{
    char text[64];
    if (read_small(boot_id_path, text, sizeof text) > 0 && boot_id_of(text, wc.boot_id))
        return;
    if (given == nullptr || !boot_id_of(given, wc.boot_id))
        wc.boot_id[0] = '\0';
}

// "floor=<seconds>\ntrusted_boot=<id>\n"; a file that does not parse counts
// as none.
static void read_state(bool *trusted_this_boot)
{
    *trusted_this_boot = false;
    char text[256];
    if (wc.state_path[0] == '\0' || read_small(wc.state_path, text, sizeof text) <= 0)
        return;
    long long floor = 0;
    char boot[boot_id_size] = "";
    if (sscanf(text, "floor=%lld trusted_boot=%32s", &floor, boot) >= 1 && floor > 0)
        wc.floor = wc.floor_saved = floor;
    *trusted_this_boot = wc.boot_id[0] != '\0' && strcmp(boot, wc.boot_id) == 0;
}

// Written whole under another name and renamed, so a power cut leaves the
// old file or the new one.
static void save_state()
{
    if (wc.state_path[0] == '\0')
        return;
    char tmp[state_path_size + 8];
    char text[128];
    snprintf(tmp, sizeof tmp, "%s.tmp", wc.state_path);
    int len = snprintf(text, sizeof text, "floor=%lld\ntrusted_boot=%s\n", wc.floor,
                       wc.trusted && wc.mode != clock_trust && wc.boot_id[0] != '\0' ? wc.boot_id : "-");
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    bool ok = write(fd, text, (size_t)len) == len;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp, wc.state_path) != 0) {
        unlink(tmp);
        return;
    }
    wc.floor_saved = wc.floor;
    wc.floor_saved_ms = monotonic_ms();
}

static const char *step_direction(int64_t ms)
{
    return ms >= 0 ? "forward" : "back";
}

void wallclock_setup(clock_mode mode, const char *state_dir, const char *boot_id)
{
    wc = s_wallclock{};
    wc.mode = mode;
    wc.offset_ms = wc.start_offset_ms = clock_offset_ms();
    read_boot_id(boot_id);
    if (state_dir != nullptr && state_dir[0] != '\0' &&
        (size_t)snprintf(wc.state_path, sizeof wc.state_path, "%s/%s", state_dir, state_file_name) >=
            sizeof wc.state_path)
        wc.state_path[0] = '\0';
    bool trusted_this_boot = false;
    read_state(&trusted_this_boot);
    if (mode == clock_trust)
        return;

    wc.checked_ms = monotonic_ms();
    long long now = (long long)time(nullptr);
    if (kernel_synchronized()) {
        wc.banner = "synchronized";
    } else if (trusted_this_boot) {
        // The kernel lets its status lapse hours after NTP last answered,
        // while the clock is still good.
        wc.banner = "synchronized";
    } else if (mode == clock_auto && rtc_set_the_clock() && now >= wc.floor) {
        wc.banner = "trusted as it is";
    } else {
        wc.trusted = false;
        wc.banner = "not synchronized yet: points are held until it is";
        wc.behind_floor = now < wc.floor;
    }
    if (wc.trusted)
        save_state();
}

const char *wall_clock_banner()
{
    return wc.banner;
}

void wallclock_report()
{
    if (!wc.behind_floor)
        return;
    time_t floor = (time_t)wc.floor;
    char when[32] = "?";
    strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", gmtime(&floor));
    printf("INFLUX: The clock is behind the newest point written (%s): points are held until it is synchronized\n",
           when);
}

// Reports each step once; the stamps follow the clock as it is.
static void watch_steps()
{
    int64_t offset = clock_offset_ms();
    int64_t step = offset - wc.offset_ms;
    wc.offset_ms = offset;
    if (step >= clock_step_least_ms || step <= -clock_step_least_ms)
        fprintf(stderr, "INFLUX: The clock stepped %lld s %s\n", (long long)(llabs(step) + 500) / 1000,
                step_direction(step));
}

bool wall_clock_trusted()
{
    if (wc.mode == clock_trust)
        return true;
    if (wc.trusted) {
        watch_steps();
        return true;
    }
    int64_t now = monotonic_ms();
    if (now - wc.checked_ms < check_period_ms)
        return false;
    wc.checked_ms = now;
    if (!kernel_synchronized()) {
        watch_steps();
        return false;
    }
    wc.trusted = true;
    wc.trusted_since_ms = now;
    wc.offset_ms = clock_offset_ms();
    wc.news = true;
    wc.why = "synchronized";
    save_state();
    return true;
}

bool wall_clock_trust_news(int64_t *moved_ms, const char **why)
{
    if (!wc.news)
        return false;
    wc.news = false;
    *moved_ms = wc.offset_ms - wc.start_offset_ms;
    *why = wc.why;
    return true;
}

time_t wall_stamp_now()
{
    // A clock trusted as it is needs no second look.
    if (wc.mode == clock_trust)
        return time(nullptr);
    bool trusted = wall_clock_trusted();
    int64_t mono = monotonic_ms();
    int64_t wall = wall_ms();
    wc.last_stamp = s_stamp{wall / 1000, mono, trusted};
    return (time_t)(wall / 1000);
}

s_stamp wall_stamp_of(long long wall)
{
    if (wc.mode == clock_trust)
        return s_stamp{wall, 0, true};
    if (wc.last_stamp.wall == wall)
        return wc.last_stamp;
    bool trusted = wall_clock_trusted();
    int64_t mono = monotonic_ms();
    int64_t now = wall_ms();
    // Taken within this second: now is its moment, as near as it gets.
    // Else the instant the clock showed those seconds.
    return s_stamp{wall, now / 1000 == wall ? mono : mono - (now - wall * 1000), trusted};
}

long long wall_from_monotonic(int64_t mono_ms)
{
    int64_t at = mono_ms + clock_offset_ms();
    return (long long)(at >= 0 ? at / 1000 : (at - 999) / 1000);
}

long long wall_clock_date(long long wall, int64_t mono_ms)
{
    if (wall == 0 || !wall_clock_trusted())
        return 0;
    if (wc.mode == clock_trust)
        return wall;
    // A date from before the clock was trusted is placed by the clock as it
    // is now; after that, the wall clock said it as it was.
    return mono_ms < wc.trusted_since_ms ? wall_from_monotonic(mono_ms) : wall;
}

const char *wall_boot_id()
{
    return wc.boot_id;
}

void wall_clock_written(long long wall)
{
    // A clock trusted as it is keeps no history: nothing is written for it.
    if (wc.mode == clock_trust)
        return;
    if (wall > wc.floor)
        wc.floor = wall;
    if (wc.state_path[0] == '\0' || wc.floor == wc.floor_saved)
        return;
    if (wc.floor_saved_ms != 0 && monotonic_ms() - wc.floor_saved_ms < (int64_t)clock_floor_save_s * 1000)
        return;
    save_state();
}

void wallclock_save()
{
    if (wc.mode != clock_trust)
        save_state();
}
