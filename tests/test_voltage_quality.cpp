// The voltage quality: a scripted day and a bit of samples and inverter
// passes, with a fast episode, a rise over the upper limit at noon, a dip
// under the lower one in the evening, an inverter that stops and comes back,
// and a restart, fed in-process against a real broker and store; what lands
// equals what the test computes itself from the same samples. Then the week's
// bounds in local time and the state file's witness.

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>
#include <mosquitto.h>
#include <nlohmann/json.hpp>

#include "ha_discovery.hpp"
#include "mqtt_publisher.hpp"
#include "settings.hpp"
#include "support.hpp"
#include "voltage_quality.hpp"
#include "voltage_week.hpp"

using namespace kwtest;
using namespace std::chrono_literals;

namespace
{

constexpr int64_t T0 = 1765152000; // Monday 2025-12-08 00:00 UTC
constexpr int interval_s = 600;
constexpr int week_s = 86400; // a day stands for the week, so that a test sees one end
constexpr int64_t hour = 3600;

struct ModelSample {
    int64_t t;
    float u[3];
    int run;
    int64_t ms; // the wall clock's milliseconds it was read at
};

int64_t ms(int64_t t)
{
    return t * 1000;
}

// Deterministic noise of +-0.3 V.
float noise(int64_t t, int k, int p)
{
    uint64_t h = (uint64_t)t * 2654435761u + (uint64_t)k * 40503u + (uint64_t)p * 9973u;
    h ^= h >> 13;
    h *= 0x5bd1e995;
    h ^= h >> 15;
    return ((float)(h % 1000) / 1000.0f - 0.5f) * 0.6f;
}

// 0 before a, rising to 1 at b, 1 until c, falling to 0 at d (hours of the day).
double trapezoid(int64_t t, double a, double b, double c, double d)
{
    double h = (double)((t - T0) % 86400) / 3600.0;
    if (h <= a || h >= d)
        return 0.0;
    if (h < b)
        return (h - a) / (b - a);
    if (h <= c)
        return 1.0;
    return (d - h) / (d - c);
}

bool in_fast_episode(int64_t t)
{
    return t >= T0 + 8 * hour && t < T0 + 8 * hour + 300;
}

void voltages(int64_t t, int k, float *u)
{
    u[0] = (float)(230.0 + 26.0 * trapezoid(t, 10, 11, 13, 14)) + noise(t, k, 0);
    u[1] = (float)(in_fast_episode(t) ? 245.0 : 231.0) + noise(t, k, 1);
    u[2] = (float)(229.0 - 25.0 * trapezoid(t, 18, 19, 20, 21)) + noise(t, k, 2);
}

// The inverter: the sun from 6 to 18 h, and off from 12:00 to 12:20.
float inverter_power(int64_t t)
{
    double h = (double)((t - T0) % 86400) / 3600.0;
    if (h >= 12.0 && h < 12.0 + 20.0 / 60.0)
        return 0.0f;
    if (h <= 6.0 || h >= 18.0)
        return 0.0f;
    return (float)(5.0 * std::sin(M_PI * (h - 6.0) / 12.0));
}

struct Interval {
    int64_t end;
    double mean[3];
    float min[3], max[3];
    unsigned count;
    int64_t covered_ms;
    bool complete;
};

struct Event {
    int64_t t;
    int active;
    bool operator==(const Event &o) const { return t == o.t && active == o.active; }
};

// What the test expects, computed from the samples it fed.
struct Model {
    std::vector<ModelSample> samples;
    std::vector<Interval> intervals;
    std::map<std::string, std::vector<Event>> events; // "upper_limit L1" -> crossings
    std::vector<Event> trips;                         // off=1 at a stop, off=0 when back
    std::vector<int64_t> off_seconds;
};

// The time each sample stands for: up to the next sample, at most
// sample_span_cap_ms (a clean stop carries the last sample over, so the next
// run's first sample ends it); in its interval never past the interval's end.
std::vector<std::pair<int64_t, int64_t>> model_spans(const Model &m, bool in_interval)
{
    std::vector<std::pair<int64_t, int64_t>> spans;
    for (size_t n = 0; n < m.samples.size(); n++) {
        int64_t from = m.samples[n].ms;
        int64_t to = from + sample_span_cap_ms;
        int64_t end = (m.samples[n].t / interval_s + 1) * interval_s * 1000;
        if (n + 1 < m.samples.size())
            to = std::min(to, m.samples[n + 1].ms);
        if (in_interval)
            to = std::min(to, end);
        spans.push_back({from, std::max(from, to)});
    }
    return spans;
}

// Intervals of all the samples, each weighing by the time it stands for:
// one a clean stop left open goes on after the restart; the interval each
// run began in is incomplete, and so is one whose samples cover less than
// half of it.
void model_intervals(Model &m)
{
    auto spans = model_spans(m, true);
    std::map<int64_t, std::vector<size_t>> groups;
    std::vector<int64_t> run_starts;
    int run = -1;
    for (size_t n = 0; n < m.samples.size(); n++) {
        const ModelSample &s = m.samples[n];
        groups[s.t / interval_s].push_back(n);
        if (s.run != run) {
            run = s.run;
            run_starts.push_back(s.t / interval_s);
        }
    }
    for (auto &[index, group] : groups) {
        Interval iv{};
        iv.end = (index + 1) * interval_s;
        double sum[3] = {0, 0, 0};
        int64_t covered = 0;
        for (size_t n : group) {
            const ModelSample *s = &m.samples[n];
            int64_t span = spans[n].second - spans[n].first;
            covered += span;
            for (int p = 0; p < 3; p++) {
                sum[p] += (double)s->u[p] * (double)span;
                iv.min[p] = n == group.front() ? s->u[p] : std::min(iv.min[p], s->u[p]);
                iv.max[p] = n == group.front() ? s->u[p] : std::max(iv.max[p], s->u[p]);
            }
        }
        iv.count = (unsigned)group.size();
        iv.covered_ms = covered;
        for (int p = 0; p < 3; p++)
            iv.mean[p] = sum[p] / (double)covered;
        iv.complete = covered * 2 >= interval_s * 1000 &&
                      std::find(run_starts.begin(), run_starts.end(), index) == run_starts.end();
        m.intervals.push_back(iv);
    }
}

// The time-weighted moving mean at each sample: the times of the samples
// before it within the interval's length up to it, summed second by second
// (the second the window begins in by its share inside), once a run has
// seen a whole window, against 1.1 and 0.9 x 230 V, back within only
// limit_return_v inside them; the sides carry over a restart.
void model_events(Model &m)
{
    auto spans = model_spans(m, false);
    struct Slot {
        double sum[3];
        int64_t ms;
    };
    const int64_t base = m.samples.front().t - 1;
    std::vector<Slot> slots((size_t)(m.samples.back().t - base + 30), Slot{{0, 0, 0}, 0});
    int above[3] = {0, 0, 0}, below[3] = {0, 0, 0};
    int run = -1;
    int64_t run_start_ms = 0;
    for (size_t n = 0; n < m.samples.size(); n++) {
        const ModelSample &s = m.samples[n];
        if (n > 0)
            for (int64_t from = spans[n - 1].first; from < spans[n - 1].second;) {
                int64_t second = from / 1000, to = std::min((second + 1) * 1000, spans[n - 1].second);
                Slot &slot = slots[(size_t)(second - base)];
                for (int p = 0; p < 3; p++)
                    slot.sum[p] += (double)m.samples[n - 1].u[p] * (double)(to - from);
                slot.ms += to - from;
                from = to;
            }
        if (s.run != run) {
            run = s.run;
            run_start_ms = s.ms;
        }
        if (s.ms - run_start_ms < interval_s * 1000)
            continue;
        const int64_t lo = s.ms - interval_s * 1000;
        double sum[3] = {0, 0, 0}, weight = 0;
        for (int64_t second = lo / 1000; second <= s.ms / 1000; second++) {
            if (second <= base)
                continue;
            const Slot &slot = slots[(size_t)(second - base)];
            double share = second * 1000 < lo ? (double)((second + 1) * 1000 - lo) / 1000.0 : 1.0;
            for (int p = 0; p < 3; p++)
                sum[p] += slot.sum[p] * share;
            weight += (double)slot.ms * share;
        }
        if (weight == 0)
            continue;
        for (int p = 0; p < 3; p++) {
            double mean = sum[p] / weight;
            std::string phase = "L" + std::to_string(p + 1);
            if (!above[p] && mean > 253.0)
                m.events["upper_limit " + phase].push_back({s.t, above[p] = 1});
            else if (above[p] && mean <= 253.0 - limit_return_v)
                m.events["upper_limit " + phase].push_back({s.t, above[p] = 0});
            if (!below[p] && mean < 207.0)
                m.events["lower_limit " + phase].push_back({s.t, below[p] = 1});
            else if (below[p] && mean >= 207.0 + limit_return_v)
                m.events["lower_limit " + phase].push_back({s.t, below[p] = 0});
        }
    }
}

std::vector<std::pair<int64_t, double>> series(Store &store, const std::string &selector)
{
    std::vector<Sample> found = store.export_series(selector);
    std::vector<std::pair<int64_t, double>> out;
    if (found.size() != 1)
        return out;
    for (size_t n = 0; n < found[0].values.size(); n++)
        out.push_back({found[0].timestamps_ms[n] / 1000, found[0].values[n]});
    std::sort(out.begin(), out.end());
    return out;
}

double value_at(Store &store, const std::string &selector, int64_t t)
{
    for (auto &[when, value] : series(store, selector))
        if (when == t)
            return value;
    return NAN;
}

// Where the week is kept over the restart: in the state file beside the
// spool, or without a spool directory by the broker, retained.
class VoltageQualityLive : public ::testing::TestWithParam<bool>
{
};

TEST_P(VoltageQualityLive, ScriptedDayLandsAsComputed)
{
    const bool in_file = GetParam();
    Broker broker;
    Store store;
    TempDir state{"quality"};
    const char *state_dir = in_file ? state.path.c_str() : nullptr;
    mqtt_port = broker.port;
    influx_port = store.port;
    influx_token = "";
    voltage_quality = 1;
    spool_dir_setting = state_dir;
    quality_interval_s = interval_s;
    quality_week_s = week_s;
    {
        Capture quiet;
        mqtt_setup();
    }
    Subscriber sub(broker.port, {"/energy/quality/#"});

    Model m;
    const int64_t stop_at = T0 + 15 * hour + 3;
    const int64_t restart_at = stop_at + 200;
    const int64_t end = T0 + 86400 + 4 * hour;
    Capture cap;
    voltage_quality_setup(state_dir);
    int run = 0;
    bool have_prev = false, off = false;
    float prev = 0;
    int64_t off_since = 0;
    for (int64_t t = T0 + 5; t < end;) {
        if (run == 0 && t >= stop_at) {
            voltage_quality_stop();
            t = restart_at;
            run = 1;
            have_prev = false;
            if (!in_file) {
                // A new process: a new connection, which the broker hands the retained week.
                // The week as the stop left it, the open interval with it, is at the broker.
                bool stopped_state = false;
                for (int n = 0; n < 250 && !stopped_state; n++) {
                    for (const Message &msg : sub.on_topic("/energy/quality/week"))
                        stopped_state |= msg.payload.find(";open -1 ") == std::string::npos;
                    if (!stopped_state)
                        std::this_thread::sleep_for(20ms);
                }
                EXPECT_TRUE(stopped_state);
                mosquitto_disconnect(mosq);
                mosquitto_loop_stop(mosq, false);
                mosquitto_destroy(mosq);
                mqtt_setup();
            }
            voltage_quality_setup(state_dir);
            voltage_quality_take_up_retained(5000);
            continue;
        }
        if (in_fast_episode(t)) {
            for (int k = 0; k < 20; k++) {
                ModelSample s{t, {}, run, ms(t) + k * 50};
                voltages(t, k, s.u);
                m.samples.push_back(s);
                voltage_quality_sample(s.ms, s_voltage{s.u[0], s.u[1], s.u[2]});
            }
            voltage_quality_tick((time_t)t);
            t++;
            continue;
        }
        ModelSample s{t, {}, run, ms(t)};
        voltages(t, 0, s.u);
        m.samples.push_back(s);
        voltage_quality_sample(s.ms, s_voltage{s.u[0], s.u[1], s.u[2]});

        s_inverter_pass pass{};
        pass.have_power = pass.have_pv = pass.have_U = true;
        pass.power = inverter_power(t);
        pass.pv = pass.power * 1.03f;
        pass.U[0] = s.u[0] + 0.4f;
        pass.U[1] = s.u[1] + 0.4f;
        pass.U[2] = s.u[2] + 0.4f;
        for (int w = 0; w < 4; w++) {
            pass.have_word[w] = true;
            pass.word[w] = w == 2 ? (pass.power > 0 ? 512u : 40960u) : 0u;
        }
        voltage_quality_inverter((time_t)t, pass);
        if (!off && have_prev && prev >= 0.1f && pass.power <= 0.01f) {
            off = true;
            off_since = t;
            m.trips.push_back({t, 1});
        } else if (off && pass.power > 0.01f) {
            off = false;
            m.trips.push_back({t, 0});
            m.off_seconds.push_back(t - off_since);
        }
        prev = pass.power;
        have_prev = true;
        voltage_quality_tick((time_t)t);
        t += 6;
    }
    voltage_quality_tick((time_t)end + interval_s);
    voltage_quality_stop();
    cap.finish();

    model_intervals(m);
    model_events(m);
    ASSERT_EQ(m.trips.size(), 2u) << "the scenario has one stop and its return";
    ASSERT_EQ(m.events["upper_limit L1"].size(), 2u);
    ASSERT_EQ(m.events["lower_limit L3"].size(), 2u);

    // Every interval's point, stamped with its end: mean, min, max, samples, complete.
    const char *fields[] = {"mean", "min", "max"};
    for (int p = 0; p < 3; p++) {
        std::string sel = ",phase=\"L" + std::to_string(p + 1) + "\"}";
        for (const char *field : fields) {
            SCOPED_TRACE(std::string(field) + sel);
            auto stored = series(store, std::string("voltage_10min_") + field + "{device=\"orno\"" + sel);
            ASSERT_EQ(stored.size(), m.intervals.size());
            for (size_t n = 0; n < stored.size(); n++) {
                const Interval &iv = m.intervals[n];
                double want = field[1] == 'e' ? iv.mean[p] : field[1] == 'i' ? iv.min[p] : iv.max[p];
                EXPECT_EQ(stored[n].first, iv.end);
                EXPECT_NEAR(stored[n].second, want, 1e-6) << "interval to " << iv.end;
            }
        }
        auto samples = series(store, "voltage_10min_samples{device=\"orno\"" + sel);
        auto seconds = series(store, "voltage_10min_seconds{device=\"orno\"" + sel);
        ASSERT_EQ(seconds.size(), m.intervals.size());
        for (size_t n = 0; n < seconds.size(); n++)
            EXPECT_NEAR(seconds[n].second, m.intervals[n].covered_ms / 1000.0, 1e-6);
        auto complete = series(store, "voltage_10min_complete{device=\"orno\"" + sel);
        ASSERT_EQ(samples.size(), m.intervals.size());
        ASSERT_EQ(complete.size(), m.intervals.size());
        for (size_t n = 0; n < samples.size(); n++) {
            EXPECT_EQ(samples[n].second, m.intervals[n].count);
            EXPECT_EQ(complete[n].second, m.intervals[n].complete ? 1 : 0) << "interval to " << m.intervals[n].end;
        }
    }

    // The generator rule's events, at the samples where the moving mean crossed.
    for (auto &[key, expected] : m.events) {
        SCOPED_TRACE(key);
        std::string event = key.substr(0, key.find(' '));
        std::string phase = key.substr(key.find(' ') + 1);
        std::vector<Event> stored;
        for (auto &[t, v] : series(store, "voltage_event_active{event=\"" + event + "\",phase=\"" + phase + "\"}"))
            stored.push_back({t, (int)v});
        EXPECT_EQ(stored, expected);
    }
    EXPECT_EQ(store.export_series("{__name__=\"voltage_event_active\"}").size(), m.events.size())
        << "no event on another phase or limit";

    // The trip and the return, with the voltage of that moment.
    std::vector<Event> trips;
    for (auto &[t, v] : series(store, "inverter_trip_off{device=\"sun2k\"}"))
        trips.push_back({t, (int)v});
    EXPECT_EQ(trips, m.trips);
    EXPECT_NEAR(value_at(store, "inverter_trip_power_before", m.trips[0].t), inverter_power(m.trips[0].t - 6), 1e-3);
    EXPECT_GT(value_at(store, "inverter_trip_mean_l1", m.trips[0].t), 253.0) << "it stopped on the plateau";
    EXPECT_EQ(value_at(store, "inverter_trip_status", m.trips[0].t), 40960);
    EXPECT_EQ(value_at(store, "inverter_trip_off_seconds", m.trips[1].t), (double)m.off_seconds[0]);

    // The week's final figures against the test's own count of the first day's intervals.
    unsigned seen = 0, complete = 0, in_band[3] = {0, 0, 0}, in_wide[3] = {0, 0, 0};
    double lowest[3] = {1e9, 1e9, 1e9}, highest[3] = {0, 0, 0};
    for (const Interval &iv : m.intervals) {
        if (iv.end > T0 + week_s)
            continue;
        seen++;
        if (!iv.complete)
            continue;
        complete++;
        for (int p = 0; p < 3; p++) {
            in_band[p] += iv.mean[p] >= 207.0 && iv.mean[p] <= 253.0;
            in_wide[p] += iv.mean[p] >= 195.5 && iv.mean[p] <= 253.0;
            lowest[p] = std::min(lowest[p], iv.mean[p]);
            highest[p] = std::max(highest[p], iv.mean[p]);
        }
    }
    ASSERT_LT(in_band[0], complete) << "the noon plateau leaves the band";
    const int64_t week_end = T0 + week_s;
    EXPECT_EQ(value_at(store, "voltage_week_final{phase=\"total\"}", week_end), 1);
    EXPECT_EQ(value_at(store, "voltage_week_seen{phase=\"total\"}", week_end), seen);
    EXPECT_EQ(value_at(store, "voltage_week_complete{phase=\"total\"}", week_end), complete);
    EXPECT_EQ(value_at(store, "voltage_week_intervals{phase=\"total\"}", week_end), 144);
    EXPECT_EQ(value_at(store, "voltage_week_trips{phase=\"total\"}", week_end), 1);
    EXPECT_EQ(value_at(store, "voltage_week_off_seconds{phase=\"total\"}", week_end), (double)m.off_seconds[0]);
    for (int p = 0; p < 3; p++) {
        std::string sel = "{phase=\"L" + std::to_string(p + 1) + "\"}";
        SCOPED_TRACE(sel);
        EXPECT_NEAR(value_at(store, "voltage_week_share_band" + sel, week_end), 100.0 * in_band[p] / complete, 1e-4);
        EXPECT_NEAR(value_at(store, "voltage_week_share_wide_band" + sel, week_end), 100.0 * in_wide[p] / complete,
                    1e-4);
        EXPECT_NEAR(value_at(store, "voltage_week_lowest" + sel, week_end), lowest[p], 1e-6);
        EXPECT_NEAR(value_at(store, "voltage_week_highest" + sel, week_end), highest[p], 1e-6);
        std::string phase = "L" + std::to_string(p + 1);
        EXPECT_EQ(value_at(store, "voltage_week_upper_events" + sel, week_end),
                  (double)((m.events["upper_limit " + phase].size() + 1) / 2));
        EXPECT_EQ(value_at(store, "voltage_week_lower_events" + sel, week_end),
                  (double)((m.events["lower_limit " + phase].size() + 1) / 2));
    }

    // MQTT: one message per interval and event; the week's final object once.
    ASSERT_TRUE(sub.wait_for_topic("/energy/quality/U10", m.intervals.size(), 5000ms));
    EXPECT_EQ(sub.on_topic("/energy/quality/U10").size(), m.intervals.size());
    EXPECT_EQ(sub.on_topic("/energy/quality/limit").size(), 4u);
    EXPECT_EQ(sub.on_topic("/energy/quality/trip").size(), 2u);
    // The week's messages come on a topic of their own: the intervals' count
    // says nothing of when the final one arrives.
    std::vector<nlohmann::json> finals;
    for (int n = 0; n < 250 && finals.empty(); n++) {
        if (n > 0)
            std::this_thread::sleep_for(20ms);
        for (const Message &msg : sub.on_topic("/energy/quality/week")) {
            nlohmann::json j = nlohmann::json::parse(msg.payload);
            if (j["final"].get<bool>())
                finals.push_back(j);
        }
    }
    std::this_thread::sleep_for(200ms); // room for a second final, which must not come
    finals.clear();
    for (const Message &msg : sub.on_topic("/energy/quality/week")) {
        nlohmann::json j = nlohmann::json::parse(msg.payload);
        if (j["final"].get<bool>())
            finals.push_back(j);
    }
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_EQ(finals[0]["intervals"]["seen"], seen);
    EXPECT_EQ(finals[0]["intervals"]["complete"], complete);
    EXPECT_EQ(finals[0]["trips"], 1);
    EXPECT_NEAR(finals[0]["L1"]["share_band"].get<double>(), 100.0 * in_band[0] / complete, 0.005);

    // One line for each event and for the final week, as events mode shows them.
    EXPECT_EQ(count_of(cap.out, "QUALITY: Moving mean L1 "), 2u) << cap.out;
    EXPECT_EQ(count_of(cap.out, "QUALITY: Moving mean L3 "), 2u);
    EXPECT_EQ(count_of(cap.out, "QUALITY: Inverter stopped from "), 1u);
    EXPECT_EQ(count_of(cap.out, "QUALITY: Inverter back after " + std::to_string(m.off_seconds[0]) + " s"), 1u);
    EXPECT_EQ(count_of(cap.out, "QUALITY: Week "), 1u);
    EXPECT_EQ(count_of(cap.out, in_file ? "QUALITY: The week from " : "taken up from the broker"), 1u)
        << "the restart took the week up";
    spool_dir_setting = nullptr;
}

INSTANTIATE_TEST_SUITE_P(KeptIn, VoltageQualityLive, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "StateFile" : "RetainedByTheBroker";
                         });

