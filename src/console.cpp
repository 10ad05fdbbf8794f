#include "console.hpp"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

#include "clock.hpp"

// The lines of standard output that mark a change of state, by how they
// begin (a fault's first line is on standard error, and goes out anyway).
static const char *const event_lines[] = {
    "ORNO: Voltage fluctuation detected!",
    "ORNO: High frequency mode ended",
    "ORNO: The meter answers again",
    "SUN2K: The inverter answers again",
    "MQTT: The broker accepts the connection again",
    "MQTT: Connected to the broker again",
    "MQTT: TLS with the broker works again",
    "INFLUX: TLS with the store works again",
    "INFLUX: The store takes writes again",
    "INFLUX: Replayed ",
    "INFLUX: Spool directory ",
    "INFLUX: The clock is trusted now",
    "SUMMARY: ",
    "QUALITY: Moving mean ",
    "QUALITY: Inverter stopped ",
    "QUALITY: Inverter back ",
    "QUALITY: Week ",
    // The week kept over a restart is judged at the first pass, after the
    // start-up's lines.
    "QUALITY: The week from ",
    "QUALITY: The clock stands before ",
    "CFG: Stopping on request",
};
// Lines that mark a change of state anywhere in them.
static const char *const event_parts[] = {" now resolves to ", " from an earlier run in "};

bool console_is_event(const char *line)
{
    for (const char *start : event_lines)
        if (strncmp(line, start, strlen(start)) == 0)
            return true;
    for (const char *part : event_parts)
        if (strstr(line, part) != nullptr)
            return true;
    return false;
}

// One stream's line: gathered until its newline, or, when it outgrows the
// buffer, judged by its beginning and then passed on (or left out) whole.
constexpr size_t line_size = fault_line_size;
enum line_mode { gathering, passing, dropping };
struct s_stream_filter {
    FILE *to; // the real stream
    bool err;
    char line[line_size];
    size_t len;
    line_mode mode;
    unsigned long tell_held; // like it held back, told after the line
};

static bool events = false;
static bool running = false;
static s_stream_filter out_filter, err_filter;
static s_fault_table faults;
static unsigned long quiet_lines = 0, repeated_faults = 0;
// The MQTT network thread prints too.
static pthread_mutex_t filter_lock = PTHREAD_MUTEX_INITIALIZER;

// "INFLUX: 12 more like it not shown", the tag being the first tag bytes of
// `tagged`.
static void tell_held_as(FILE *to, const char *tagged, size_t tag, unsigned long held)
{
    if (tag > 0)
        fprintf(to, "%.*s: %lu more like it not shown\n", (int)tag, tagged, held);
    else
        fprintf(to, "%lu more like it not shown\n", held);
}

// The same after the line it follows.
static void tell_held(FILE *to, const char *line, unsigned long held)
{
    tell_held_as(to, line, fault_tag_length(line), held);
}

// Held lines about lost data whose wait is over (all of them at the end).
static void release_losses(int64_t now, bool all)
{
    static char text[fault_line_size];
    size_t length;
    unsigned long held;
    while (fault_due(faults, now, all, text, &length, &held)) {
        fwrite(text, 1, length, err_filter.to);
        fputc('\n', err_filter.to);
        if (held > 0)
            tell_held(err_filter.to, text, held);
        fflush(err_filter.to);
        repeated_faults--; // it was counted when it was held
    }
}

// Decides on the line in the buffer (whole, or only its beginning) and
// writes what it has if it goes out.
static void judge_line(s_stream_filter &f, bool whole)
{
    f.line[f.len] = '\0';
    int64_t now = monotonic_ms();
    release_losses(now, false);
    bool show = true;
    f.tell_held = 0;
    if (running && f.err) {
        s_fault_verdict verdict = fault_seen(faults, f.line, f.len, whole, now);
        show = verdict.show;
        f.tell_held = verdict.held;
    } else if (running) {
        show = console_is_event(f.line);
    }
    if (show)
        fwrite(f.line, 1, f.len, f.to);
    else if (f.err)
        repeated_faults++;
    else
        quiet_lines++;
    f.mode = show ? passing : dropping;
}

