#include "wallclock.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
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
// Earlier boots whose clock was trusted, kept with their offsets: held points
// of a boot that ended before the store took them are placed by these.
constexpr int earlier_boots_max = 8;
constexpr size_t state_text_size = 1024;

// How a boot's clock came to be trusted: a restart in the same boot takes
// over only what NTP said (a real-time clock's word is weighed again).
static const char by_ntp[] = "synchronized";
static const char by_rtc[] = "rtc";

struct s_boot_offset {
    char boot_id[boot_id_size];
    int64_t offset_ms; // wall minus monotonic when its clock became trusted
};

struct s_wallclock {
    clock_mode mode = clock_trust;
    bool trusted = true;
    const char *banner = "trusted as it is";
    char boot_id[boot_id_size] = "";
    bool boot_id_of_process = false; // no boot id could be read: this process's own
    char state_dir[state_path_size] = "";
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
    // This boot's offset, fixed when its clock became trusted (in this run
    // or an earlier one): every held point of the boot is placed by it, so
    // that a replay sent again lands on the same time.
    bool boot_offset_known = false;
    int64_t boot_offset_ms = 0;
    const char *boot_trusted_by = by_ntp;
    s_boot_offset earlier[earlier_boots_max];
    int earlier_count = 0;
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

// Without a boot id, the points this process holds are still placed by its
// own monotonic clock: a random id of its own keeps them apart from every
// other run's (whose boot cannot be known).
static void process_id(char *out)
{
    unsigned char bytes[(boot_id_size - 1) / 2];
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0)
            got += (size_t)n;
        else if (n < 0 && errno != EINTR)
            break;
    }
    if (got < sizeof bytes) {
        // No entropy call: the monotonic and wall nanoseconds and the pid
        // still tell this process from the ones before it.
        timespec mono, wall;
        clock_gettime(CLOCK_MONOTONIC, &mono);
        clock_gettime(CLOCK_REALTIME, &wall);
        uint64_t mix[2] = {(uint64_t)mono.tv_sec * 1000000000u + (uint64_t)mono.tv_nsec,
                           ((uint64_t)wall.tv_nsec << 32) ^ (uint64_t)getpid()};
        memcpy(bytes, mix, sizeof bytes);
    }
    for (size_t n = 0; n < sizeof bytes; n++)
        snprintf(out + 2 * n, 3, "%02x", bytes[n]);
}

static void read_boot_id(const char *given)
{
    char text[64];
    wc.boot_id_of_process = false;
    if (read_small(boot_id_path, text, sizeof text) > 0 && boot_id_of(text, wc.boot_id))
        return;
    if (given != nullptr && boot_id_of(given, wc.boot_id))
        return;
    process_id(wc.boot_id);
    wc.boot_id_of_process = true;
}

// An earlier boot's offset, newest first; a boot named twice keeps the
// newer.
static void remember_earlier(const char *boot, int64_t offset_ms)
{
    if (strcmp(boot, wc.boot_id) == 0)
        return;
    for (int n = 0; n < wc.earlier_count; n++)
        if (strcmp(wc.earlier[n].boot_id, boot) == 0)
            return;
    int keep = wc.earlier_count < earlier_boots_max ? wc.earlier_count : earlier_boots_max - 1;
    memmove(&wc.earlier[1], &wc.earlier[0], sizeof wc.earlier[0] * (size_t)keep);
    snprintf(wc.earlier[0].boot_id, sizeof wc.earlier[0].boot_id, "%s", boot);
    wc.earlier[0].offset_ms = offset_ms;
    wc.earlier_count = keep + 1;
}