// The ISO week in local time: Monday 00:00 to Monday 00:00, 167 hours when
// the clocks go forward.
TEST(VoltageWeek, IsoWeekBoundsInLocalTime)
{
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    quality_week_s = 0;
    struct Case {
        int64_t t;
        int64_t start, end;
    } cases[] = {
        {1766062800, 1765753200, 1766358000}, // Thu 2025-12-18 14:00 CET
        {1765753200, 1765753200, 1766358000}, // Mon 2025-12-15 00:00 CET, the first second
        {1766357999, 1765753200, 1766358000}, // Sun 2025-12-21 23:59:59 CET, the last
        {1774440000, 1774220400, 1774821600}, // Wed 2026-03-25: CET to CEST, 167 h
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.t);
        int64_t start = 0, end = 0;
        week_bounds((time_t)c.t, &start, &end);
        EXPECT_EQ(start, c.start);
        EXPECT_EQ(end, c.end);
    }
    unsetenv("TZ");
    tzset();
}

// A state file as this version writes it is read back; a damaged one, or one
// kept with other settings, is not taken up. One of the earlier format
// (plain sums) gives its week, limits and inverter; its open interval is
// left out with one line.
TEST(VoltageWeek, StateFileWitnessIsReadAndDamageIsRefused)
{
    quality_interval_s = 600;
    nominal_voltage = 230.0;
    std::string witness = slurp(std::string(KWHARVEST_TESTS_DIR) + "/files/voltage-quality-2.state");
    std::string earlier = slurp(std::string(KWHARVEST_TESTS_DIR) + "/files/voltage-quality.state");
    ASSERT_FALSE(witness.empty());
    ASSERT_FALSE(earlier.empty());
    struct Case {
        std::string name;
        std::string text;
        int result;
        bool open_kept;
    } cases[] = {
        {"witness", witness, 0, true},
        {"the earlier format", earlier, 0, false},
        {"cut short", witness.substr(0, witness.size() / 2), -1, false},
        {"cut before its last sample", witness.substr(0, witness.find("last ")) + "end\n", -1, false},
        {"a digit flipped in the magic", std::string(witness).replace(witness.find(" 2\n"), 3, " 3\n"), -1, false},
        {"another interval", std::string(witness).replace(witness.find("settings 600"), 12, "settings 300"), -1, false},
        {"covered time not finite", std::string(witness).replace(witness.find(" 102000 "), 8, " nan "), -1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir{"week"};
        std::ofstream(dir.path + "/voltage-quality.state") << c.text;
        s_week w{};
        s_quality_carry carry{};
        Capture quiet;
        EXPECT_EQ(week_load(dir.path.c_str(), w, carry), c.result);
        quiet.finish();
        if (c.result != 0) {
            EXPECT_EQ(w.end, 0);
            continue;
        }
        EXPECT_EQ(w.start, 1765152000);
        EXPECT_EQ(w.end, 1765756800);
        EXPECT_EQ(w.seen, 412u);
        EXPECT_EQ(w.complete, 409u);
        EXPECT_EQ(w.ph[0].in_band, 398u);
        EXPECT_DOUBLE_EQ(w.ph[0].highest, 254.375);
        EXPECT_EQ(w.ph[2].lower_events, 1u);
        EXPECT_EQ(carry.above[0], 1);
        EXPECT_EQ(carry.inverter_off, 1);
        EXPECT_EQ(carry.off_since, 1765451100);
        if (!c.open_kept) {
            EXPECT_EQ(carry.open.index, -1);
            EXPECT_NE(quiet.out.find("QUALITY: The open interval kept in "), std::string::npos) << quiet.out;
            continue;
        }
        EXPECT_EQ(carry.open.index, 2942332);
        EXPECT_EQ(carry.open.count, 17u);
        EXPECT_EQ(carry.open.covered_ms, 102000);
        EXPECT_DOUBLE_EQ(carry.open.sum[1], 23562000.0);
        EXPECT_FLOAT_EQ(carry.open.max[2], 230.25f);
        EXPECT_EQ(carry.open.have_last, 1);
        EXPECT_EQ(carry.open.last_ms, 1765399301250);
        EXPECT_FLOAT_EQ(carry.open.last_u[2], 229.75f);

        // Saved again, it reads back the same.
        ASSERT_EQ(week_save(dir.path.c_str(), w, carry), 0);
        EXPECT_EQ(slurp(dir.path + "/voltage-quality.state"), witness);
    }
}

// Home Assistant sees a sensor per phase for the 10-minute mean and the
// week's share only when the measurement is on.
TEST(VoltageQualityDiscovery, QualitySensorsOnlyWhenOn)
{
    ha_discovery_prefix = "homeassistant";
    struct Case {
        int on;
        int quality_configs;
    } cases[] = {{0, 0}, {1, 6}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.on);
        voltage_quality = c.on;
        int found = 0;
        for (int n = 0; n < ha_config_count(); n++) {
            char topic[ha_topic_size], payload[ha_payload_size];
            ASSERT_EQ(ha_format_config(n, topic, sizeof topic, payload, sizeof payload), 0);
            if (strstr(payload, "/energy/quality/") == nullptr)
                continue;
            found++;
            nlohmann::json j = nlohmann::json::parse(payload);
            std::string tmpl = j["value_template"];
            EXPECT_TRUE(tmpl.find("value_json.L1.") != std::string::npos ||
                        tmpl.find("value_json.L2.") != std::string::npos ||
                        tmpl.find("value_json.L3.") != std::string::npos)
                << tmpl;
        }
        EXPECT_EQ(found, c.quality_configs);
        EXPECT_EQ(ha_configs_fit(), 0);
    }
    voltage_quality = 0;
    ha_discovery_prefix = nullptr;
}

