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
};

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

// Intervals of all the samples: one a clean stop left open goes on after the
// restart; the interval each run began in is incomplete.
void model_intervals(Model &m, unsigned least)
{
    std::map<int64_t, std::vector<const ModelSample *>> groups;
    std::vector<int64_t> run_starts;
    int run = -1;
    for (const ModelSample &s : m.samples) {
        groups[s.t / interval_s].push_back(&s);
        if (s.run != run) {
            run = s.run;
            run_starts.push_back(s.t / interval_s);
        }
    }
    for (auto &[index, group] : groups) {
        Interval iv{};
        iv.end = (index + 1) * interval_s;
        double sum[3] = {0, 0, 0};
        for (const ModelSample *s : group)
            for (int p = 0; p < 3; p++) {
                sum[p] += s->u[p];
                iv.min[p] = s == group.front() ? s->u[p] : std::min(iv.min[p], s->u[p]);
                iv.max[p] = s == group.front() ? s->u[p] : std::max(iv.max[p], s->u[p]);
            }
        iv.count = (unsigned)group.size();
        for (int p = 0; p < 3; p++)
            iv.mean[p] = sum[p] / iv.count;
        iv.complete = iv.count >= least && std::find(run_starts.begin(), run_starts.end(), index) == run_starts.end();
        m.intervals.push_back(iv);
    }
}

// The 10-minute moving mean after each sample, once a run has seen a whole
// window, against 1.1 and 0.9 x 230 V, back within only limit_return_v
// inside them; the sides carry over a restart.
void model_events(Model &m)
{
    int above[3] = {0, 0, 0}, below[3] = {0, 0, 0};
    size_t first = 0;
    int run = -1;
    int64_t run_start = 0;
    double sum[3] = {0, 0, 0};
    for (size_t n = 0; n < m.samples.size(); n++) {
        const ModelSample &s = m.samples[n];
        if (s.run != run) {
            run = s.run;
            run_start = s.t;
            first = n;
            sum[0] = sum[1] = sum[2] = 0;
        }
        for (int p = 0; p < 3; p++)
            sum[p] += s.u[p];
        while (m.samples[first].t <= s.t - interval_s) {
            for (int p = 0; p < 3; p++)
                sum[p] -= m.samples[first].u[p];
            first++;
        }
        if (s.t - run_start < interval_s)
            continue;
        for (int p = 0; p < 3; p++) {
            // Summed afresh: the running sum drifts in the last bits.
            double exact = 0;
            for (size_t k = first; k <= n; k++)
                exact += m.samples[k].u[p];
            double mean = exact / (double)(n - first + 1);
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
                ModelSample s{t, {}, run};
                voltages(t, k, s.u);
                m.samples.push_back(s);
                voltage_quality_sample((time_t)t, s_voltage{s.u[0], s.u[1], s.u[2]});
            }
            voltage_quality_tick((time_t)t);
            t++;
            continue;
        }
        ModelSample s{t, {}, run};
        voltages(t, 0, s.u);
        m.samples.push_back(s);
        voltage_quality_sample((time_t)t, s_voltage{s.u[0], s.u[1], s.u[2]});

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

    model_intervals(m, interval_s / 7 / 2);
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
// kept with other settings, is not taken up.
TEST(VoltageWeek, StateFileWitnessIsReadAndDamageIsRefused)
{
    quality_interval_s = 600;
    nominal_voltage = 230.0;
    std::string witness = slurp(std::string(KWHARVEST_TESTS_DIR) + "/files/voltage-quality.state");
    ASSERT_FALSE(witness.empty());
    struct Case {
        std::string name;
        std::string text;
        int result;
    } cases[] = {
        {"witness", witness, 0},
        {"cut short", witness.substr(0, witness.size() / 2), -1},
        {"a digit flipped in the magic", std::string(witness).replace(witness.find(" 1\n"), 3, " 2\n"), -1},
        {"another interval", std::string(witness).replace(witness.find("settings 600"), 12, "settings 300"), -1},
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
        EXPECT_EQ(carry.open.index, 2942332);
        EXPECT_EQ(carry.open.count, 17u);
        EXPECT_DOUBLE_EQ(carry.open.sum[1], 3927.5);
        EXPECT_FLOAT_EQ(carry.open.max[2], 230.25f);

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
            voltage_quality_sample((time_t)t, s_voltage{c.level, 230.0f, 230.0f});
        for (int s = 0; s < 20; s++, t++)
            voltage_quality_sample((time_t)t, s_voltage{s % 2 == 0 ? c.level + c.nudge : c.level - c.nudge, 230.0f,
                                                        230.0f});
        for (int s = 0; s < c.then_s; s++, t++)
            voltage_quality_sample((time_t)t, s_voltage{c.then, 230.0f, 230.0f});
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
    voltage_quality_sample((time_t)(T0 + 5), s_voltage{230.0f, 231.0f, 229.0f});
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
        voltage_quality_sample((time_t)t, s_voltage{230.0f, 231.0f, 229.0f});
    voltage_quality_stop();
    voltage_quality_setup(dir.path.c_str());
    for (int64_t t = T0 + 5; t < T0 + 86400 + 2 * interval_s; t += 7) {
        voltage_quality_sample((time_t)t, s_voltage{230.0f, 231.0f, 229.0f});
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
        voltage_quality_sample((time_t)t, s_voltage{230.0f, 231.0f, 229.0f});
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
        voltage_quality_sample((time_t)t, s_voltage{230.0f, 231.0f, 229.0f});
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

} // namespace
