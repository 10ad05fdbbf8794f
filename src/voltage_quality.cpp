#include "voltage_quality.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "clock.hpp"
#include "influx_schema.hpp"
#include "inverter_registers.hpp"
#include "mqtt_publisher.hpp"
#include "settings.hpp"
#include "voltage_record.hpp"
#include "voltage_week.hpp"
#include "wallclock.hpp"

constexpr int phases = week_phases;

// The moving mean is kept in one slot per second of its window, and one for
// the second the window's start falls in.
constexpr int max_interval_s = 3600;
// An inverter trip: a real output (the sun was up) before, next to nothing
// after, kW.
constexpr float trip_output_kw = 0.1f;
constexpr float trip_zero_kw = 0.01f;
constexpr size_t json_size = 1024;
constexpr size_t line_size = 1024;
// The retained week object, state included.
constexpr size_t retained_week_size = 4096;

enum inverter_word { word_state1, word_alarm1, word_status, word_fault, inverter_words };
static const char *const word_ids[inverter_words] = {"State1", "Alarm1", "Status", "Fault"};
static const char *const word_fields[inverter_words] = {"state1", "alarm1", "status", "fault"};

struct s_phase_sum {
    double sum; // V x ms
    float min, max;
};

struct s_interval {
    int64_t index; // quality_interval_of its start; -1: none open
    unsigned count;
    s_phase_sum ph[phases];
    int64_t covered_ms; // the time its samples stand for
    bool untrusted;     // samples came while the wall clock could not be trusted
    bool started_in;    // the daemon started within it
};

// The spans of the samples that fall within one second of the wall clock.
struct s_second {
    int64_t second;
    double sum[phases]; // V x ms
    int64_t ms;
};

// The newest sample: the time it stands for ends with the next one.
struct s_last_sample {
    bool have;
    int64_t at_ms;
    float u[phases];
    bool in_interval; // its time still counts in the open interval
};

struct s_quality {
    bool on;
    const char *state_dir; // null: the week is not kept
    s_interval open;
    s_last_sample last;     // the newest sample, its time not yet settled
    bool pending_untrusted; // untrusted samples before the next interval opens
    int64_t first_sample_ms; // of this run, -1: none yet
    s_second seconds[max_interval_s + 1];
    bool have_last_U;
    s_voltage last_U;
    s_week week;
    s_quality_carry carry;
    bool have_prev_power;
    float prev_power;
    const char *kept_from; // where the week taken up at start came from, until it is judged
};

static s_quality q;

static int64_t interval_end(int64_t index)
{
    return quality_interval_start(index + 1);
}

// Complete: its samples stand for at least half of it.
static bool covers_enough(int64_t covered_ms, int64_t start, int64_t end)
{
    return covered_ms * 2 >= (end - start) * 1000;
}

static int64_t whole_seconds(int64_t ms)
{
    return (ms + 500) / 1000;
}

static void save_state()
{
    if (q.state_dir != nullptr)
        week_save(q.state_dir, q.week, q.carry);
}

static void finish_week()
{
    week_count_off_until_end(q.week, q.carry);
    week_publish(q.week, q.carry, true, (time_t)q.week.end);
    q.week.end = 0;
    save_state();
}

static void week_start_label(const s_week &w, char *out, size_t size)
{
    time_t start = (time_t)w.start;
    struct tm local;
    localtime_r(&start, &local);
    strftime(out, size, "%Y-%m-%d %H:%M", &local);
}

// The clock stands before the week when the interval that holds t ends by
// the week's start: a clock that ran ahead began it.
static bool week_ahead_of(time_t t)
{
    return q.week.end != 0 && interval_end(quality_interval_of((int64_t)t)) <= q.week.start;
}