// A moving mean hovering at a limit: samples alternately nudge it just over
// and back onto the limit. It passes once; it is back only once it is
// limit_return_v inside.
TEST(VoltageQualityLimits, HoveringMeanPassesOnceAndIsBackOnlyWellInside)
{
    struct Case {
        const char *name;
        float level;      // L1 over the first window: the mean sits on the limit
        float nudge;      // then samples of level + nudge and level - nudge, in turns
        float then;       // then `then_s` samples of this, one a second
        int then_s;
        unsigned lines;   // "QUALITY: Moving mean L1 " lines
    };
    const Case cases[] = {
        {"upper, hovering", 253.0f, 20.0f, 243.0f, 0, 1},
        {"upper, a third of a volt inside", 253.0f, 20.0f, 243.0f, 20, 1},
        {"upper, two thirds of a volt inside", 253.0f, 20.0f, 243.0f, 40, 2},
        {"lower, hovering", 207.0f, -20.0f, 217.0f, 0, 1},
        {"lower, a third of a volt inside", 207.0f, -20.0f, 217.0f, 20, 1},
        {"lower, two thirds of a volt inside", 207.0f, -20.0f, 217.0f, 40, 2},
    };
    voltage_quality = 1;
    spool_dir_setting = nullptr;
    quality_interval_s = interval_s;
    quality_week_s = week_s;
    nominal_voltage = 230.0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Capture cap;
        voltage_quality_setup(nullptr);
        int64_t t = T0 + 1;
        for (int s = 0; s < interval_s; s++, t++)
            voltage_quality_sample(ms(t), s_voltage{c.level, 230.0f, 230.0f});
        for (int s = 0; s < 20; s++, t++)
            voltage_quality_sample(ms(t), s_voltage{s % 2 == 0 ? c.level + c.nudge : c.level - c.nudge, 230.0f,
                                                        230.0f});
        for (int s = 0; s < c.then_s; s++, t++)
            voltage_quality_sample(ms(t), s_voltage{c.then, 230.0f, 230.0f});
        voltage_quality_stop();
        cap.finish();
        EXPECT_EQ(count_of(cap.out, "QUALITY: Moving mean L1 "), c.lines) << cap.out;
        EXPECT_EQ(count_of(cap.out, "QUALITY: Moving mean L2 ") + count_of(cap.out, "QUALITY: Moving mean L3 "), 0u);
    }
    voltage_quality = 0;
}

