/*
 * Counts the week's voltage intervals, publishes the figures and carries them over a restart. The
 * caller owns the s_week and s_quality_carry; week_begin sets the bounds, week_add_interval then
 * takes intervals in rising index order, and the publish functions turn the counts into retained
 * JSON, InfluxDB points and a log line. One text layout, written by week_state_format, serves both
 * the state file and the retained message, and read_state parses it for both, so writer and reader
 * have to change together. The only thing remembered here between calls is the last save error
 * reported.
 */
#include "voltage_week.hpp"

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "influx_schema.hpp"
#include "mqtt_publisher.hpp"
#include "settings.hpp"

const char *const week_phase_names[week_phases] = {"L1", "L2", "L3"};
static const char state_name[] = "voltage-quality.state";
static const char state_magic[] = "kwharvest voltage quality 2";
// The earlier format: the open interval's plain sums.
static const char state_magic_1[] = "kwharvest voltage quality 1";
constexpr size_t path_size = 4096;
// Has to hold the figures and, inside them, a whole state text of up to week_state_size bytes;
// raise it when either grows.
constexpr size_t week_json_size = 3072;
constexpr size_t week_line_size = 1024;

void week_bounds(time_t t, int64_t *start, int64_t *end)
{
    // A shortened week is cut from Unix time without regard to the time zone: with a length of
    // 3600, t = 1000003 leaves a remainder of 2803 and gives 997200 to 1000800.
    if (quality_week_s > 0) {
        *start = (int64_t)t - (int64_t)t % quality_week_s;
        *end = *start + quality_week_s;
        return;
    }
    // Monday 00:00 local time; mktime finds the hour a clock change moves.
    struct tm local;
    localtime_r(&t, &local);
    // tm_wday counts from Sunday = 0, so this steps back 0 days on a Monday, 3 on a Thursday and 6
    // on a Sunday. The day may become zero or negative; mktime carries it into the month before.
    local.tm_mday -= (local.tm_wday + 6) % 7;
    local.tm_hour = local.tm_min = local.tm_sec = 0;
    // -1 lets mktime work out whether summer time holds at that midnight, which may differ from
    // what holds at t.
    local.tm_isdst = -1;
    struct tm next = local;
    *start = (int64_t)mktime(&local);
    // Seven calendar days, not 604800 seconds: a week with a one-hour clock change comes out 167
    // or 169 hours long and still ends at local midnight.
    next.tm_mday += 7;
    next.tm_isdst = -1;
    *end = (int64_t)mktime(&next);
}

// How far local time's interval boundaries lie after those of UTC.
static int64_t interval_shift(int64_t t)
{
    if (quality_week_s > 0)
        return 0;
    time_t when = (time_t)t;
    struct tm local;
    localtime_r(&when, &local);
    int64_t w = quality_interval_s;
    // The second modulo brings the remainder of a zone west of UTC into 0..w-1. With 600 s
    // intervals, UTC+5:45 (20700 s) gives 300 and UTC+1 gives 0.
    return ((int64_t)local.tm_gmtoff % w + w) % w;
}

// Rounds towards minus infinity for positive b, where C++ division rounds towards zero: -1 over
// 600 gives -1, not 0, so the intervals on both sides of zero stay equally long.
static int64_t floor_div(int64_t a, int64_t b)
{
    return a >= 0 ? a / b : -((-a + b - 1) / b);
}

// Shifts t onto the local grid before dividing. With 600 s intervals and a shift of 300, t = 300
// falls in interval 1, and quality_interval_start(1) gives 600 - 300 = 300 again.
int64_t quality_interval_of(int64_t t)
{
    return floor_div(t + interval_shift(t), quality_interval_s);
}

int64_t quality_interval_start(int64_t index)
{
    int64_t utc = index * quality_interval_s;
    // The shift is looked up at the unshifted instant, which lies less than one interval after the
    // result.
    return utc - interval_shift(utc);
}

void week_count_off_until_end(s_week &w, const s_quality_carry &c)
{
    if (!c.inverter_off || w.end == 0)
        return;
    // Time off before this week belongs to the earlier weeks, so counting starts no earlier than
    // the week's start. For a week from 1000 to 2000, a stop at 900 counts 1000 s and one at 1800
    // counts 200 s.
    int64_t from = c.off_since > w.start ? c.off_since : w.start;
    // A stop at or after the week's end adds nothing, rather than a negative time.
    if (w.end > from)
        w.off_seconds += w.end - from;
}