// Its figures cannot be added to (the present's intervals come before its
// own) nor made final (its end has not come): it is set aside, and an
// interval left open ahead of the clock with it.
static void set_aside_week(time_t t)
{
    char label[32];
    week_start_label(q.week, label, sizeof label);
    printf("QUALITY: The clock stands before the week from %s (%u of %u intervals seen); it is set aside and the "
           "present counts in a week of its own\n",
           label, q.week.seen, q.week.in_week);
    q.week = s_week{};
    q.week.last_interval = -1;
    if (q.open.index > quality_interval_of((int64_t)t)) {
        q.open = s_interval{};
        q.open.index = -1;
        q.last.have = false;
    }
    save_state();
}

static void finish_interval(s_interval &iv);

// The week that holds t, begun when there is none; a week that has ended is
// made final first, with the interval that ended by t counted in it
// whatever event comes first.
static s_week &week_for(time_t t)
{
    if (q.open.index >= 0 && interval_end(q.open.index) <= (int64_t)t)
        finish_interval(q.open);
    if (week_ahead_of(t))
        set_aside_week(t);
    if (q.week.end != 0 && (int64_t)t >= q.week.end)
        finish_week();
    if (q.week.end == 0)
        week_begin(q.week, t);
    return q.week;
}

static bool week_counts_anything(const s_week &w)
{
    bool events = false;
    for (const s_week_phase &f : w.ph)
        events |= f.upper_events > 0 || f.lower_events > 0;
    return w.seen > 0 || w.trips > 0 || w.off_seconds > 0 || events;
}

// The week a start took up is judged by the first time this run trusts: one
// that has ended by then is made final with what it saw, one the clock stands
// before is set aside, and one with nothing counted is no week to take up.
static void judge_kept_week(time_t t)
{
    const char *from = q.kept_from;
    if (from == nullptr)
        return;
    q.kept_from = nullptr;
    if (q.week.end == 0)
        return;
    if (!week_counts_anything(q.week)) {
        q.week = s_week{};
        q.week.last_interval = -1;
        return;
    }
    if (week_ahead_of(t)) {
        set_aside_week(t);
        return;
    }
    if ((int64_t)t >= q.week.end) {
        week_for(t);
        return;
    }
    char label[32];
    week_start_label(q.week, label, sizeof label);
    printf("QUALITY: The week from %s taken up from %s: %u of %u intervals seen%s\n", label, from, q.week.seen,
           q.week.in_week, q.carry.inverter_off ? "; the inverter is off since a trip" : "");
}

static void time_of_day(int64_t t, char *out, size_t size)
{
    time_t when = (time_t)t;
    struct tm local;
    localtime_r(&when, &local);
    strftime(out, size, "%H:%M:%S", &local);
}

// The newest sample's time in its interval: up to until_ms (the next
// sample, or the end of the interval), at most sample_span_cap_ms and never
// past the interval's end.
static void settle_last_in_interval(int64_t until_ms)
{
    s_last_sample &l = q.last;
    if (!l.have || !l.in_interval)
        return;
    l.in_interval = false;
    if (q.open.index < 0)
        return;
    int64_t to = std::min(std::min(until_ms, l.at_ms + sample_span_cap_ms), interval_end(q.open.index) * 1000);
    if (to <= l.at_ms)
        return;
    for (int p = 0; p < phases; p++)
        q.open.ph[p].sum += (double)l.u[p] * (double)(to - l.at_ms);
    q.open.covered_ms += to - l.at_ms;
}

static int slot_count()
{
    return quality_interval_s + 1;
}

// The newest sample's time is settled by the next one at next_ms: up to it,
// at most sample_span_cap_ms. It counts in its interval (unless that was
// closed before) and, second by second, in the moving mean's window, which
// runs on across the intervals' boundaries.
static void settle_last(int64_t next_ms)
{
    settle_last_in_interval(next_ms);
    s_last_sample &l = q.last;
    if (!l.have)
        return;
    l.have = false;
    int64_t to = std::min(next_ms, l.at_ms + sample_span_cap_ms);
    for (int64_t from = l.at_ms; from < to;) {
        int64_t second = from / 1000;
        int64_t next = std::min((second + 1) * 1000, to);
        s_second &b = q.seconds[second % slot_count()];
        if (b.second != second || b.ms == 0)
            b = s_second{second, {0.0, 0.0, 0.0}, 0};
        for (int p = 0; p < phases; p++)
            b.sum[p] += (double)l.u[p] * (double)(next - from);
        b.ms += next - from;
        from = next;
    }
}