// A run stopped before its first interval closed leaves no week begun; the
// next start says nothing of a week from 1970.
TEST(VoltageQualityRestart, StopInFirstIntervalTakesUpNoWeekFrom1970)
{
    TempDir dir{"quality-1970"};
    voltage_quality = 1;
    quality_interval_s = interval_s;
    quality_week_s = 86400;
    nominal_voltage = 230.0;
    Capture cap;
    voltage_quality_setup(dir.path.c_str());
    voltage_quality_sample(ms((T0 + 5)), s_voltage{230.0f, 231.0f, 229.0f});
    voltage_quality_stop();
    voltage_quality_setup(dir.path.c_str());
    voltage_quality_stop();
    cap.finish();
    EXPECT_EQ(cap.out.find("1970"), std::string::npos) << cap.out;
    voltage_quality = 0;
}

// A clock that is trusted but stands weeks behind the kept week (the kept
// one was written while the clock ran ahead): the present's intervals still
// count, in a week of the present, and that week ends final.
TEST(VoltageQualityRestart, ClockBehindTheKeptWeekStillCountsThePresent)
{
    TempDir dir{"quality-back"};
    voltage_quality = 1;
    quality_interval_s = interval_s;
    quality_week_s = 86400;
    nominal_voltage = 230.0;
    Capture cap;
    voltage_quality_setup(dir.path.c_str());
    const int64_t ahead = T0 + 10 * 86400 + 3 * hour; // mid-week, ten weeks on
    for (int64_t t = ahead; t < ahead + 3 * interval_s; t += 7)
        voltage_quality_sample(ms(t), s_voltage{230.0f, 231.0f, 229.0f});
    voltage_quality_stop();
    voltage_quality_setup(dir.path.c_str());
    for (int64_t t = T0 + 5; t < T0 + 86400 + 2 * interval_s; t += 7) {
        voltage_quality_sample(ms(t), s_voltage{230.0f, 231.0f, 229.0f});
        voltage_quality_tick((time_t)t);
    }
    voltage_quality_stop();
    cap.finish();
    s_week w{};
    s_quality_carry c{};
    ASSERT_EQ(week_load(dir.path.c_str(), w, c), 0);
    EXPECT_LE(w.start, T0 + 86400 + 2 * interval_s) << "the kept week is the present's, not the one ahead";
    EXPECT_NE(cap.out.find("QUALITY: Week 2025-12-08"), std::string::npos) << "the present week ended final";
    voltage_quality = 0;
}