static void end_line(s_stream_filter &f)
{
    if (f.mode == gathering)
        judge_line(f, true);
    if (f.mode == passing) {
        fputc('\n', f.to);
        if (f.tell_held > 0)
            tell_held(f.to, f.line, f.tell_held);
        fflush(f.to);
    }
    f.mode = gathering;
    f.len = 0;
    f.tell_held = 0;
}

// Bytes of a line up to (not including) its newline.
static void take_bytes(s_stream_filter &f, const char *data, size_t size)
{
    while (size > 0) {
        if (f.mode == passing) {
            fwrite(data, 1, size, f.to);
            return;
        }
        if (f.mode == dropping)
            return;
        if (f.len == line_size - 1) {
            judge_line(f, false); // the line goes on past the buffer
            continue;
        }
        size_t part = line_size - 1 - f.len < size ? line_size - 1 - f.len : size;
        memcpy(f.line + f.len, data, part);
        f.len += part;
        data += part;
        size -= part;
    }
}

static ssize_t filter_write(void *cookie, const char *buf, size_t size)
{
    s_stream_filter &f = *(s_stream_filter *)cookie;
    pthread_mutex_lock(&filter_lock);
    size_t at = 0;
    while (at < size) {
        const char *newline = (const char *)memchr(buf + at, '\n', size - at);
        size_t part = newline != nullptr ? (size_t)(newline - (buf + at)) : size - at;
        take_bytes(f, buf + at, part);
        at += part;
        if (newline != nullptr) {
            end_line(f);
            at++;
        }
    }
    pthread_mutex_unlock(&filter_lock);
    return (ssize_t)size;
}

// At exit: a last line without its newline and held lines about lost data
// still go out, and every kind of fault held back is counted out.
static void console_at_exit()
{
    fflush(stdout);
    fflush(stderr);
    pthread_mutex_lock(&filter_lock);
    s_stream_filter *const filters[] = {&out_filter, &err_filter};
    for (s_stream_filter *f : filters)
        if (f->mode != gathering || f->len > 0)
            end_line(*f);
    release_losses(monotonic_ms(), true);
    // Every kind of fault with lines held back is counted out.
    const char *tag;
    unsigned long held;
    while (fault_untold(faults, &tag, &held))
        tell_held_as(err_filter.to, tag, strlen(tag), held);
    fflush(out_filter.to);
    fflush(err_filter.to);
    pthread_mutex_unlock(&filter_lock);
}

static FILE *filtered(s_stream_filter &f, int fd, bool err)
{
    int copy = dup(fd);
    f.to = copy >= 0 ? fdopen(copy, "w") : nullptr;
    if (f.to == nullptr)
        return nullptr;
    f.err = err;
    f.len = 0;
    f.mode = gathering;
    cookie_io_functions_t io{nullptr, filter_write, nullptr, nullptr};
    FILE *stream = fopencookie(&f, "w", io);
    if (stream != nullptr)
        setvbuf(stream, nullptr, _IOLBF, 0);
    return stream;
}

int console_events_setup()
{
    fflush(stdout);
    fflush(stderr);
    FILE *out = filtered(out_filter, STDOUT_FILENO, false);
    FILE *err = filtered(err_filter, STDERR_FILENO, true);
    if (out == nullptr || err == nullptr)
        return -1;
    stdout = out;
    stderr = err;
    events = true;
    atexit(console_at_exit);
    return 0;
}

void console_running()
{
    fflush(stdout);
    fflush(stderr);
    running = true;
}

bool console_events_mode()
{
    return events;
}

void console_event(bool err, const char *format, ...)
{
    if (!events)
        return;
    FILE *stream = err ? stderr : stdout;
    va_list args;
    va_start(args, format);
    vfprintf(stream, format, args);
    va_end(args);
}

unsigned long console_quiet_lines()
{
    return quiet_lines;
}

unsigned long console_repeated_faults()
{
    return repeated_faults;
}