static void finish_interval(s_interval &iv)
{
    if (&iv == &q.open)
        settle_last_in_interval(INT64_MAX);
    if (iv.index < 0 || iv.count == 0)
        return;
    int64_t start = quality_interval_start(iv.index);
    int64_t end = interval_end(iv.index);
    bool complete = covers_enough(iv.covered_ms, start, end) && !iv.untrusted && !iv.started_in;
    // An interval whose samples stand for no time (one sample on its last
    // millisecond) has its mean in that sample.
    double means[phases];
    for (int p = 0; p < phases; p++)
        means[p] = iv.covered_ms > 0 ? iv.ph[p].sum / (double)iv.covered_ms : (double)iv.ph[p].min;
    long long seconds = (long long)whole_seconds(iv.covered_ms);

    influx_batch batch;
    influx_batch_init(&batch, (long long)end);
    for (int p = 0; p < phases; p++)
        influx_batch_append(&batch,
                            "voltage_10min,device=orno,phase=%s mean=%.6f,min=%.6f,max=%.6f,samples=%ui,seconds=%.3f,"
                            "complete=%di %lld\n",
                            week_phase_names[p], means[p], (double)iv.ph[p].min, (double)iv.ph[p].max, iv.count,
                            (double)iv.covered_ms / 1000.0, complete ? 1 : 0, batch.timestamp);
    influx_send_batch(&batch);

    char json[json_size];
    int n = snprintf(
        json, sizeof json,
        "{\"end\":%lld,\"complete\":%s,\"samples\":%u,\"seconds\":%lld,\"L1\":{\"mean\":%.6f,\"min\":%.6f,\"max\":%.6f},"
        "\"L2\":{\"mean\":%.6f,\"min\":%.6f,\"max\":%.6f},\"L3\":{\"mean\":%.6f,\"min\":%.6f,\"max\":%.6f}}",
        (long long)end, complete ? "true" : "false", iv.count, seconds, means[0], (double)iv.ph[0].min,
        (double)iv.ph[0].max, means[1], (double)iv.ph[1].min, (double)iv.ph[1].max, means[2], (double)iv.ph[2].min,
        (double)iv.ph[2].max);
    if (n > 0 && (size_t)n < sizeof json)
        mqtt_send("/energy/quality/U10", json);

    char until[16];
    time_of_day(end, until, sizeof until);
    printf("QUALITY: Interval to %s: L1 %.2f V (%.1f-%.1f), L2 %.2f V (%.1f-%.1f), L3 %.2f V (%.1f-%.1f); %u samples "
           "over %lld s%s\n",
           until, means[0], (double)iv.ph[0].min, (double)iv.ph[0].max, means[1], (double)iv.ph[1].min,
           (double)iv.ph[1].max, means[2], (double)iv.ph[2].min, (double)iv.ph[2].max, iv.count, seconds,
           complete ? "" : ", incomplete");

    // An interval the week has counted already (the clock stepped back and
    // its samples opened it again) keeps its first line in the record, as
    // its first figures in the week's.
    s_week &w = week_for((time_t)start);
    if (q.state_dir != nullptr && iv.index > w.last_interval) {
        s_record_interval r{};
        r.end = end;
        r.start = start;
        r.seconds = seconds;
        r.complete = complete;
        for (int p = 0; p < phases; p++) {
            r.mean[p] = means[p];
            r.min[p] = iv.ph[p].min;
            r.max[p] = iv.ph[p].max;
        }
        record_interval(q.state_dir, r);
    }

    week_add_interval(w, iv.index, true, complete, means);
    if (end >= w.end)
        finish_week();
    else
        week_publish(w, q.carry, false, (time_t)end);
    save_state();
    iv.index = -1;
}