// A damaged state (here: not-a-number sums of the open interval) is not
// taken up: nothing not-a-number reaches MQTT or the store.
TEST(VoltageQualityRestart, DamagedStateWithNanPublishesNoNan)
{
    Broker broker;
    TempDir dir{"quality-nan"};
    mqtt_port = broker.port;
    voltage_quality = 1;
    spool_dir_setting = nullptr;
    quality_interval_s = interval_s;
    quality_week_s = 86400;
    nominal_voltage = 230.0;
    {
        Capture quiet;
        mqtt_setup();
    }
    Subscriber sub(broker.port, {"/energy/quality/#"});
    const int64_t index = (T0 + 3 * hour) / interval_s;
    std::ofstream(dir.path + "/voltage-quality.state")
        << "kwharvest voltage quality 1\nsettings 600 230.0\nweek " << T0 << " " << T0 + 86400
        << " 144 10 10 0 0 " << index - 1 << "\nphase 1 10 10 nan inf 0 0 0 0\nphase 2 10 10 230 231 0 0 0 0\n"
        << "phase 3 10 10 229 230 0 0 0 0\ninverter 0 0 0\nopen " << index << " 5 0 nan nan nan 1150 230 230 "
        << "1145 229 229\nend\n";
    Capture cap;
    voltage_quality_setup(dir.path.c_str());
    for (int64_t t = index * interval_s + 300; t < (index + 1) * interval_s + 20; t += 7) {
        voltage_quality_sample(ms(t), s_voltage{230.0f, 231.0f, 229.0f});
        voltage_quality_tick((time_t)t);
    }
    voltage_quality_stop();
    cap.finish();
    ASSERT_TRUE(sub.wait_for_topic("/energy/quality/U10", 1, 5000ms));
    for (const Message &msg : sub.snapshot()) {
        SCOPED_TRACE(msg.topic);
        EXPECT_EQ(msg.payload.find("nan"), std::string::npos) << msg.payload;
        EXPECT_EQ(msg.payload.find("inf"), std::string::npos) << msg.payload;
    }
    voltage_quality = 0;
}