void week_begin(s_week &w, time_t t)
{
    w = s_week{};
    week_bounds(t, &w.start, &w.end);
    // Rounded up, so that a last, partial interval counts too. With 600 s intervals an ordinary
    // week holds 1008, one of 169 hours 1014.
    w.in_week = (unsigned)((w.end - w.start + quality_interval_s - 1) / quality_interval_s);
    // The zeroed struct would say that interval 0 had been counted already; -1 lets
    // week_add_interval take any index from 0 on.
    w.last_interval = -1;
}

void week_add_interval(s_week &w, int64_t index, bool seen, bool complete, const double *means)
{
    // An interval counted before a restart is not counted again.
    if (index <= w.last_interval)
        return;
    // Recorded even when the interval had no samples or is incomplete, so an index is taken once
    // at most and a lower one is refused from then on.
    w.last_interval = index;
    if (seen)
        w.seen++;
    // means is not read for an incomplete interval; such an interval can still count as seen.
    if (!complete)
        return;
    // Raised before the loop, because the loop takes complete == 1 as the sign of the first mean.
    // That mean sets both extremes; otherwise the zero from week_begin would stay as the lowest.
    w.complete++;
    for (int p = 0; p < week_phases; p++) {
        s_week_phase &f = w.ph[p];
        double m = means[p];
        // EN 50160 asks 95 % of the means within +-10 % of nominal and all of
        // them within +10 % / -15 %.
        f.in_band += m >= voltage_lower_limit() && m <= voltage_upper_limit();
        // Both bands share the upper limit and differ only in the lower one, so a mean above the
        // upper limit is missing from both counts.
        f.in_wide_band += m >= voltage_wide_lower_limit() && m <= voltage_upper_limit();
        if (w.complete == 1 || m < f.lowest)
            f.lowest = m;
        if (w.complete == 1 || m > f.highest)
            f.highest = m;
    }
}

// A percentage, with 0 for an empty whole instead of a division by zero: 957 of 1008 gives 94.94.
static double share(unsigned count, unsigned of)
{
    return of == 0 ? 0.0 : 100.0 * count / of;
}

// The week's name: its ISO week, or for a shortened week its start.
static void week_label(const s_week &w, char *out, size_t size)
{
    time_t start = (time_t)w.start;
    struct tm local;
    localtime_r(&start, &local);
    // %G is the year the ISO week belongs to, which can differ from the calendar year: the week
    // starting Monday 2024-12-30 is 2025-W01.
    strftime(out, size, quality_week_s > 0 ? "%Y-%m-%dT%H:%M:%S" : "%G-W%V", &local);
}

int quality_text_put(char *out, size_t size, size_t *at, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int n = vsnprintf(out + *at, size - *at, format, args);
    va_end(args);
    // vsnprintf returns the length the whole piece needs without its terminator, so a length equal
    // to the room left is already too long: with 3 bytes left, "abc" is cut to "ab" and refused.
    // Accepting only shorter pieces keeps *at below size, so the next call has at least one byte
    // to write to.
    if (n < 0 || (size_t)n >= size - *at)
        return -1;
    *at += (size_t)n;
    return 0;
}