// One phase passed a limit of the generator rule, or came back within it.
static void limit_event(time_t at, int phase, bool upper, bool outside, double mean)
{
    double limit = upper ? voltage_upper_limit() : voltage_lower_limit();
    influx_batch batch;
    influx_batch_init(&batch, (long long)at);
    influx_batch_append(&batch, "voltage_event,device=orno,event=%s,phase=%s active=%di,mean=%.6f,limit=%.1f %lld\n",
                        upper ? "upper_limit" : "lower_limit", week_phase_names[phase], outside ? 1 : 0, mean, limit,
                        batch.timestamp);
    influx_send_batch(&batch);

    char json[json_size];
    snprintf(json, sizeof json,
             "{\"time\":%lld,\"phase\":\"%s\",\"limit\":\"%s\",\"threshold\":%.1f,\"mean\":%.6f,\"outside\":%s}",
             (long long)at, week_phase_names[phase], upper ? "upper" : "lower", limit, mean,
             outside ? "true" : "false");
    mqtt_send("/energy/quality/limit", json);

    const char *where = upper ? (outside ? "above" : "back at or below") : (outside ? "below" : "back at or above");
    printf("QUALITY: Moving mean %s %.2f V %s %.1f V\n", week_phase_names[phase], mean, where, limit);
    if (q.state_dir != nullptr) {
        const char *kind = upper ? (outside ? "upper_start" : "upper_end") : (outside ? "lower_start" : "lower_end");
        record_limit(q.state_dir, at, kind, week_phase_names[phase], mean);
    }
}

// The time-weighted mean of the interval's length up to at_ms: each
// sample's time in it weighs by its milliseconds (the second the window
// begins in by the share of it inside). The milliseconds weighed; 0 when no
// sample's time falls in it.
static int64_t moving_means(int64_t at_ms, double *means)
{
    const int64_t from_ms = at_ms - (int64_t)quality_interval_s * 1000;
    double sum[phases] = {0.0, 0.0, 0.0};
    double ms = 0.0;
    for (int64_t second = from_ms / 1000; second <= at_ms / 1000; second++) {
        const s_second &b = q.seconds[second % slot_count()];
        if (b.ms == 0 || b.second != second)
            continue;
        double share = second * 1000 < from_ms ? (double)((second + 1) * 1000 - from_ms) / 1000.0 : 1.0;
        for (int p = 0; p < phases; p++)
            sum[p] += b.sum[p] * share;
        ms += (double)b.ms * share;
    }
    for (int p = 0; p < phases; p++)
        means[p] = ms > 0.0 ? sum[p] / ms : 0.0;
    return (int64_t)ms;
}

static void check_limits(time_t at, const double *means)
{
    bool changed = false;
    for (int p = 0; p < phases; p++) {
        int &above = q.carry.above[p];
        int &below = q.carry.below[p];
        if (!above && means[p] > voltage_upper_limit()) {
            above = 1;
            week_for(at).ph[p].upper_events++;
            limit_event(at, p, true, true, means[p]);
            changed = true;
        } else if (above && means[p] <= voltage_upper_limit() - limit_return_v) {
            above = 0;
            limit_event(at, p, true, false, means[p]);
            changed = true;
        }
        if (!below && means[p] < voltage_lower_limit()) {
            below = 1;
            week_for(at).ph[p].lower_events++;
            limit_event(at, p, false, true, means[p]);
            changed = true;
        } else if (below && means[p] >= voltage_lower_limit() + limit_return_v) {
            below = 0;
            limit_event(at, p, false, false, means[p]);
            changed = true;
        }
    }
    if (changed)
        save_state();
}