// "floor=<seconds>\ntrusted_boot=<id>\n", then, when the boot's clock was
// trusted, "trusted_offset_ms=<ms> trusted_by=<synchronized|rtc>\n" and one
// "earlier_boot=<id> offset_ms=<ms>\n" for each earlier boot whose clock was
// trusted. A file of an older run has only the first two lines: its boot was
// trusted by NTP, as far as it tells. What does not parse counts as none.
static void read_state(bool *trusted_this_boot)
{
    *trusted_this_boot = false;
    char text[state_text_size];
    if (wc.state_path[0] == '\0' || read_small(wc.state_path, text, sizeof text) <= 0)
        return;
    char trusted[boot_id_size] = "";
    bool offset_known = false;
    int64_t offset = 0;
    char by[16] = "";
    // Kept in file order (newest first) until the boot of the file is known.
    s_boot_offset earlier[earlier_boots_max];
    int earlier_count = 0;
    for (char *line = text; line != nullptr && *line != '\0';) {
        char *end = strchr(line, '\n');
        if (end != nullptr)
            *end = '\0';
        long long floor = 0, ms = 0;
        char id[boot_id_size];
        char id_text[64];
        if (sscanf(line, "floor=%lld", &floor) == 1 && floor > 0) {
            wc.floor = wc.floor_saved = floor;
        } else if (sscanf(line, "trusted_boot=%63s", id_text) == 1) {
            if (!boot_id_of(id_text, trusted))
                trusted[0] = '\0';
        } else if (sscanf(line, "trusted_offset_ms=%lld trusted_by=%15s", &ms, by) == 2) {
            offset_known = true;
            offset = ms;
        } else if (sscanf(line, "earlier_boot=%63s offset_ms=%lld", id_text, &ms) == 2 && boot_id_of(id_text, id) &&
                   earlier_count < earlier_boots_max) {
            snprintf(earlier[earlier_count].boot_id, sizeof earlier[0].boot_id, "%s", id);
            earlier[earlier_count++].offset_ms = ms;
        }
        line = end != nullptr ? end + 1 : nullptr;
    }
    for (int n = earlier_count; n-- > 0;)
        remember_earlier(earlier[n].boot_id, earlier[n].offset_ms);
    if (trusted[0] == '\0')
        return;
    if (strcmp(trusted, wc.boot_id) != 0) {
        // The boot before this one: its held points keep their offset.
        if (offset_known)
            remember_earlier(trusted, offset);
        return;
    }
    bool by_real_time_clock = offset_known && strcmp(by, by_rtc) == 0;
    *trusted_this_boot = !by_real_time_clock;
    if (offset_known) {
        wc.boot_offset_known = true;
        wc.boot_offset_ms = offset;
        wc.boot_trusted_by = by_real_time_clock ? by_rtc : by_ntp;
    }
}

// Flushes a directory's entries, so that a rename in it outlives a power cut.
static void sync_dir(const char *dir)
{
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    fsync(fd);
    close(fd);
}

// Written whole under another name, flushed, renamed and the rename flushed:
// a power cut leaves the old file or the new one, and once this returns the
// new one.
static void save_state()
{
    if (wc.state_path[0] == '\0')
        return;
    char tmp[state_path_size + 8];
    char text[state_text_size];
    snprintf(tmp, sizeof tmp, "%s.tmp", wc.state_path);
    // A process's own id means nothing to the next run: not kept.
    bool keep_boot = wc.boot_offset_known && !wc.boot_id_of_process;
    size_t len =
        (size_t)snprintf(text, sizeof text, "floor=%lld\ntrusted_boot=%s\n", wc.floor, keep_boot ? wc.boot_id : "-");
    if (keep_boot)
        len += (size_t)snprintf(text + len, sizeof text - len, "trusted_offset_ms=%lld trusted_by=%s\n",
                                (long long)wc.boot_offset_ms, wc.boot_trusted_by);
    for (int n = 0; n < wc.earlier_count && len < sizeof text; n++)
        len += (size_t)snprintf(text + len, sizeof text - len, "earlier_boot=%s offset_ms=%lld\n",
                                wc.earlier[n].boot_id, (long long)wc.earlier[n].offset_ms);
    if (len >= sizeof text)
        return;
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    bool ok = write(fd, text, len) == (ssize_t)len;
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp, wc.state_path) != 0) {
        unlink(tmp);
        return;
    }
    sync_dir(wc.state_dir);
    wc.floor_saved = wc.floor;
    wc.floor_saved_ms = monotonic_ms();
}