// A trip in the first pass after the week's end, before the last interval of
// the week was closed: the week's final figures still hold that interval.
TEST(VoltageQualityRestart, TripJustAfterTheWeekEndKeepsItsLastInterval)
{
    voltage_quality = 1;
    spool_dir_setting = nullptr;
    quality_interval_s = interval_s;
    quality_week_s = 3600; // six intervals
    nominal_voltage = 230.0;
    Capture cap;
    voltage_quality_setup(nullptr);
    s_inverter_pass pass{};
    pass.have_power = true;
    int64_t t = T0 + 5;
    for (; t < T0 + 3600 - 2; t += 7) {
        voltage_quality_sample(ms(t), s_voltage{230.0f, 231.0f, 229.0f});
        pass.power = 2.0f;
        voltage_quality_inverter((time_t)t, pass);
        if (t < T0 + 3600 - 600)
            voltage_quality_tick((time_t)t);
    }
    pass.power = 0.0f;
    voltage_quality_inverter((time_t)(T0 + 3600 + 1), pass); // the pass that saw the stop
    voltage_quality_tick((time_t)(T0 + 3600 + 2));
    voltage_quality_stop();
    cap.finish();
    EXPECT_NE(cap.out.find("final: seen 100.0 % (6 of 6 intervals)"), std::string::npos) << cap.out;
    voltage_quality = 0;
}


// ---- time-weighted means, at the edges of their rules ----

// The rows of every voltage record in dir, split at the commas, oldest file
// first (header and column lines left out).
std::vector<std::vector<std::string>> record_rows(const std::string &dir)
{
    std::vector<std::vector<std::string>> rows;
    for (const std::string &name : voltage_record_files(dir)) {
        std::istringstream in(slurp(dir + "/" + name));
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#' || line.rfind("time,", 0) == 0)
                continue;
            std::vector<std::string> fields;
            size_t from = 0;
            for (size_t comma; (comma = line.find(',', from)) != std::string::npos; from = comma + 1)
                fields.push_back(line.substr(from, comma - from));
            fields.push_back(line.substr(from));
            rows.push_back(fields);
        }
    }
    return rows;
}

// The interval row of phase L1 that ends at end; empty when none.
std::vector<std::string> interval_row(const std::vector<std::vector<std::string>> &rows, int64_t end,
                                      const char *phase = "L1")
{
    for (const auto &r : rows)
        if (r.size() == 10 && r[1] == "interval" && r[2] == phase && std::stoll(r[0]) == end)
            return r;
    return {};
}

// A fresh measurement with its state (and record) in dir: 600 s intervals,
// a day for the week, 230 V.
void start_quality(const char *dir)
{
    voltage_quality = 1;
    spool_dir_setting = nullptr;
    quality_interval_s = interval_s;
    quality_week_s = week_s;
    nominal_voltage = 230.0;
    voltage_quality_setup(dir);
}

void feed(int64_t at_ms, float l1)
{
    voltage_quality_sample(at_ms, s_voltage{l1, 230.0f, 230.0f});
}

// Normal passes every 6.6 s from from_ms until before to_ms.
int64_t normal_passes(int64_t from_ms, int64_t to_ms, float l1)
{
    int64_t t = from_ms;
    for (; t < to_ms; t += 6600) {
        feed(t, l1);
        voltage_quality_tick((time_t)(t / 1000));
    }
    return t;
}

// Half an interval of normal passes at 250 V, then the other half at 256 V,
// as a fast episode (23 samples a second) or as normal passes: the mean is
// that of the time, 253 V, not that of the samples' number; the moving mean
// passes 253 V no earlier than the voltage's own 10-minute mean does (just
// after the interval's end, when the window is half at 256 V).
TEST(VoltageQualityWeighting, FastEpisodeWeighsByTheTimeItStandsFor)
{
    struct Case {
        const char *name;
        bool episode;
    } cases[] = {{"a fast episode for the second half", true}, {"normal passes throughout", false}};
    const int64_t S = T0 + 3 * hour; // an interval's start
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir{"weighting"};
        Capture cap;
        start_quality(dir.path.c_str());
        // The interval before, so that the window is whole and the interval complete.
        int64_t t = normal_passes(ms(S - interval_s) + 300, ms(S) + 2000, 250.0f);
        t = normal_passes(t, ms(S + 300), 250.0f);
        if (c.episode) {
            for (int64_t k = 0; ms(S + 300) + k * 1000 / 23 < ms(S + interval_s); k++) {
                int64_t at = ms(S + 300) + k * 1000 / 23;
                feed(at, 256.0f);
                voltage_quality_tick((time_t)(at / 1000));
                t = at + 6600;
            }
        } else {
            t = normal_passes(ms(S + 300) + 1200, ms(S + interval_s), 256.0f);
        }
        normal_passes(t, ms(S + 2 * interval_s), 256.0f);
        voltage_quality_stop();
        cap.finish();

        auto rows = record_rows(dir.path);
        auto iv = interval_row(rows, S + interval_s);
        ASSERT_EQ(iv.size(), 10u) << cap.out;
        EXPECT_NEAR(std::stod(iv[3]), 253.0, 0.2) << "the mean of the time, not of the samples' number";
        EXPECT_EQ(iv[4], "250.00");
        EXPECT_EQ(iv[5], "256.00");
        EXPECT_GE(std::stoll(iv[6]), 590);
        EXPECT_EQ(iv[7], "1");
        int64_t passed = -1;
        for (const auto &r : rows)
            if (r.size() == 10 && r[1] == "upper_start" && r[2] == "L1" && passed < 0)
                passed = std::stoll(r[0]);
        EXPECT_GE(passed, S + interval_s) << "the voltage's 10-minute mean passes 253 V only then";
        EXPECT_LE(passed, S + interval_s + 15) << "and the moving mean follows within a couple of passes";
    }
    voltage_quality = 0;
}

// A sample is placed by the moment it was read, to the millisecond: one read
// just before an interval's boundary counts in the interval before it, one
// read on the boundary in the interval after it, whatever second the pass
// began in.
TEST(VoltageQualityWeighting, SampleJustAfterTheBoundaryCountsInTheNextInterval)
{
    struct Case {
        const char *name;
        int64_t offset_ms; // from the boundary
        const char *max_before, *max_after;
    } cases[] = {
        {"a millisecond before", -1, "236.00", "230.00"},
        {"on the boundary", 0, "230.00", "236.00"},
    };
    const int64_t B = T0 + 3 * hour + interval_s;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir{"boundary"};
        Capture cap;
        start_quality(dir.path.c_str());
        normal_passes(ms(B - 2 * interval_s), ms(B) - 3000, 230.0f);
        feed(ms(B) + c.offset_ms, 236.0f);
        normal_passes(ms(B) + 2000, ms(B + interval_s + 10), 230.0f);
        voltage_quality_stop();
        cap.finish();
        auto rows = record_rows(dir.path);
        auto before = interval_row(rows, B), after = interval_row(rows, B + interval_s);
        ASSERT_EQ(before.size(), 10u);
        ASSERT_EQ(after.size(), 10u);
        EXPECT_EQ(before[5], c.max_before);
        EXPECT_EQ(after[5], c.max_after);
    }
    voltage_quality = 0;
}