static void publish_json(const s_week &w, const s_quality_carry &c, bool final)
{
    char label[32];
    week_label(w, label, sizeof label);
    char json[week_json_size];
    size_t at = 0;
    // Failures are gathered in bad and looked at once at the end, so each later piece has to be
    // or-ed in.
    int bad = quality_text_put(json, sizeof json, &at,
                               "{\"week\":\"%s\",\"start\":%lld,\"end\":%lld,\"final\":%s,\"nominal\":%.1f,"
                               "\"intervals\":{\"in_week\":%u,\"seen\":%u,\"complete\":%u},\"seen_share\":%.2f",
                               label, (long long)w.start, (long long)w.end, final ? "true" : "false", nominal_voltage,
                               w.in_week, w.seen, w.complete, share(w.seen, w.in_week));
    for (int p = 0; p < week_phases; p++) {
        const s_week_phase &f = w.ph[p];
        // Without a complete mean the extremes are unset zeros and the shares have no basis, so
        // they go out as null. The event counts do not depend on complete means and are sent
        // either way.
        if (w.complete > 0)
            bad |= quality_text_put(
                json, sizeof json, &at,
                ",\"%s\":{\"share_band\":%.2f,\"share_wide_band\":%.2f,\"lowest\":%.2f,\"highest\":%.2f,"
                "\"upper_events\":%u,\"lower_events\":%u}",
                week_phase_names[p], share(f.in_band, w.complete), share(f.in_wide_band, w.complete), f.lowest,
                f.highest, f.upper_events, f.lower_events);
        else
            bad |= quality_text_put(
                json, sizeof json, &at,
                ",\"%s\":{\"share_band\":null,\"share_wide_band\":null,\"lowest\":null,\"highest\":null,"
                "\"upper_events\":%u,\"lower_events\":%u}",
                week_phase_names[p], f.upper_events, f.lower_events);
    }
    bad |= quality_text_put(json, sizeof json, &at, ",\"trips\":%u,\"off_seconds\":%lld", w.trips,
                            (long long)w.off_seconds);
    // The state file's text, lines joined by ';': with the message retained,
    // a restart without a spool directory takes the week up from the broker.
    char state[week_state_size];
    // A state that does not fit its buffer is left out and the figures are still sent;
    // week_from_message then finds no state and returns -1.
    if (week_state_format(w, c, state, sizeof state) == 0) {
        // A raw line break is not allowed inside a JSON string. The state text holds no semicolon,
        // quote or backslash of its own, so the swap can be undone and nothing needs escaping.
        for (char *ch = state; *ch != '\0'; ch++)
            if (*ch == '\n')
                *ch = ';';
        bad |= quality_text_put(json, sizeof json, &at, ",\"state\":\"%s\"", state);
    }
    bad |= quality_text_put(json, sizeof json, &at, "}");
    // A failed piece leaves the write position where it was and later pieces go over it, so the
    // text could look whole with a part missing. Nothing is sent then, and the broker keeps the
    // message it had.
    if (bad != 0) {
        fprintf(stderr, "QUALITY: The week's figures do not fit their buffer\n");
        return;
    }
    mqtt_send_retained("/energy/quality/week", json);
}

static void write_points(const s_week &w, bool final, time_t stamp)
{
    influx_batch batch;
    // The points below share one timestamp; their differing phase tags keep them apart as separate
    // series.
    influx_batch_init(&batch, (long long)stamp);
    for (int p = 0; p < week_phases; p++) {
        const s_week_phase &f = w.ph[p];
        // InfluxDB has no null to write, so the share and extreme fields are left out until a
        // complete mean exists. The i after a number marks an integer field, and a field has to
        // keep its type from one write to the next.
        if (w.complete > 0)
            influx_batch_append(&batch,
                                "voltage_week,device=orno,phase=%s share_band=%.4f,share_wide_band=%.4f,lowest=%.6f,"
                                "highest=%.6f,upper_events=%ui,lower_events=%ui,final=%di %lld\n",
                                week_phase_names[p], share(f.in_band, w.complete), share(f.in_wide_band, w.complete),
                                f.lowest, f.highest, f.upper_events, f.lower_events, final ? 1 : 0, batch.timestamp);
        else
            influx_batch_append(&batch,
                                "voltage_week,device=orno,phase=%s upper_events=%ui,lower_events=%ui,final=%di %lld\n",
                                week_phase_names[p], f.upper_events, f.lower_events, final ? 1 : 0, batch.timestamp);
    }
    influx_batch_append(&batch,
                        "voltage_week,device=orno,phase=total week_start=%lldi,intervals=%ui,seen=%ui,complete=%ui,"
                        "trips=%ui,off_seconds=%lldi,final=%di %lld\n",
                        (long long)w.start, w.in_week, w.seen, w.complete, w.trips, (long long)w.off_seconds,
                        final ? 1 : 0, batch.timestamp);
    influx_send_batch(&batch);
}

