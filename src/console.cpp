#include "console.hpp"

#include <cctype>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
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
    "SUMMARY: ",
    "QUALITY: Moving mean ",
    "QUALITY: Inverter stopped ",
    "QUALITY: Inverter back ",
    "QUALITY: Week ",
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

// One stream's line being gathered.
constexpr size_t line_size = 2048;
struct s_stream_filter {
    FILE *to; // the real stream
    bool err;
    char line[line_size];
    size_t len;
};

// A fault's shape: its line with every run of digits as one '#', so that
// "after 3 attempts" and "after 4 attempts" are one fault.
constexpr int fault_slots = 64;
struct s_fault {
    char shape[160];
    int64_t last_ms; // when it last came, shown or not; 0: a free slot
};

static bool events = false;
static bool running = false;
static s_stream_filter out_filter, err_filter;
static s_fault faults[fault_slots];
static unsigned long quiet_lines = 0, repeated_faults = 0;
// The MQTT network thread prints too.
static pthread_mutex_t filter_lock = PTHREAD_MUTEX_INITIALIZER;

static void shape_of(const char *line, char *shape, size_t size)
{
    size_t at = 0;
    for (const char *c = line; *c != '\0' && at + 1 < size; c++) {
        if (isdigit((unsigned char)*c)) {
            if (at == 0 || shape[at - 1] != '#')
                shape[at++] = '#';
            continue;
        }
        shape[at++] = *c;
    }
    shape[at] = '\0';
}

// Whether a fault line goes out: not when the same fault came within the
// quiet time (it is still going on).
static bool fault_is_new(const char *line)
{
    char shape[sizeof faults[0].shape];
    shape_of(line, shape, sizeof shape);
    int64_t now = monotonic_ms();
    s_fault *oldest = &faults[0];
    for (s_fault &f : faults) {
        if (f.last_ms != 0 && strcmp(f.shape, shape) == 0) {
            bool still_going = now - f.last_ms < (int64_t)console_fault_quiet_s * 1000;
            f.last_ms = now;
            return !still_going;
        }
        if (f.last_ms < oldest->last_ms)
            oldest = &f;
    }
    snprintf(oldest->shape, sizeof oldest->shape, "%s", shape);
    oldest->last_ms = now;
    return true;
}

static void filter_line(s_stream_filter &f)
{
    f.line[f.len] = '\0';
    bool show = !running || (f.err ? fault_is_new(f.line) : console_is_event(f.line));
    if (show) {
        fwrite(f.line, 1, f.len, f.to);
        fputc('\n', f.to);
        fflush(f.to);
    } else if (f.err) {
        repeated_faults++;
    } else {
        quiet_lines++;
    }
    f.len = 0;
}

static ssize_t filter_write(void *cookie, const char *buf, size_t size)
{
    s_stream_filter &f = *(s_stream_filter *)cookie;
    pthread_mutex_lock(&filter_lock);
    for (size_t n = 0; n < size; n++) {
        if (buf[n] == '\n') {
            filter_line(f);
            continue;
        }
        if (f.len < line_size - 1)
            f.line[f.len++] = buf[n];
    }
    pthread_mutex_unlock(&filter_lock);
    return (ssize_t)size;
}

static FILE *filtered(s_stream_filter &f, int fd, bool err)
{
    int copy = dup(fd);
    f.to = copy >= 0 ? fdopen(copy, "w") : nullptr;
    if (f.to == nullptr)
        return nullptr;
    f.err = err;
    f.len = 0;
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