static bool plausible(float u)
{
    return std::isfinite(u) && u >= voltage_min && u <= voltage_max;
}

void voltage_quality_sample(int64_t at_ms, const s_voltage &v)
{
    if (!q.on)
        return;
    const float u[phases] = {v.U1, v.U2, v.U3};
    for (float value : u)
        if (!plausible(value))
            return;
    time_t at = (time_t)(at_ms >= 0 ? at_ms / 1000 : -1);
    // A time that may be wrong cannot place a sample in an interval.
    // The sample's own stamp says whether the clock was trusted when it was
    // taken: trust may have come during the reads that followed.
    if (!wall_clock_trusted() || at_ms < 0 || !wall_stamp_of((long long)at).trusted) {
        if (q.open.index >= 0)
            q.open.untrusted = true;
        else
            q.pending_untrusted = true;
        return;
    }
    judge_kept_week(at);
    // A sample that comes before the one it follows (the clock stepped back)
    // stands for no time of it.
    settle_last(at_ms);
    int64_t index = quality_interval_of((int64_t)at);
    if (q.open.index >= 0 && index != q.open.index)
        finish_interval(q.open);
    if (q.open.index < 0) {
        q.open = s_interval{};
        q.open.index = index;
        q.open.started_in = q.first_sample_ms < 0;
        q.open.untrusted = q.pending_untrusted;
        q.pending_untrusted = false;
    }
    s_interval &iv = q.open;
    for (int p = 0; p < phases; p++) {
        s_phase_sum &s = iv.ph[p];
        if (iv.count == 0 || u[p] < s.min)
            s.min = u[p];
        if (iv.count == 0 || u[p] > s.max)
            s.max = u[p];
    }
    iv.count++;
    q.last = s_last_sample{true, at_ms, {u[0], u[1], u[2]}, true};
    q.last_U = v;
    q.have_last_U = true;
    if (q.first_sample_ms < 0)
        q.first_sample_ms = at_ms;

    // The rule judges a whole window: not before this run has seen one.
    if (at_ms - q.first_sample_ms < (int64_t)quality_interval_s * 1000)
        return;
    double means[phases];
    if (moving_means(at_ms, means) > 0)
        check_limits(at, means);
}

// Closes the interval and the week that have ended by now, before anything
// of now is counted.
static void close_due(time_t now)
{
    judge_kept_week(now);
    if (q.open.index >= 0 && (int64_t)now >= interval_end(q.open.index))
        finish_interval(q.open);
    if (q.week.end != 0 && (int64_t)now >= q.week.end)
        finish_week();
}