// A sample stands for the time to the next one, at most 15 s, and an
// interval is complete when its samples cover at least half of it: twenty
// samples 15 s apart cover exactly half (complete); 15.001 s apart, with the
// last one 14.999 s before the interval's end, a millisecond less (a silence
// is not bridged); 14.999 s apart, 19 ms less.
TEST(VoltageQualityWeighting, CapAndHalfCoverageDecideCompleteness)
{
    struct Case {
        const char *name;
        int64_t first_ms; // after the interval's start
        int64_t gap_ms;
        const char *complete;
        const char *seconds;
    } cases[] = {
        {"15 s apart, 300.000 s covered", 0, 15000, "1", "300"},
        {"15.001 s apart, capped: 299.999 s", 299982, 15001, "0", "300"},
        {"14.999 s apart: 299.981 s", 0, 14999, "0", "300"},
        {"15.001 s apart, the last 15 s before the end: 300.000 s", 299981, 15001, "1", "300"},
    };
    const int64_t S = T0 + 5 * hour;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir{"cap"};
        Capture cap;
        start_quality(dir.path.c_str());
        feed(ms(S) - 100000, 230.0f); // the run began in the interval before
        for (int k = 0; k < 20; k++)
            feed(ms(S) + c.first_ms + k * c.gap_ms, 230.0f);
        voltage_quality_tick((time_t)(S + interval_s));
        voltage_quality_stop();
        cap.finish();
        auto iv = interval_row(record_rows(dir.path), S + interval_s);
        ASSERT_EQ(iv.size(), 10u) << cap.out;
        EXPECT_EQ(iv[7], c.complete);
        EXPECT_EQ(iv[6], c.seconds);
    }
    voltage_quality = 0;
}

// Only samples within the meter's 150-280 V check count, at the edges too.
TEST(VoltageQualityWeighting, PlausibleRangeAtItsEdges)
{
    struct Case {
        float u;
        unsigned counted;
    } cases[] = {
        {150.0f, 2},
        {std::nextafter(150.0f, 0.0f), 1},
        {280.0f, 2},
        {std::nextafter(280.0f, 300.0f), 1},
    };
    const int64_t S = T0 + 6 * hour;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.u);
        Capture cap;
        start_quality(nullptr);
        feed(ms(S + 10), 230.0f);
        voltage_quality_sample(ms(S + 20), s_voltage{230.0f, c.u, 230.0f});
        voltage_quality_tick((time_t)(S + interval_s));
        voltage_quality_stop();
        cap.finish();
        EXPECT_NE(cap.out.find("; " + std::to_string(c.counted) + " samples over"), std::string::npos) << cap.out;
    }
    voltage_quality = 0;
}


// ---- the edges of the rules ----

// The moving mean passes a limit only beyond it (1.1 and 0.9 x nominal, the
// limits moving with the nominal voltage) and is back only limit_return_v
// inside: a window whole at each value, just on and just beyond each edge.
TEST(VoltageQualityEdges, LimitsAndReturnsOnBothSides)
{
    struct Case {
        const char *name;
        double nominal;
        float first, then; // L1 over the first window, then over a whole window more
        unsigned lines;    // "QUALITY: Moving mean L1 " lines
    } cases[] = {
        {"upper: on the limit", 230.0, 230.0f, 253.0f, 0},
        {"upper: just beyond", 230.0, 230.0f, 253.01f, 1},
        {"upper: back exactly 0.5 V inside", 230.0, 254.0f, 252.5f, 2},
        {"upper: not quite back", 230.0, 254.0f, 252.51f, 1},
        {"lower: on the limit", 230.0, 230.0f, 207.0f, 0},
        {"lower: just beyond", 230.0, 230.0f, 206.99f, 1},
        {"lower: back exactly 0.5 V inside", 230.0, 206.0f, 207.5f, 2},
        {"lower: not quite back", 230.0, 206.0f, 207.49f, 1},
        {"220 V: on the upper limit", 220.0, 220.0f, 242.0f, 0},
        {"220 V: just beyond it", 220.0, 220.0f, 242.01f, 1},
        {"220 V: on the lower limit", 220.0, 220.0f, 198.0f, 0},
        {"220 V: just beyond it", 220.0, 220.0f, 197.99f, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Capture cap;
        start_quality(nullptr);
        nominal_voltage = c.nominal;
        int64_t t = T0 + 1;
        for (int k = 0; k <= interval_s; k++, t++)
            feed(ms(t), c.first);
        for (int k = 0; k <= interval_s + 5; k++, t++)
            feed(ms(t), c.then);
        voltage_quality_stop();
        cap.finish();
        EXPECT_EQ(count_of(cap.out, "QUALITY: Moving mean L1 "), c.lines) << cap.out;
    }
    nominal_voltage = 230.0;
    voltage_quality = 0;
}

// A trip is a fall from at least 0.1 kW to at most 0.01 kW; the inverter is
// back above 0.01 kW.
TEST(VoltageQualityEdges, TripAndReturnThresholds)
{
    struct Case {
        const char *name;
        float before, after, then;
        unsigned stopped, back;
    } cases[] = {
        {"from 0.1 kW", 0.1f, 0.0f, 1.0f, 1, 1},
        {"from just under 0.1 kW", std::nextafter(0.1f, 0.0f), 0.0f, 1.0f, 0, 0},
        {"to 0.01 kW", 2.0f, 0.01f, 1.0f, 1, 1},
        {"to just over 0.01 kW", 2.0f, std::nextafter(0.01f, 1.0f), 1.0f, 0, 0},
        {"back at 0.01 kW is still off", 2.0f, 0.0f, 0.01f, 1, 0},
        {"back just over 0.01 kW", 2.0f, 0.0f, std::nextafter(0.01f, 1.0f), 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Capture cap;
        start_quality(nullptr);
        const float powers[] = {c.before, c.after, c.then};
        int64_t t = T0 + 2 * hour;
        for (float power : powers) {
            feed(ms(t), 230.0f);
            s_inverter_pass pass{};
            pass.have_power = true;
            pass.power = power;
            voltage_quality_inverter((time_t)t, pass);
            t += 7;
        }
        voltage_quality_stop();
        cap.finish();
        EXPECT_EQ(count_of(cap.out, "QUALITY: Inverter stopped from "), c.stopped) << cap.out;
        EXPECT_EQ(count_of(cap.out, "QUALITY: Inverter back after "), c.back) << cap.out;
    }
    voltage_quality = 0;
}

// The week's shares: a complete mean counts within +-10 % and within
// +10 % / -15 % on the edges themselves, not a hair beyond them.
TEST(VoltageQualityEdges, BandsOfTheWeeksShares)
{
    nominal_voltage = 230.0;
    quality_interval_s = interval_s;
    struct Case {
        double mean;
        unsigned in_band, in_wide_band;
    } cases[] = {
        {253.0, 1, 1},
        {std::nextafter(253.0, 300.0), 0, 0},
        {207.0, 1, 1},
        {std::nextafter(207.0, 0.0), 0, 1},
        {195.5, 0, 1},
        {std::nextafter(195.5, 0.0), 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mean);
        s_week w{};
        week_begin(w, (time_t)T0);
        const double means[3] = {c.mean, 230.0, 230.0};
        week_add_interval(w, T0 / interval_s, true, true, means);
        EXPECT_EQ(w.ph[0].in_band, c.in_band);
        EXPECT_EQ(w.ph[0].in_wide_band, c.in_wide_band);
        EXPECT_EQ(w.ph[1].in_band, 1u);
        week_add_interval(w, T0 / interval_s + 1, true, false, means);
        EXPECT_EQ(w.complete, 1u) << "an incomplete mean is seen, not counted";
        EXPECT_EQ(w.seen, 2u);
    }
}

// A shortened week's bounds: the first and the last second of each.
TEST(VoltageQualityEdges, ShortenedWeekBounds)
{
    struct Case {
        int64_t t, start;
    } cases[] = {{T0, T0}, {T0 + 3599, T0}, {T0 + 3600, T0 + 3600}, {T0 - 1, T0 - 3600}};
    quality_interval_s = interval_s;
    quality_week_s = 3600;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.t);
        int64_t start = 0, end = 0;
        week_bounds((time_t)c.t, &start, &end);
        EXPECT_EQ(start, c.start);
        EXPECT_EQ(end, c.start + 3600);
        EXPECT_EQ(quality_interval_start(quality_interval_of(c.t)), c.t - (c.t % interval_s + interval_s) % interval_s);
    }
    quality_week_s = week_s;
}