static void print_final(const s_week &w)
{
    char label[32];
    week_label(w, label, sizeof label);
    char line[week_line_size];
    size_t at = 0;
    int bad = quality_text_put(line, sizeof line, &at,
                               "QUALITY: Week %s final: seen %.1f %% (%u of %u intervals), %u complete", label,
                               share(w.seen, w.in_week), w.seen, w.in_week, w.complete);
    for (int p = 0; p < week_phases; p++) {
        const s_week_phase &f = w.ph[p];
        if (w.complete > 0)
            bad |= quality_text_put(line, sizeof line, &at,
                                    "; %s %.1f %% within %.1f-%.1f V, %.1f %% within %.1f-%.1f V, means %.1f-%.1f V",
                                    week_phase_names[p], share(f.in_band, w.complete), voltage_lower_limit(),
                                    voltage_upper_limit(), share(f.in_wide_band, w.complete),
                                    voltage_wide_lower_limit(), voltage_upper_limit(), f.lowest, f.highest);
        else
            bad |= quality_text_put(line, sizeof line, &at, "; %s no complete mean", week_phase_names[p]);
        // Printed with or without a complete mean, since the events come from the moving mean and
        // not from the interval means.
        bad |= quality_text_put(line, sizeof line, &at, ", %u above %.1f V, %u below %.1f V", f.upper_events,
                                voltage_upper_limit(), f.lower_events, voltage_lower_limit());
    }
    bad |=
        quality_text_put(line, sizeof line, &at, "; inverter %u trips, %lld s off", w.trips, (long long)w.off_seconds);
    // A line cut at the buffer still says the most.
    (void)bad;
    printf("%s\n", line);
}

void week_publish(const s_week &w, const s_quality_carry &c, bool final, time_t stamp)
{
    publish_json(w, c, final);
    write_points(w, final, stamp);
    if (final)
        print_final(w);
}

void week_publish_state(const s_week &w, const s_quality_carry &c)
{
    // final is false here, so a restart that reads this message back takes the week as still
    // running.
    publish_json(w, c, false);
}

// ---- the state file ----

static int state_path(const char *dir, const char *name, char *out)
{
    int n = snprintf(out, path_size, "%s/%s", dir, name);
    // snprintf returns the untruncated length, so a cut path is refused instead of naming another
    // file. out has to hold path_size bytes.
    return n < 0 || (size_t)n >= path_size ? -1 : 0;
}

// Says once per kind of failure why the state cannot be kept; it comes back
// at every interval otherwise.
static void report_save_failure(const char *path, int err)
{
    // Only the latest errno is remembered: failures with errors A, A, B, A print three lines.
    static int last_err = 0;
    if (err == last_err)
        return;
    last_err = err;
    fprintf(stderr, "QUALITY: Cannot keep the week's state in %s: %s\n", path, strerror(err));
}

int quality_write_whole(int fd, const char *text, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, text, len);
        // A signal that arrives before anything was written is no failure; the same bytes are
        // tried again.
        if (n < 0 && errno == EINTR)
            continue;
        // Zero bytes written counts as a failure too, or the loop might never end.
        if (n <= 0)
            return -1;
        text += n;
        len -= (size_t)n;
    }
    return 0;
}

int week_state_format(const s_week &w, const s_quality_carry &c, char *text, size_t size)
{
    size_t at = 0;
    // The order and number of the fields here are what read_state's scanf calls expect. Any change
    // to them needs a new magic line, with the old layout still read under its own.
    int bad =
        quality_text_put(text, size, &at, "%s\nsettings %d %.1f\nweek %lld %lld %u %u %u %u %lld %lld\n", state_magic,
                         quality_interval_s, nominal_voltage, (long long)w.start, (long long)w.end, w.in_week, w.seen,
                         w.complete, w.trips, (long long)w.off_seconds, (long long)w.last_interval);
    for (int p = 0; p < week_phases; p++) {
        const s_week_phase &f = w.ph[p];
        // 17 significant digits bring a double back exactly, and 9 do so for a float, so the
        // extremes and sums do not drift over repeated restarts. The phase number runs from 1 and
        // is checked on reading.
        bad |= quality_text_put(text, size, &at, "phase %d %u %u %.17g %.17g %u %u %d %d\n", p + 1, f.in_band,
                                f.in_wide_band, f.lowest, f.highest, f.upper_events, f.lower_events, c.above[p],
                                c.below[p]);
    }
    bad |= quality_text_put(text, size, &at, "inverter %d %lld %.17g\n", c.inverter_off, (long long)c.off_since,
                            c.power_before);
    const s_open_interval &o = c.open;
    // The open interval goes on one line: index, count, untrusted and covered time, then sum,
    // lowest and highest for each phase. The line break that closes it is written with the "last"
    // piece.
    bad |= quality_text_put(text, size, &at, "open %lld %u %d %lld", (long long)o.index, o.count, o.untrusted,
                            (long long)o.covered_ms);
    for (int p = 0; p < week_phases; p++)
        bad |= quality_text_put(text, size, &at, " %.17g %.9g %.9g", o.sum[p], (double)o.min[p], (double)o.max[p]);
    bad |= quality_text_put(text, size, &at, "\nlast %d %lld", o.have_last, (long long)o.last_ms);
    for (int p = 0; p < week_phases; p++)
        bad |= quality_text_put(text, size, &at, " %.9g", (double)o.last_u[p]);
    // The closing word lets read_state tell a whole text from one cut short.
    bad |= quality_text_put(text, size, &at, "\nend\n");
    return bad != 0 ? -1 : 0;
}