static const char *step_direction(int64_t ms)
{
    return ms >= 0 ? "forward" : "back";
}

// The clock became trusted: the boot's offset is fixed from now on. One that
// the boot recorded already stays when the trust is taken over at start-up,
// so that every replay of its points lands on the same time; NTP's word
// still counts for the next restart.
static void fix_boot_offset(const char *by, bool keep_recorded)
{
    if (keep_recorded && wc.boot_offset_known) {
        if (by == by_ntp)
            wc.boot_trusted_by = by_ntp;
        return;
    }
    wc.boot_offset_known = true;
    wc.boot_offset_ms = clock_offset_ms();
    wc.boot_trusted_by = by;
}

void wallclock_setup(clock_mode mode, const char *state_dir, const char *boot_id)
{
    wc = s_wallclock{};
    wc.mode = mode;
    wc.offset_ms = wc.start_offset_ms = clock_offset_ms();
    read_boot_id(boot_id);
    if (state_dir != nullptr && state_dir[0] != '\0' &&
        ((size_t)snprintf(wc.state_path, sizeof wc.state_path, "%s/%s", state_dir, state_file_name) >=
             sizeof wc.state_path ||
         (size_t)snprintf(wc.state_dir, sizeof wc.state_dir, "%s", state_dir) >= sizeof wc.state_dir))
        wc.state_path[0] = '\0';
    bool trusted_this_boot = false;
    read_state(&trusted_this_boot);
    if (mode == clock_trust) {
        // Every stamp is the clock's as it is; held points of this boot
        // (from a run that waited) are placed by one offset all the same.
        fix_boot_offset(by_ntp, true);
        return;
    }

    wc.checked_ms = monotonic_ms();
    long long now = (long long)time(nullptr);
    bool behind = now < wc.floor;
    if (kernel_synchronized()) {
        wc.banner = "synchronized";
        fix_boot_offset(by_ntp, true);
    } else if (trusted_this_boot && !behind) {
        // The kernel lets its status lapse hours after NTP last answered,
        // while the clock is still good. A clock set back by hand since
        // (which makes the kernel call it unsynchronized) is weighed again.
        wc.banner = "synchronized";
        fix_boot_offset(by_ntp, true);
    } else if (mode == clock_auto && rtc_set_the_clock() && !behind) {
        wc.banner = "trusted as it is";
        fix_boot_offset(by_rtc, true);
    } else {
        wc.trusted = false;
        wc.banner = "not synchronized yet: points are held until it is";
        wc.behind_floor = behind;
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
    fix_boot_offset(by_ntp, false);
    wc.news = true;
    wc.why = "synchronized";
    // Kept on disk at once: a power cut before the store takes the held
    // points leaves them placeable.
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

long long wall_at(int64_t mono_ms, int64_t offset_ms)
{
    int64_t at = mono_ms + offset_ms;
    return (long long)(at >= 0 ? at / 1000 : (at - 999) / 1000);
}

long long wall_from_monotonic(int64_t mono_ms)
{
    return wall_at(mono_ms, wc.trusted && wc.boot_offset_known ? wc.boot_offset_ms : clock_offset_ms());
}

bool wall_boot_offset(const char *boot, int64_t *offset_ms)
{
    if (strcmp(boot, wc.boot_id) == 0) {
        if (!wc.trusted || !wc.boot_offset_known)
            return false;
        *offset_ms = wc.boot_offset_ms;
        return true;
    }
    for (int n = 0; n < wc.earlier_count; n++)
        if (strcmp(wc.earlier[n].boot_id, boot) == 0) {
            *offset_ms = wc.earlier[n].offset_ms;
            return true;
        }
    return false;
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