// Where the zone's offset is no whole number of 10 minutes (UTC+5:45,
// UTC+12:45 and +13:45 in summer), the intervals follow local time: the
// week's start, Monday 00:00, is an interval's start, and every interval
// begins at hh:m0 local.
TEST(VoltageWeek, IntervalsFollowLocalTime)
{
    struct Case {
        const char *zone;
        int64_t t; // a time in the week
    } cases[] = {
        {"Asia/Kathmandu", 1766062800},
        {"Pacific/Chatham", 1766062800}, // summer: +13:45
        {"Pacific/Chatham", 1751500000}, // winter: +12:45
        {"Europe/Berlin", 1766062800},
        {"UTC", 1766062800},
    };
    quality_interval_s = interval_s;
    quality_week_s = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.t));
        setenv("TZ", c.zone, 1);
        tzset();
        int64_t start = 0, end = 0;
        week_bounds((time_t)c.t, &start, &end);
        EXPECT_EQ(quality_interval_start(quality_interval_of(start)), start);
        EXPECT_EQ(quality_interval_of(start - 1), quality_interval_of(start) - 1);
        EXPECT_EQ(quality_interval_start(quality_interval_of(end)), end);
        for (int64_t t = c.t; t < c.t + 2 * interval_s; t += 97) {
            int64_t from = quality_interval_start(quality_interval_of(t));
            EXPECT_LE(from, t);
            EXPECT_GT(from + interval_s, t);
            time_t when = (time_t)from;
            struct tm local;
            localtime_r(&when, &local);
            EXPECT_EQ(local.tm_min % 10, 0);
            EXPECT_EQ(local.tm_sec, 0);
        }
    }
    // The measurement's intervals end there too.
    setenv("TZ", "Asia/Kathmandu", 1);
    tzset();
    TempDir dir{"kathmandu"};
    Capture cap;
    voltage_quality = 1;
    nominal_voltage = 230.0;
    voltage_quality_setup(dir.path.c_str());
    for (int64_t t = 1766062800; t < 1766062800 + 3 * interval_s; t += 7)
        feed(ms(t), 230.0f);
    voltage_quality_stop();
    cap.finish();
    auto rows = record_rows(dir.path);
    ASSERT_GE(rows.size(), 6u);
    for (const auto &r : rows)
        EXPECT_EQ((std::stoll(r[0]) + 20700) % interval_s, 0) << r[0];
    unsetenv("TZ");
    tzset();
    quality_week_s = week_s;
    voltage_quality = 0;
}

// A trip whose time off spans a week's end counts its share in each week.
TEST(VoltageQualityEdges, TripAcrossTheWeeksEndCountsInEachWeek)
{
    struct Case {
        const char *name;
        int64_t off_at, back_at; // from the first week's end
        const char *first, *second;
    } cases[] = {
        {"off 100 s before, back 50 s after", -100, 50, "inverter 1 trips, 100 s off", "inverter 0 trips, 50 s off"},
        {"back on the end itself", -100, 0, "inverter 1 trips, 100 s off", "inverter 0 trips, 0 s off"},
        {"back 10 s before the end", -100, -10, "inverter 1 trips, 90 s off", "inverter 0 trips, 0 s off"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Capture cap;
        start_quality(nullptr);
        quality_week_s = 3600;
        const int64_t end = T0 + 3600;
        s_inverter_pass pass{};
        pass.have_power = true;
        for (int64_t t = T0 + 3; t < end + 3600 + 5; t += 1) {
            if (t % 7 == 0)
                feed(ms(t), 230.0f);
            if (t == end + c.off_at - 1 || t == end + c.off_at || t == end + c.back_at) {
                pass.power = t == end + c.off_at ? 0.0f : 2.0f;
                voltage_quality_inverter((time_t)t, pass);
            }
            voltage_quality_tick((time_t)t);
        }
        voltage_quality_stop();
        cap.finish();
        size_t first = cap.out.find("QUALITY: Week ");
        ASSERT_NE(first, std::string::npos) << cap.out;
        size_t second = cap.out.find("QUALITY: Week ", first + 1);
        ASSERT_NE(second, std::string::npos) << cap.out;
        EXPECT_NE(cap.out.substr(first, second - first).find(c.first), std::string::npos) << cap.out;
        EXPECT_NE(cap.out.substr(second).find(c.second), std::string::npos) << cap.out;
    }
    quality_week_s = week_s;
    voltage_quality = 0;
}


// The moving mean's window: judged first once the run has seen a whole one,
// and exactly the interval's length long, the second it begins in counted by
// its share inside. L1 from 230 V to 256 V, the samples after the step 1.5 s
// apart from half a second on: the mean passes 253 V at the sample 531.5 s
// after the step (exactly 253.01 V there; the sample 1.5 s before is at
// 252.97 V), where a window a half second longer would still stand below.
TEST(VoltageQualityEdges, MovingMeanWindowIsJudgedWholeAndExact)
{
    struct Case {
        const char *name;
        bool step; // else 254 V from the start
        int64_t passes_at; // seconds after the first sample
    } cases[] = {
        {"over the limit from the start: judged after a whole window", false, 600},
        {"a step: the window's exact length", true, 701 + 531},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir{"window"};
        Capture cap;
        start_quality(dir.path.c_str());
        const int64_t first = T0 + 1;
        if (!c.step) {
            for (int64_t t = first; t < first + 700; t++)
                feed(ms(t), 254.0f);
        } else {
            for (int64_t t = first; t < first + 701; t++)
                feed(ms(t), 230.0f);
            for (int k = 0; k <= 400; k++)
                feed(ms(first + 701) + 500 + k * 1500, 256.0f);
        }
        voltage_quality_stop();
        cap.finish();
        int64_t passed = -1;
        for (const auto &r : record_rows(dir.path))
            if (r.size() == 10 && r[1] == "upper_start" && passed < 0)
                passed = std::stoll(r[0]);
        EXPECT_EQ(passed, first + c.passes_at) << cap.out;
    }
    voltage_quality = 0;
}

} // namespace