int week_save(const char *dir, const s_week &w, const s_quality_carry &c)
{
    char path[path_size], tmp[path_size];
    if (state_path(dir, state_name, path) != 0 || state_path(dir, "voltage-quality.state.tmp", tmp) != 0) {
        report_save_failure(dir, ENAMETOOLONG);
        return -1;
    }
    char text[week_state_size];
    if (week_state_format(w, c, text, sizeof text) != 0)
        return -1;
    size_t at = strlen(text);

    // O_TRUNC clears what an interrupted save may have left under the temporary name. The file in
    // use is not touched until the rename.
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        report_save_failure(tmp, errno);
        return -1;
    }
    // The data has to reach the disk before the rename; otherwise a power cut could leave the new
    // name on an empty or partial file.
    int result = quality_write_whole(fd, text, at) == 0 && fsync(fd) == 0 ? 0 : -1;
    // Taken before close, which may overwrite errno.
    int err = errno;
    close(fd);
    if (result == 0 && rename(tmp, path) != 0) {
        result = -1;
        err = errno;
    }
    if (result != 0) {
        unlink(tmp);
        report_save_failure(path, err);
        return -1;
    }
    // The rename lasts once the folder is synced.
    int dir_fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The new file is already in place here, so a folder that cannot be opened or synced does not
    // turn the save into a failure.
    if (dir_fd >= 0) {
        fsync(dir_fd);
        close(dir_fd);
    }
    return 0;
}