static void trip_event(time_t at, const s_inverter_pass &pass)
{
    double means[phases];
    int64_t in_window = moving_means((int64_t)at * 1000, means);
    const float meter_U[phases] = {q.last_U.U1, q.last_U.U2, q.last_U.U3};

    influx_batch batch;
    influx_batch_init(&batch, (long long)at);
    char fields[line_size];
    size_t used = 0;
    quality_text_put(fields, sizeof fields, &used, "off=1i,power_before=%.3f", (double)q.prev_power);
    if (pass.have_pv)
        quality_text_put(fields, sizeof fields, &used, ",pv_input=%.3f", (double)pass.pv);
    for (int p = 0; p < phases; p++) {
        if (q.have_last_U)
            quality_text_put(fields, sizeof fields, &used, ",u_l%d=%.2f", p + 1, (double)meter_U[p]);
        if (in_window > 0)
            quality_text_put(fields, sizeof fields, &used, ",mean_l%d=%.4f", p + 1, means[p]);
        if (pass.have_U)
            quality_text_put(fields, sizeof fields, &used, ",u_%c=%.1f", 'a' + p, (double)pass.U[p]);
    }
    for (int n = 0; n < inverter_words; n++)
        if (pass.have_word[n])
            quality_text_put(fields, sizeof fields, &used, ",%s=%ui", word_fields[n], pass.word[n]);
    influx_batch_append(&batch, "inverter_trip,device=sun2k %s %lld\n", fields, batch.timestamp);
    influx_send_batch(&batch);

    char json[json_size];
    size_t at_json = 0;
    quality_text_put(json, sizeof json, &at_json, "{\"time\":%lld,\"event\":\"stopped\",\"power_before\":%.3f",
                     (long long)at, (double)q.prev_power);
    if (pass.have_pv)
        quality_text_put(json, sizeof json, &at_json, ",\"pv_input\":%.3f", (double)pass.pv);
    quality_text_put(json, sizeof json, &at_json, ",\"meter\":{");
    for (int p = 0; p < phases; p++) {
        quality_text_put(json, sizeof json, &at_json, "%s\"%s\":{", p > 0 ? "," : "", week_phase_names[p]);
        if (q.have_last_U)
            quality_text_put(json, sizeof json, &at_json, "\"U\":%.2f%s", (double)meter_U[p], in_window > 0 ? "," : "");
        if (in_window > 0)
            quality_text_put(json, sizeof json, &at_json, "\"mean\":%.4f", means[p]);
        quality_text_put(json, sizeof json, &at_json, "}");
    }
    quality_text_put(json, sizeof json, &at_json, "}");
    if (pass.have_U)
        quality_text_put(json, sizeof json, &at_json, ",\"inverter\":{\"U_A\":%.1f,\"U_B\":%.1f,\"U_C\":%.1f}",
                         (double)pass.U[0], (double)pass.U[1], (double)pass.U[2]);
    for (int n = 0; n < inverter_words; n++)
        if (pass.have_word[n])
            quality_text_put(json, sizeof json, &at_json, ",\"%s\":%u", word_fields[n], pass.word[n]);
    quality_text_put(json, sizeof json, &at_json, "}");
    mqtt_send("/energy/quality/trip", json);

    char line[line_size];
    size_t at_line = 0;
    quality_text_put(line, sizeof line, &at_line, "QUALITY: Inverter stopped from %.3f kW", (double)q.prev_power);
    if (pass.have_pv)
        quality_text_put(line, sizeof line, &at_line, ", PV input %.3f kW", (double)pass.pv);
    for (int p = 0; p < phases; p++) {
        quality_text_put(line, sizeof line, &at_line, "%s %s", p == 0 ? ";" : ",", week_phase_names[p]);
        if (q.have_last_U)
            quality_text_put(line, sizeof line, &at_line, " %.1f V", (double)meter_U[p]);
        if (in_window > 0)
            quality_text_put(line, sizeof line, &at_line, " (mean %.2f V)", means[p]);
    }
    if (pass.have_U)
        quality_text_put(line, sizeof line, &at_line, "; inverter U_A %.1f V, U_B %.1f V, U_C %.1f V",
                         (double)pass.U[0], (double)pass.U[1], (double)pass.U[2]);
    for (int n = 0; n < inverter_words; n++)
        if (pass.have_word[n])
            quality_text_put(line, sizeof line, &at_line, "%s %s %u", n == 0 ? ";" : ",", word_fields[n], pass.word[n]);
    printf("%s\n", line);

    if (q.state_dir == nullptr)
        return;
    char detail[line_size];
    size_t at_detail = 0;
    detail[0] = '\0';
    if (pass.have_pv)
        quality_text_put(detail, sizeof detail, &at_detail, "pv=%.3f", (double)pass.pv);
    for (int p = 0; p < phases && q.have_last_U; p++)
        quality_text_put(detail, sizeof detail, &at_detail, "%s%s=%.1f", at_detail > 0 ? " " : "", week_phase_names[p],
                         (double)meter_U[p]);
    for (int p = 0; p < phases && in_window > 0; p++)
        quality_text_put(detail, sizeof detail, &at_detail, "%smean_%s=%.2f", at_detail > 0 ? " " : "",
                         week_phase_names[p], means[p]);
    for (int p = 0; p < phases && pass.have_U; p++)
        quality_text_put(detail, sizeof detail, &at_detail, "%sU_%c=%.1f", at_detail > 0 ? " " : "", 'A' + p,
                         (double)pass.U[p]);
    for (int n = 0; n < inverter_words; n++)
        if (pass.have_word[n])
            quality_text_put(detail, sizeof detail, &at_detail, "%s%s=%u", at_detail > 0 ? " " : "", word_fields[n],
                             pass.word[n]);
    record_trip(q.state_dir, at, (double)q.prev_power, detail);
}