// Reads the state's text from f; `where` names its source in the lines.
static int read_state(FILE *f, const char *where, s_week &w, s_quality_carry &c)
{
    // Everything is read into local copies, so a damaged text found halfway leaves the caller's w
    // and c untouched.
    s_week rw{};
    s_quality_carry rc{};
    char magic[64] = "";
    int interval = 0;
    double nominal = 0.0;
    // scanf's %lld needs a long long, which int64_t is not on every platform; the values are
    // copied over once the checks have passed.
    long long start, end, off, last;
    bool ok = fgets(magic, sizeof magic, f) != nullptr;
    int version = 0;
    // The line break right after the magic is required, so a version such as "20" is not taken for
    // 2.
    if (ok && strncmp(magic, state_magic, strlen(state_magic)) == 0 && magic[strlen(state_magic)] == '\n')
        version = 2;
    else if (ok && strncmp(magic, state_magic_1, strlen(state_magic_1)) == 0 && magic[strlen(state_magic_1)] == '\n')
        version = 1;
    // Each read runs only while ok holds, so after the first mismatch nothing more is parsed, and
    // the unset numbers are not used because the function returns before copying them.
    ok = version != 0 && fscanf(f, "settings %d %lf\n", &interval, &nominal) == 2 &&
         fscanf(f, "week %lld %lld %u %u %u %u %lld %lld\n", &start, &end, &rw.in_week, &rw.seen, &rw.complete,
                &rw.trips, &off, &last) == 8;
    for (int p = 0; ok && p < week_phases; p++) {
        s_week_phase &ph = rw.ph[p];
        int number = 0;
        ok = fscanf(f, "phase %d %u %u %lf %lf %u %u %d %d\n", &number, &ph.in_band, &ph.in_wide_band, &ph.lowest,
                    &ph.highest, &ph.upper_events, &ph.lower_events, &rc.above[p], &rc.below[p]) == 9 &&
             number == p + 1;
    }
    long long since = 0, open_index = -1, covered = 0, last_ms = 0;
    char tail[8] = "";
    s_open_interval &o = rc.open;
    ok = ok && fscanf(f, "inverter %d %lld %lf\n", &rc.inverter_off, &since, &rc.power_before) == 3 &&
         fscanf(f, "open %lld %u %d", &open_index, &o.count, &o.untrusted) == 3;
    // The earlier format has neither the covered time nor the "last" line; the other fields are
    // the same in both, so only these two reads depend on the version.
    if (version == 2)
        ok = ok && fscanf(f, " %lld", &covered) == 1 && covered >= 0;
    for (int p = 0; ok && p < week_phases; p++)
        ok = fscanf(f, " %lf %f %f", &o.sum[p], &o.min[p], &o.max[p]) == 3;
    if (version == 2) {
        ok = ok && fscanf(f, " last %d %lld", &o.have_last, &last_ms) == 2;
        for (int p = 0; ok && p < week_phases; p++)
            ok = fscanf(f, " %f", &o.last_u[p]) == 1 && std::isfinite(o.last_u[p]);
    }
    ok = ok && fscanf(f, "%7s", tail) == 1 && strcmp(tail, "end") == 0;
    // scanf takes "nan" and "inf" as numbers: a state holding one is damaged
    // like any other, or it would reach every mean and share after it.
    ok = ok && std::isfinite(nominal) && std::isfinite(rc.power_before);
    for (int p = 0; ok && p < week_phases; p++)
        ok = std::isfinite(rw.ph[p].lowest) && std::isfinite(rw.ph[p].highest) && std::isfinite(o.sum[p]) &&
             std::isfinite(o.min[p]) && std::isfinite(o.max[p]);
    o.covered_ms = covered;
    o.last_ms = last_ms;
    o.index = open_index;
    if (!ok) {
        fprintf(stderr, "QUALITY: The week's state in %s cannot be read; the week starts afresh\n", where);
        return -1;
    }
    // Intervals of another length, or limits of another grid, cannot be
    // counted on.
    if (interval != quality_interval_s || (long long)(nominal * 10 + 0.5) != (long long)(nominal_voltage * 10 + 0.5)) {
        // The nominal voltages are compared in whole tenths of a volt, as the text keeps one
        // decimal: 230.0 becomes 2300 on both sides.
        printf("QUALITY: The week's state in %s was kept with other settings; the week starts afresh\n", where);
        return -1;
    }
    // Plain sums of samples cannot be weighed by the time they stand for:
    // the earlier format's open interval is left out, the week goes on.
    if (version == 1 && open_index >= 0) {
        printf("QUALITY: The open interval kept in %s by an earlier version is left out (its samples are not "
               "weighed by time)\n",
               where);
        rc.open = s_open_interval{};
        // The cleared struct would name interval 0 as open; -1 says there is none.
        rc.open.index = -1;
    }
    rw.start = start;
    rw.end = end;
    rw.off_seconds = off;
    rw.last_interval = last;
    rc.off_since = since;
    // The first change to the caller's data, made after the last check.
    w = rw;
    c = rc;
    return 0;
}

int week_load(const char *dir, s_week &w, s_quality_carry &c)
{
    char path[path_size];
    if (state_path(dir, state_name, path) != 0)
        return 1;
    FILE *f = fopen(path, "re");
    // A missing file is the ordinary first start and gives 1; any other reason for not opening it
    // gives -1.
    if (f == nullptr)
        return errno == ENOENT ? 1 : -1;
    int result = read_state(f, path, w, c);
    fclose(f);
    return result;
}

int week_from_message(const char *json, s_week &w, s_quality_carry &c, bool *final)
{
    // This is a plain text search, not a JSON parser, so it depends on publish_json writing the
    // member without spaces around the colon.
    const char *at = strstr(json, "\"state\":\"");
    if (at == nullptr)
        return -1;
    at += strlen("\"state\":\"");
    // The state holds no quotes, so the next one ends it.
    const char *end = strchr(at, '"');
    char text[week_state_size];
    if (end == nullptr || (size_t)(end - at) >= sizeof text)
        return -1;
    memcpy(text, at, (size_t)(end - at));
    text[end - at] = '\0';
    // read_state wants a real line break straight after the magic line, so the joined lines are
    // parted again first.
    for (char *ch = text; *ch != '\0'; ch++)
        if (*ch == ';')
            *ch = '\n';
    *final = strstr(json, "\"final\":true") != nullptr;
    // The stream reads straight from text, which has to outlive it. *final is already set here,
    // even if the read then fails, so it means something only when 0 is returned.
    FILE *f = fmemopen(text, strlen(text), "r");
    if (f == nullptr)
        return -1;
    int result = read_state(f, "the broker's retained week", w, c);
    fclose(f);
    return result;
}