static void back_event(time_t at, int64_t off_s)
{
    influx_batch batch;
    influx_batch_init(&batch, (long long)at);
    influx_batch_append(&batch, "inverter_trip,device=sun2k off=0i,off_seconds=%lldi %lld\n", (long long)off_s,
                        batch.timestamp);
    influx_send_batch(&batch);
    char json[json_size];
    snprintf(json, sizeof json, "{\"time\":%lld,\"event\":\"back\",\"off_seconds\":%lld}", (long long)at,
             (long long)off_s);
    mqtt_send("/energy/quality/trip", json);
    printf("QUALITY: Inverter back after %lld s\n", (long long)off_s);
    if (q.state_dir != nullptr)
        record_trip_end(q.state_dir, at, off_s);
}

void voltage_quality_inverter_silent()
{
    q.have_prev_power = false;
}

void voltage_quality_inverter(time_t at, const s_inverter_pass &pass)
{
    if (!q.on)
        return;
    if (!pass.have_power) {
        q.have_prev_power = false;
        return;
    }
    bool trusted = wall_clock_trusted();
    if (trusted)
        close_due(at);
    s_quality_carry &c = q.carry;
    if (trusted && !c.inverter_off && q.have_prev_power && q.prev_power >= trip_output_kw &&
        pass.power <= trip_zero_kw) {
        trip_event(at, pass);
        c.inverter_off = 1;
        c.off_since = at;
        c.power_before = q.prev_power;
        week_for(at).trips++;
        save_state();
    } else if (trusted && c.inverter_off && pass.power > trip_zero_kw) {
        int64_t off_s = (int64_t)at - c.off_since;
        back_event(at, off_s);
        c.inverter_off = 0;
        // A trip from before this week counted its time up to the week's
        // start in the weeks before.
        s_week &w = week_for(at);
        w.off_seconds += (int64_t)at - (c.off_since > w.start ? c.off_since : w.start);
        save_state();
    }
    q.prev_power = pass.power;
    q.have_prev_power = true;
}

// A value as the publisher wrote it into the table in this pass; false when
// the row was not read in it.
static bool last_number(const char *id, const bool *row_read, double *value)
{
    const t_mb_reg *row = nullptr;
    for (int r = 0; r < mb_reg_count && row == nullptr; r++)
        if (row_read[r] && strcmp(mbReg[r].reg_id, id) == 0)
            row = &mbReg[r];
    if (row == nullptr || row->buf_last_val[0] == '\0')
        return false;
    char *end = nullptr;
    *value = strtod(row->buf_last_val, &end);
    return end != row->buf_last_val && *end == '\0' && std::isfinite(*value);
}

void voltage_quality_after_inverter(time_t at, const float *inverter_U, const bool *row_read)
{
    if (!q.on)
        return;
    s_inverter_pass pass{};
    double value = 0.0;
    if ((pass.have_power = last_number("P_active", row_read, &value)))
        pass.power = (float)value;
    if ((pass.have_pv = last_number("PV_P", row_read, &value)))
        pass.pv = (float)value;
    if ((pass.have_U = inverter_U != nullptr))
        for (int p = 0; p < phases; p++)
            pass.U[p] = inverter_U[p];
    for (int n = 0; n < inverter_words; n++)
        if ((pass.have_word[n] = last_number(word_ids[n], row_read, &value) && value >= 0.0))
            pass.word[n] = (unsigned)value;
    voltage_quality_inverter(at, pass);
}

void voltage_quality_tick(time_t now)
{
    if (!q.on || !wall_clock_trusted())
        return;
    close_due(now);
}

// The interval a clean stop left open goes on, marked incomplete: the
// restart left a gap in it. Its last sample's time is settled by the next
// sample, as within a run.
static void resume_open()
{
    const s_open_interval &o = q.carry.open;
    if (o.index >= 0 && o.count > 0) {
        q.open.index = o.index;
        q.open.count = o.count;
        q.open.covered_ms = o.covered_ms;
        q.open.untrusted = o.untrusted != 0;
        q.open.started_in = true;
        for (int p = 0; p < phases; p++)
            q.open.ph[p] = s_phase_sum{o.sum[p], o.min[p], o.max[p]};
        if (o.have_last)
            q.last = s_last_sample{true, o.last_ms, {o.last_u[0], o.last_u[1], o.last_u[2]}, true};
    }
    q.carry.open = s_open_interval{};
    q.carry.open.index = -1;
}

void voltage_quality_setup(const char *state_dir)
{
    q = s_quality{};
    q.open.index = -1;
    q.carry.open.index = -1;
    q.week.last_interval = -1;
    q.first_sample_ms = -1;
    q.on = voltage_quality != 0 && quality_interval_s > 0 && quality_interval_s <= max_interval_s;
    if (!q.on)
        return;
    q.state_dir = state_dir;
    if (state_dir == nullptr)
        return;
    if (week_load(state_dir, q.week, q.carry) == 0)
        q.kept_from = state_dir;
    resume_open();
}

void voltage_quality_take_up_retained(int wait_ms)
{
    if (!q.on || q.state_dir != nullptr)
        return;
    static char json[retained_week_size];
    int64_t deadline = monotonic_ms() + wait_ms;
    bool came = false;
    while (!(came = mqtt_quality_week(json, sizeof json)) && monotonic_ms() < deadline)
        usleep(20000);
    // Only before anything of this run was counted.
    if (!came || q.week.end != 0 || q.open.index >= 0)
        return;
    s_week w{};
    s_quality_carry c{};
    bool final = false;
    if (week_from_message(json, w, c, &final) != 0)
        return;
    // A week that was made final is over; its limits' sides and an inverter
    // still off carry on all the same.
    if (!final && w.end != 0)
        q.week = w;
    if (final) {
        c.open = s_open_interval{};
        c.open.index = -1;
    }
    q.carry = c;
    q.kept_from = "the broker";
    resume_open();
}

void voltage_quality_stop()
{
    if (!q.on)
        return;
    s_open_interval &o = q.carry.open;
    o = s_open_interval{};
    o.index = q.open.count > 0 ? q.open.index : -1;
    o.count = q.open.count;
    o.untrusted = q.open.untrusted;
    o.covered_ms = q.open.covered_ms;
    for (int p = 0; p < phases; p++) {
        o.sum[p] = q.open.ph[p].sum;
        o.min[p] = q.open.ph[p].min;
        o.max[p] = q.open.ph[p].max;
    }
    if (o.index >= 0 && q.last.have && q.last.in_interval) {
        o.have_last = 1;
        o.last_ms = q.last.at_ms;
        for (int p = 0; p < phases; p++)
            o.last_u[p] = q.last.u[p];
    }
    save_state();
    // Without a spool directory the broker keeps it, retained.
    if (q.state_dir == nullptr && (q.week.end != 0 || o.index >= 0)) {
        if (q.week.end == 0)
            week_begin(q.week, (time_t)quality_interval_start(o.index));
        week_publish_state(q.week, q.carry);
    }
    q.on = false;
}
