// The voltage quality end to end: the test daemon (15 s intervals, 60 s
// weeks) with the packaged log mode against the simulator, a broker and the
// store, through a shortened day: a rise over the upper limit and a dip under
// the lower one at "noon" (each opening a fast episode), the inverter that
// stops and comes back, the return to normal, and a restart. What the store
// holds equals what the test computes from the registers the simulator
// served, and tools/voltage-report draws its image and table from it.
//
// The report from the daemon's week files: the standard's verdict at both
// sides of each of its limits, damaged lines skipped one by one, the time
// syntax as typed, the table without matplotlib, and a real week drawn.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support.hpp"

using namespace kwtest;
using namespace std::chrono_literals;

namespace
{

constexpr int interval_s = 15; // the test daemon's build settings
constexpr int week_s = 60;
// The daemon places a sample halfway through its read; the simulator logs
// the request a few milliseconds earlier.
constexpr double stamp_slack_s = 0.3;
// A sample stands for the time up to the next one, at most this long.
constexpr double span_cap_s = 15.0;
// The times the simulator logs and those the daemon takes differ by a few
// milliseconds a sample: the time-weighted means by as many hundredths.
constexpr double weighted_mean_slack_v = 0.05;

struct Served {
    double at;
    float u[3];
};

float float_of(uint16_t high, uint16_t low)
{
    uint32_t bits = ((uint32_t)high << 16) | low;
    float f;
    memcpy(&f, &bits, sizeof f);
    return f;
}

// Every voltage sample the meter was given, oldest first.
std::vector<Served> served_voltages(Simulator &sim)
{
    std::vector<Served> out;
    for (const LoggedRequest &r : sim.logged())
        if (r.slave == 2 && r.addr == 14 && r.nb == 6 && r.outcome == "ok" && r.regs.size() == 6)
            out.push_back({r.at,
                           {float_of(r.regs[0], r.regs[1]), float_of(r.regs[2], r.regs[3]),
                            float_of(r.regs[4], r.regs[5])}});
    return out;
}

using Points = std::vector<std::pair<int64_t, double>>;

Points points_of(Store &store, const std::string &selector)
{
    Points out;
    for (const Sample &s : store.export_series(selector))
        for (size_t n = 0; n < s.values.size(); n++)
            out.push_back({s.timestamps_ms[n] / 1000, s.values[n]});
    std::sort(out.begin(), out.end());
    return out;
}

double at_time(const Points &points, int64_t t)
{
    for (auto &[when, v] : points)
        if (when == t)
            return v;
    return NAN;
}

// The time served sample n stands for: up to the next one, at most
// span_cap_s; in its interval never past the interval's end.
double span_end(const std::vector<Served> &served, size_t n, bool in_interval = true)
{
    double to = served[n].at + span_cap_s;
    if (n + 1 < served.size())
        to = std::min(to, served[n + 1].at);
    double end = (double)(((int64_t)served[n].at / interval_s + 1) * interval_s);
    return std::max(served[n].at, in_interval ? std::min(to, end) : to);
}

// The moving mean the daemon held at served sample n: the time-weighted mean
// of the samples before it over the 15 s up to it.
double moving_mean(const std::vector<Served> &served, int phase, size_t n)
{
    double lo = served[n].at - interval_s, hi = served[n].at;
    double sum = 0, weight = 0;
    for (size_t k = 0; k < n; k++) {
        double from = std::max(served[k].at, lo), to = std::min(span_end(served, k, false), hi);
        if (to <= from)
            continue;
        sum += served[k].u[phase] * (to - from);
        weight += to - from;
    }
    return weight > 0 ? sum / weight : NAN;
}

// The rows of the table's section whose header begins with first_column.
std::vector<std::vector<std::string>> section(const std::string &table, const std::string &first_column)
{
    std::vector<std::vector<std::string>> rows;
    bool in = false;
    for (const std::string &line : lines_of(table)) {
        if (line.rfind(first_column + ",", 0) == 0) {
            in = true;
            continue;
        }
        if (line.empty())
            in = false;
        if (!in)
            continue;
        std::vector<std::string> fields;
        std::stringstream ss(line);
        std::string field;
        while (std::getline(ss, field, ','))
            fields.push_back(field);
        // getline gives no field after a last comma: a rule with no means to
        // judge ends the row empty.
        if (line.back() == ',')
            fields.push_back("");
        rows.push_back(fields);
    }
    return rows;
}

TEST(VoltageReport, ShortenedDayLandsAsServedAndIsDrawn)
{
    DaemonPlace place;
    Broker broker{place.mqtt_port};
    Store store{place.influx_port};
    Simulator sim{place.device};
    TempDir spool{"quality-spool"};
    TempDir out{"report"};
    Subscriber sub(place.mqtt_port, {"/energy/quality/#"});

    // L2 changes with every read, so that each interval's mean says which
    // samples went into it.
    for (int k = 0; k < 2500; k++) {
        char cmd[64];
        snprintf(cmd, sizeof cmd, "after 2 14 %d float 2 16 %.2f", k, 229.0 + (k * 37 % 300) * 0.01);
        sim.cmd(cmd);
    }
    const std::vector<std::string> env = place.env({"INFLUX_TOKEN=t", "KWHARVEST_LOG=events",
                                                    "KWHARVEST_VOLTAGE_QUALITY=1",
                                                    "KWHARVEST_SPOOL_DIR=" + spool.path});
    const int64_t began = time(nullptr);
    auto run = std::make_unique<DaemonRun>(daemon_command(KWHARVEST_TESTD), env);
    std::string text;

    // A morning at 230 V, then noon: L1 over the upper limit, L3 under the lower one.
    ASSERT_TRUE(run->wait_for("CFG:   Voltage quality: nominal 230.0 V", 1, 10000ms)) << run->text;
    std::this_thread::sleep_for(20s);
    const int64_t noon = time(nullptr);
    sim.cmd("float 2 14 255.5");
    sim.cmd("float 2 18 204.5");
    ASSERT_TRUE(run->wait_for("QUALITY: Moving mean L1 ", 1, 40000ms)) << run->text;
    ASSERT_TRUE(run->wait_for("QUALITY: Moving mean L3 ", 1, 10000ms)) << run->text;

    // The inverter stops on the plateau and comes back.
    const int64_t stop_asked = time(nullptr);
    sim.cmd("u32 3 32080 0");
    sim.cmd("u32 3 32064 0");
    ASSERT_TRUE(run->wait_for("QUALITY: Inverter stopped from 1.180 kW", 1, 20000ms)) << run->text;
    sim.cmd("u32 3 32080 1180");
    sim.cmd("u32 3 32064 1234");
    ASSERT_TRUE(run->wait_for("QUALITY: Inverter back after ", 1, 20000ms)) << run->text;

    // The afternoon back at 230 V.
    sim.cmd("float 2 14 230.1");
    sim.cmd("float 2 18 231.0");
    ASSERT_TRUE(run->wait_for("QUALITY: Moving mean L1 ", 2, 40000ms)) << run->text;
    ASSERT_TRUE(run->wait_for("QUALITY: Moving mean L3 ", 2, 10000ms)) << run->text;

    // A restart well inside a week, so that the week spans both runs.
    while (time(nullptr) % week_s < 2 * interval_s)
        std::this_thread::sleep_for(500ms);
    const int64_t restarted = time(nullptr);
    const int64_t restart_week_end = restarted - restarted % week_s + week_s;
    kill(run->child.pid, SIGTERM);
    run->finish(10000ms);
    text = run->text;
    run = std::make_unique<DaemonRun>(daemon_command(KWHARVEST_TESTD), env);
    ASSERT_TRUE(run->wait_for("QUALITY: The week from ", 1, 10000ms)) << run->text;
    ASSERT_TRUE(run->wait_for("QUALITY: Week ", 1, (restart_week_end - time(nullptr) + 20) * 1000ms)) << run->text;
    kill(run->child.pid, SIGTERM);
    run->finish(10000ms);
    text += run->text;
    EXPECT_FALSE(sanitizer_report_in(text)) << text;
    const int64_t ended = time(nullptr);

    // Events mode shows the changes of state and nothing of the intervals.
    EXPECT_EQ(count_of(text, "QUALITY: Moving mean L1 "), 2u) << text;
    EXPECT_EQ(count_of(text, "QUALITY: Moving mean L2 "), 0u);
    EXPECT_EQ(count_of(text, "QUALITY: Moving mean L3 "), 2u);
    EXPECT_EQ(count_of(text, "QUALITY: Interval to "), 0u);

    // Every interval's mean, minimum and maximum are those of a run of
    // consecutive samples the simulator served in it (the samples within a
    // moment of its edges may fall on either side).
    std::vector<Served> served = served_voltages(sim);
    ASSERT_GT(served.size(), 40u) << "fast episodes sample many times a second";
    std::map<std::string, Points> stored;
    for (const char *field : {"mean", "min", "max", "samples", "complete"})
        for (const char *phase : {"L1", "L2", "L3"})
            stored[std::string(field) + phase] =
                points_of(store, std::string("voltage_10min_") + field + "{phase=\"" + phase + "\"}");
    const Points &counts = stored["samplesL1"];
    ASSERT_GE(counts.size(), 4u) << text;
    size_t fast_intervals = 0;
    for (auto &[end, count_value] : counts) {
        SCOPED_TRACE("interval to " + std::to_string(end));
        size_t n = (size_t)count_value;
        fast_intervals += n > 10;
        std::vector<size_t> candidates;
        for (size_t k = 0; k < served.size(); k++)
            if (served[k].at >= end - interval_s - stamp_slack_s && served[k].at < end + stamp_slack_s)
                candidates.push_back(k);
        bool found = false;
        for (size_t first = 0; !found && first + n <= candidates.size(); first++) {
            bool all = true;
            for (int p = 0; p < 3 && all; p++) {
                double sum = 0, weight = 0;
                float lo = 1e9f, hi = 0;
                for (size_t k = first; k < first + n; k++) {
                    const Served &sv = served[candidates[k]];
                    double span = std::min(span_end(served, candidates[k]), (double)end) - sv.at;
                    span = std::max(0.0, span);
                    sum += sv.u[p] * span;
                    weight += span;
                    lo = std::min(lo, sv.u[p]);
                    hi = std::max(hi, sv.u[p]);
                }
                std::string ph = "L" + std::to_string(p + 1);
                double want = weight > 0 ? sum / weight : lo;
                all = std::fabs(at_time(stored["mean" + ph], end) - want) < weighted_mean_slack_v &&
                      std::fabs(at_time(stored["min" + ph], end) - lo) < 1e-5 &&
                      std::fabs(at_time(stored["max" + ph], end) - hi) < 1e-5;
            }
            found = all;
        }
        EXPECT_TRUE(found) << n << " samples, " << candidates.size() << " served around it";
    }
    EXPECT_GE(fast_intervals, 1u) << "the steps at noon and back opened fast episodes";

    // The interval the daemon started in, and the one it restarted in, are incomplete.
    const Points &complete = stored["completeL1"];
    EXPECT_EQ(complete.front().second, 0);
    EXPECT_EQ(at_time(complete, restarted - restarted % interval_s + interval_s), 0);

    // The generator rule: L1 above and back, L3 below and back, at the
    // second the moving mean of the served samples crossed (give or take the
    // second a sample was stamped in).
    struct Rule {
        const char *event, *phase;
        int index;
        bool upper;
    } rules[] = {{"upper_limit", "L1", 0, true}, {"lower_limit", "L3", 2, false}};
    for (const Rule &r : rules) {
        SCOPED_TRACE(r.event);
        Points events = points_of(store, std::string("voltage_event_active{event=\"") + r.event + "\",phase=\"" +
                                             r.phase + "\"}");
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].second, 1);
        EXPECT_EQ(events[1].second, 0);
        EXPECT_GT(events[0].first, noon);
        for (int k = 0; k < 2; k++) {
            // The first served sample after the step at which the moving mean was on the new side.
            int64_t expected = -1;
            for (size_t n = 0; n < served.size(); n++) {
                int64_t second = (int64_t)served[n].at;
                if (second < (k == 0 ? noon : events[0].first + 1))
                    continue;
                double m = moving_mean(served, r.index, n);
                bool outside = r.upper ? m > 253.0 : m < 207.0;
                if (outside == (k == 0)) {
                    expected = second;
                    break;
                }
            }
            EXPECT_LE(std::llabs(events[k].first - expected), 1) << (k == 0 ? "passing" : "coming back");
        }
        EXPECT_EQ(store.export_series("{__name__=\"voltage_event_active\",phase=~\"L2\"}").size(), 0u);
    }

    // The inverter's stop and return, tied to the plateau's voltage.
    Points trips = points_of(store, "inverter_trip_off");
    ASSERT_EQ(trips.size(), 2u);
    EXPECT_EQ(trips[0].second, 1);
    EXPECT_EQ(trips[1].second, 0);
    EXPECT_GE(trips[0].first, stop_asked);
    EXPECT_LE(trips[0].first, stop_asked + 30) << "within a few passes";
    EXPECT_EQ(at_time(points_of(store, "inverter_trip_power_before"), trips[0].first), 1.18);
    EXPECT_GT(at_time(points_of(store, "inverter_trip_mean_l1"), trips[0].first), 253.0);
    EXPECT_EQ(at_time(points_of(store, "inverter_trip_u_l1"), trips[0].first), 255.5);
    EXPECT_EQ(at_time(points_of(store, "inverter_trip_off_seconds"), trips[1].first),
              (double)(trips[1].first - trips[0].first));

    // The final week figures against the test's own count of the stored means.
    Points finals;
    for (auto &[t, v] : points_of(store, "voltage_week_final{phase=\"total\"}"))
        if (v == 1)
            finals.push_back({t, v});
    ASSERT_FALSE(finals.empty());
    for (auto &[week_end, unused] : finals) {
        SCOPED_TRACE("week to " + std::to_string(week_end));
        unsigned seen = 0, done = 0, in_band[3] = {0, 0, 0};
        for (auto &[end, c] : complete) {
            if (end <= week_end - week_s || end > week_end)
                continue;
            seen++;
            if (c != 1)
                continue;
            done++;
            for (int p = 0; p < 3; p++) {
                double m = at_time(stored["meanL" + std::to_string(p + 1)], end);
                in_band[p] += m >= 207.0 && m <= 253.0;
            }
        }
        EXPECT_EQ(at_time(points_of(store, "voltage_week_seen{phase=\"total\"}"), week_end), seen);
        EXPECT_EQ(at_time(points_of(store, "voltage_week_complete{phase=\"total\"}"), week_end), done);
        EXPECT_EQ(at_time(points_of(store, "voltage_week_intervals{phase=\"total\"}"), week_end), week_s / interval_s);
        for (int p = 0; p < 3 && done > 0; p++)
            EXPECT_NEAR(at_time(points_of(store, "voltage_week_share_band{phase=\"L" + std::to_string(p + 1) + "\"}"),
                                week_end),
                        100.0 * in_band[p] / done, 1e-3);
        unsigned upper = 0, trips_in = 0;
        for (auto &[t, v] : points_of(store, "voltage_event_active{event=\"upper_limit\",phase=\"L1\"}"))
            upper += v == 1 && t >= week_end - week_s && t < week_end;
        for (auto &[t, v] : trips)
            trips_in += v == 1 && t >= week_end - week_s && t < week_end;
        EXPECT_EQ(at_time(points_of(store, "voltage_week_upper_events{phase=\"L1\"}"), week_end), upper);
        EXPECT_EQ(at_time(points_of(store, "voltage_week_trips{phase=\"total\"}"), week_end), trips_in);
    }
    EXPECT_EQ(at_time(finals, restart_week_end), 1) << "the week of the restart ended as one";
    Points seen_then = points_of(store, "voltage_week_seen{phase=\"total\"}");
    EXPECT_EQ(at_time(seen_then, restart_week_end), week_s / interval_s)
        << "the week's state carried over the restart";

    // The week's record on the board: a file per week holding the run's
    // and the restart's lines under one header, every interval's line per
    // phase as stored, the limit events and the trip at their times.
    {
        std::vector<std::string> names = voltage_record_files(spool.path);
        ASSERT_FALSE(names.empty());
        EXPECT_LE(names.size(), 8u) << "the newest weeks only";
        std::map<std::string, std::vector<std::string>> rows; // "time,kind,phase" -> fields
        for (const std::string &name : names) {
            std::string text = slurp(spool.path + "/" + name);
            EXPECT_EQ(count_of(text, "# kwharvest voltage record\n"), 1u) << name;
            EXPECT_NE(text.find("\n# interval_s: 15\n# nominal_v: 230.0\n"), std::string::npos) << text;
            for (const std::string &line : lines_of(text)) {
                if (line.empty() || line[0] == '#' || line.rfind("time,", 0) == 0)
                    continue;
                std::vector<std::string> f;
                std::stringstream in(line);
                for (std::string field; std::getline(in, field, ',');)
                    f.push_back(field);
                while (f.size() < 10)
                    f.push_back("");
                EXPECT_EQ(rows.count(f[0] + "," + f[1] + "," + f[2]), 0u) << "one line each: " << line;
                rows[f[0] + "," + f[1] + "," + f[2]] = f;
            }
        }
        for (auto &[end, unused] : counts)
            for (const char *phase : {"L1", "L2", "L3"}) {
                SCOPED_TRACE(std::to_string(end) + " " + phase);
                auto it = rows.find(std::to_string(end) + ",interval," + phase);
                ASSERT_NE(it, rows.end());
                EXPECT_NEAR(std::stod(it->second[3]), at_time(stored[std::string("mean") + phase], end), 0.0051);
                EXPECT_NEAR(std::stod(it->second[5]), at_time(stored[std::string("max") + phase], end), 0.0051);
                EXPECT_EQ(std::stod(it->second[7]), at_time(stored[std::string("complete") + phase], end));
                EXPECT_LE(std::stoll(it->second[6]), interval_s);
            }
        for (const Rule &r : rules)
            for (auto &[t, active] : points_of(store, std::string("voltage_event_active{event=\"") + r.event +
                                                          "\",phase=\"" + r.phase + "\"}")) {
                std::string kind = std::string(r.upper ? "upper" : "lower") + (active == 1 ? "_start" : "_end");
                EXPECT_EQ(rows.count(std::to_string(t) + "," + kind + "," + r.phase), 1u) << kind << " at " << t;
            }
        ASSERT_EQ(rows.count(std::to_string(trips[0].first) + ",trip,"), 1u);
        EXPECT_EQ(rows[std::to_string(trips[0].first) + ",trip,"][8], "1.180");
        EXPECT_EQ(rows.count(std::to_string(trips[1].first) + ",trip_end,"), 1u);
    }

    // The week so far, retained for whoever subscribes later.
    Subscriber late(place.mqtt_port, {"/energy/quality/week"});
    ASSERT_TRUE(late.wait_for_topic("/energy/quality/week", 1, 5000ms));

    // The report: one image and one table, from the store alone.
    std::string image = out.path + "/voltage.png", table = out.path + "/voltage.csv";
    RunResult report = run_program({KWHARVEST_SOURCE_DIR "/tools/voltage-report", "--store",
                                    "http://127.0.0.1:" + std::to_string(place.influx_port), "--start",
                                    std::to_string(began - 60), "--end", std::to_string(ended + 60), "--image", image,
                                    "--table", table},
                                   {}, 120000ms);
    ASSERT_EQ(report.status, 0) << report.out << report.err;
    EXPECT_NE(report.out.find("voltage-report: image " + image), std::string::npos) << report.out;
    std::string png = slurp(image);
    ASSERT_GT(png.size(), 10000u);
    EXPECT_EQ(png.substr(1, 3), "PNG");
    std::vector<std::string> rows = lines_of(slurp(table));
    size_t interval_rows = 0;
    for (const std::string &row : rows) {
        if (row.empty())
            break;
        interval_rows++;
    }
    EXPECT_EQ(interval_rows, counts.size() + 1) << "a header and a row per interval";
    std::string csv = slurp(table);
    EXPECT_EQ(count_of(csv, "inverter stopped from 1.180 kW"), 1u) << csv;
    EXPECT_EQ(count_of(csv, "L1 moving mean"), 2u);
    EXPECT_NE(csv.find("week_start,week_start_unix,final"), std::string::npos);
    // Each week the store's figures name, judged per phase; L1's noon is a
    // large part of so short a week.
    auto verdicts = section(csv, "verdict_week");
    ASSERT_GE(verdicts.size(), 3u) << csv;
    bool l1_not_met = false;
    for (const auto &row : verdicts) {
        ASSERT_EQ(row.size(), 14u);
        l1_not_met = l1_not_met || (row[5] == "L1" && row[13] == "not met");
    }
    EXPECT_TRUE(l1_not_met) << csv;
}

// An inverter that falls silent while producing (its RS-485 side powers down
// at dusk, or the line fails) and answers later with no output: the daemon
// saw no fall between two passes, so no trip is recorded with the power of
// before the silence.
TEST(VoltageReport, InverterSilentThenIdleIsNoTrip)
{
    DaemonPlace place;
    Broker broker{place.mqtt_port};
    Store store{place.influx_port};
    Simulator sim{place.device};
    TempDir spool{"quality-silent"};
    const std::vector<std::string> env = place.env({"INFLUX_TOKEN=t", "KWHARVEST_LOG=events",
                                                    "KWHARVEST_VOLTAGE_QUALITY=1",
                                                    "KWHARVEST_SPOOL_DIR=" + spool.path});
    DaemonRun run(daemon_command(KWHARVEST_TESTD), env);
    ASSERT_TRUE(run.wait_for("CFG:   Voltage quality: nominal 230.0 V", 1, 10000ms)) << run.text;
    std::this_thread::sleep_for(12s); // passes with 1.18 kW
    sim.cmd("fault silent 100000 3");
    ASSERT_TRUE(run.wait_for("SUN2K: No answer from the inverter", 1, 60000ms)) << run.text;
    std::this_thread::sleep_for(10s);
    sim.cmd("u32 3 32080 0");
    sim.cmd("u32 3 32064 0");
    sim.cmd("clear");
    ASSERT_TRUE(run.wait_for("SUN2K: The inverter answers again", 1, 60000ms)) << run.text;
    std::this_thread::sleep_for(10s);
    kill(run.child.pid, SIGTERM);
    run.finish(10000ms);
    EXPECT_EQ(count_of(run.text, "QUALITY: Inverter stopped "), 0u) << run.text;
    EXPECT_TRUE(points_of(store, "inverter_trip_off").empty());
}

// ---------------------------------------------------------------- the week files

const std::string report_tool = KWHARVEST_SOURCE_DIR "/tools/voltage-report";
constexpr int64_t file_week = 1797202800; // Monday 2026-12-14 00:00 +0100
constexpr int file_interval = 600;

// A week file as the daemon writes it: the header, the column line, then
// the lines given (a last line without its end when cut is set).
void write_week_file(const std::string &dir, int64_t start, int64_t end, const std::vector<std::string> &lines,
                     double nominal = 230.0, bool cut = false)
{
    std::ofstream f(dir + "/voltage-" + std::to_string(start) + ".csv", std::ios::binary);
    char nominal_text[32];
    snprintf(nominal_text, sizeof nominal_text, "%.1f", nominal);
    f << "# kwharvest voltage record\n# week: " << start << "\n# start: " << start << " -\n# end: " << end
      << " -\n# interval_s: " << file_interval << "\n# nominal_v: " << nominal_text
      << "\n# time_zone: CET +0100\n# tags: house=h042\n"
      << "time,kind,phase,mean,min,max,seconds,complete,value,detail\n";
    for (size_t n = 0; n < lines.size(); n++)
        f << lines[n] << (cut && n + 1 == lines.size() ? "" : "\n");
}

std::string interval_line(int64_t end, const char *phase, const std::string &mean, bool complete = true)
{
    return std::to_string(end) + ",interval," + phase + "," + mean + "," + mean + "," + mean + "," +
           (complete ? "600,1" : "200,0") + ",,";
}

struct Report {
    RunResult run;
    std::string table;
};

Report report_from(const std::string &dir, const std::vector<std::string> &range,
                   const std::vector<std::string> &env = {})
{
    std::vector<std::string> argv{report_tool, "--dir", dir, "--image", dir + "/out.png", "--table", dir + "/out.csv"};
    argv.insert(argv.end(), range.begin(), range.end());
    Report r{run_program(argv, env, 120000ms), ""};
    r.table = slurp(dir + "/out.csv");
    return r;
}

// The rule: 95 % of a week's complete means within 207-253 V, all within
// 195.5-253 V; a limit's own value is inside; incomplete means are not judged.
TEST(VoltageReport, WeekFilesVerdictAtBothSidesOfEachLimit)
{
    struct Group {
        int count;
        const char *mean;
        bool complete;
    };
    struct Case {
        const char *name;
        std::vector<Group> l1;
        const char *complete_means, *share, *band, *share_wide, *wide;
    } cases[] = {
        {"95.0 % within", {{19, "230.00", true}, {1, "253.01", true}}, "20", "95.0000", "met", "95.0000", "not met"},
        {"94.9 % within", {{949, "230.00", true}, {51, "206.99", true}}, "1000", "94.9000", "not met", "100.0000",
         "met"},
        {"the limits themselves", {{10, "207.00", true}, {9, "253.00", true}, {1, "195.50", true}}, "20", "95.0000",
         "met", "100.0000", "met"},
        {"just under -15 %", {{19, "230.00", true}, {1, "195.49", true}}, "20", "95.0000", "met", "95.0000",
         "not met"},
        {"incomplete means not judged", {{20, "230.00", true}, {5, "180.00", false}}, "20", "100.0000", "met",
         "100.0000", "met"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir{"report-verdict"};
        std::vector<std::string> lines;
        int64_t end = file_week;
        for (const Group &g : c.l1)
            for (int k = 0; k < g.count; k++) {
                end += file_interval;
                lines.push_back(interval_line(end, "L1", g.mean, g.complete));
                lines.push_back(interval_line(end, "L2", "230.00", g.complete));
            }
        write_week_file(dir.path, file_week, file_week + 7 * 86400, lines);
        Report r = report_from(dir.path, {"--start", std::to_string(file_week), "--end",
                                          std::to_string(file_week + 7 * 86400)});
        ASSERT_EQ(r.run.status, 0) << r.run.out << r.run.err;
        EXPECT_EQ(r.run.err.find("skipped"), std::string::npos) << r.run.err;
        auto verdicts = section(r.table, "verdict_week");
        ASSERT_EQ(verdicts.size(), 3u) << r.table;
        const std::vector<std::string> &l1 = verdicts[0];
        ASSERT_EQ(l1.size(), 14u);
        EXPECT_EQ(l1[5], "L1");
        EXPECT_EQ(l1[7], c.complete_means);
        EXPECT_EQ(l1[9], c.share);
        EXPECT_EQ(l1[10], c.band);
        EXPECT_EQ(l1[12], c.share_wide);
        EXPECT_EQ(l1[13], c.wide);
        EXPECT_EQ(verdicts[1][10], "met") << "L2 at 230 V";
        EXPECT_EQ(verdicts[2][7], "0") << "L3 has no means";
        EXPECT_EQ(verdicts[2][10], "");
        // The week's figures agree with the verdict.
        auto weeks = section(r.table, "week_start");
        ASSERT_EQ(weeks.size(), 3u);
        EXPECT_EQ(weeks[0][9], c.share);
        EXPECT_EQ(weeks[0][10], c.share_wide);
    }
}

// Each line that does not parse costs itself alone, counted in one line;
// files that disagree on the nominal voltage say so.
TEST(VoltageReport, DamagedLinesAreSkippedAndCounted)
{
    TempDir dir{"report-damaged"};
    std::vector<std::string> lines;
    int64_t t = file_week;
    for (int k = 0; k < 4; k++) {
        t += file_interval;
        lines.push_back(interval_line(t, "L1", "231.00"));
    }
    const std::vector<std::string> damaged{
        std::to_string(t + 600) + ",interval,L1,230.00,229.00,231.00,600,1,", // a field short
        std::to_string(t + 600) + ",interval,L1,23O.00,229.00,231.00,600,1,,", // not a number
        std::to_string(t + 600) + ",interval,L1,nan,229.00,231.00,600,1,,",    // not finite
        std::to_string(t + 600) + ",surge,L1,230.00,,,,,,",                     // an unknown kind
        std::to_string(t + 600) + ",interval,L1,230.00,229.00,231.00,600,2,,", // complete is 0 or 1
        std::to_string(t + 600) + ",upper_start,L4,253.20,,,,,,",               // no such phase
    };
    lines.insert(lines.end(), damaged.begin(), damaged.end());
    for (int k = 0; k < 4; k++) {
        t += file_interval;
        lines.push_back(interval_line(t, "L1", "232.00"));
    }
    lines.push_back(std::to_string(t) + ",trip,,,,,,,1.180,pv=0.000 L1=255.5 state1=512 alarm1=0 status=512 fault=0");
    lines.push_back(std::to_string(t + 600) + ",interval,L1,230.1"); // cut by a power loss
    write_week_file(dir.path, file_week, file_week + 7 * 86400, lines, 230.0, true);
    // The next week's file, from a daemon set to 220 V.
    write_week_file(dir.path, file_week + 7 * 86400, file_week + 14 * 86400,
                    {interval_line(file_week + 7 * 86400 + 600, "L1", "221.00")}, 220.0);

    Report r = report_from(dir.path, {"--start", std::to_string(file_week), "--end",
                                      std::to_string(file_week + 14 * 86400)});
    ASSERT_EQ(r.run.status, 0) << r.run.out << r.run.err;
    EXPECT_EQ(count_of(r.run.err, "voltage-report: skipped 7 lines that do not parse"), 1u) << r.run.err;
    EXPECT_NE(r.run.err.find("disagree on the nominal voltage"), std::string::npos) << r.run.err;
    auto intervals = section(r.table, "end");
    EXPECT_EQ(intervals.size(), 9u) << "the lines after the damage are read\n" << r.table;
    EXPECT_EQ(count_of(r.table, "inverter stopped from 1.180 kW"), 1u);
    auto verdicts = section(r.table, "verdict_week");
    ASSERT_EQ(verdicts.size(), 6u) << r.table;
    EXPECT_EQ(verdicts[0][4], "230.0");
    EXPECT_EQ(verdicts[3][4], "220.0") << "each week judged by its own nominal voltage";
    EXPECT_EQ(verdicts[3][10], "met") << "221 V is within 198-242 V";
}

// "--start -7d" as typed (not only --start=-7d), and the range it gives.
TEST(VoltageReport, RelativeTimesAsTyped)
{
    TempDir dir{"report-relative"};
    const int64_t now = time(nullptr), aligned = now - now % file_interval;
    write_week_file(dir.path, aligned - 9 * 86400, aligned + 86400,
                    {interval_line(aligned - 8 * 86400, "L1", "230.00"), interval_line(aligned - 6 * 86400, "L1", "231.00"),
                     interval_line(aligned - 3600, "L1", "232.00")});
    struct Case {
        std::vector<std::string> range;
        size_t rows;
    } cases[] = {
        {{"--start", "-7d"}, 2},
        {{"--start", "-7d", "--end", "-2h"}, 1},
        {{"--start=-9d", "--end", "now"}, 3},
        {{"--start", "-90m"}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.range[1]);
        Report r = report_from(dir.path, c.range);
        ASSERT_EQ(r.run.status, 0) << r.run.out << r.run.err;
        EXPECT_EQ(section(r.table, "end").size(), c.rows) << r.table;
    }
}

// A wrong argument is one line and exit status 2, a table or picture that
// cannot be written one line and 1: never a traceback.
TEST(VoltageReport, WrongArgumentsAreOneLineAndStatusTwo)
{
    TempDir dir{"report-args"};
    write_week_file(dir.path, file_week, file_week + 7 * 86400, {interval_line(file_week + 600, "L1", "230.00")});
    const std::string week = std::to_string(file_week), week_end = std::to_string(file_week + 7 * 86400);
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *says;
    } cases[] = {
        {{"--start", "yesterday"}, 2, "cannot read the time 'yesterday'"},
        {{"--start", "2026-13-01"}, 2, "cannot read the time '2026-13-01'"},
        {{"--start", "-99999999999d"}, 2, "before 1970 or after 9999"},
        {{"--start", "0001-01-01"}, 2, "before 1970 or after 9999"},
        {{"--week", "2026-W60"}, 2, "there is no week '2026-W60'"},
        {{"--week", "W51"}, 2, "cannot read the week 'W51'"},
        {{"--start", "now", "--end", "-1d"}, 2, "the range ends before it starts"},
        {{"--start", "--end", "now"}, 2, "argument --start: expected one argument"},
        {{"--nominal", "nan"}, 2, "argument --nominal"},
        {{"--nominal", "-230"}, 2, "argument --nominal"},
        {{"--interval", "0"}, 2, "argument --interval"},
        {{"--start", week, "--end", week_end, "--table", dir.path + "/no/such/folder/t.csv"}, 1,
         "cannot write the table"},
        {{"--start", week, "--end", week_end, "--image", dir.path + "/no/such/folder/i.png"}, 1,
         "cannot write the picture"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        std::vector<std::string> argv{report_tool, "--dir", dir.path, "--image", dir.path + "/out.png", "--table",
                                      dir.path + "/out.csv"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult r = run_program(argv, {}, 60000ms);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Traceback"), std::string::npos) << r.err;
        if (c.status == 2) {
            EXPECT_LE(lines_of(r.err).size(), 2u) << "the usage line at most besides\n" << r.err;
        }
    }
}

// A stop that spans a week's end counts in each week by its share, as the
// daemon's own week figures count it; one within a week counts there whole.
TEST(VoltageReport, AStopAcrossTheWeeksEndCountsInEachByItsShare)
{
    const int64_t next = file_week + 7 * 86400;
    struct Case {
        const char *name;
        int64_t stop, back;
        const char *first, *second;
    } cases[] = {
        {"across the end", next - 4, next + 16, "4", "16"},
        {"ends at the end", next - 20, next, "20", "0"},
        {"begins at the end", next, next + 20, "0", "20"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir{"report-trip-share"};
        // Each line in the file of the week that holds its time; the
        // interval ending at the week's end in the old week's file.
        std::vector<std::string> first{interval_line(next - 600, "L1", "230.00"), interval_line(next, "L1", "230.00")},
            second{interval_line(next + 600, "L1", "230.00")};
        (c.stop < next ? first : second).push_back(std::to_string(c.stop) + ",trip,,,,,,,1.180,pv=0.000");
        (c.back < next ? first : second)
            .push_back(std::to_string(c.back) + ",trip_end,,,,,,," + std::to_string(c.back - c.stop) + ",");
        write_week_file(dir.path, file_week, next, first);
        write_week_file(dir.path, next, next + 7 * 86400, second);
        Report r = report_from(dir.path, {"--start", std::to_string(file_week), "--end",
                                          std::to_string(next + 7 * 86400)});
        ASSERT_EQ(r.run.status, 0) << r.run.out << r.run.err;
        auto weeks = section(r.table, "week_start");
        ASSERT_EQ(weeks.size(), 6u) << r.table;
        EXPECT_EQ(weeks[0][7], c.first) << r.table;
        EXPECT_EQ(weeks[3][7], c.second) << r.table;
    }
}

// A week with the change to summer time: the board's zone (TZ) shows the
// board's clock after the change; without it the offset of the week's
// start serves throughout, and one line says so.
TEST(VoltageReport, SummerTimeWithinTheWeek)
{
    TempDir dir{"report-dst"};
    constexpr int64_t start = 1774220400, end = 1774821600; // Mon 2026-03-23 00:00 +0100 to Mon 30 00:00 +0200
    constexpr int64_t noon = 1774778400;                     // Sun 2026-03-29 12:00 +0200
    std::ofstream f(dir.path + "/voltage-2026-W13.csv", std::ios::binary);
    f << "# kwharvest voltage record\n# week: 2026-W13\n# start: " << start << " 2026-03-23T00:00:00+0100\n# end: "
      << end << " 2026-03-30T00:00:00+0200\n# interval_s: 600\n# nominal_v: 230.0\n# time_zone: CET +0100\n# tags: \n"
      << "time,kind,phase,mean,min,max,seconds,complete,value,detail\n"
      << interval_line(noon - 600, "L1", "230.00") << "\n"
      << interval_line(noon, "L1", "255.00") << "\n"
      << noon << ",upper_start,L1,253.50,,,,,,\n";
    f.close();
    struct Case {
        const char *tz, *end, *says;
    } cases[] = {
        {"TZ=Europe/Berlin", "2026-03-29T12:00:00+02:00", ""},
        {"TZ=UTC", "2026-03-29T11:00:00+01:00", "changes within week 2026-W13"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tz);
        Report r = report_from(dir.path, {"--week", "2026-W13"}, {c.tz});
        ASSERT_EQ(r.run.status, 0) << r.run.out << r.run.err;
        auto intervals = section(r.table, "end");
        ASSERT_EQ(intervals.size(), 2u) << r.table;
        EXPECT_EQ(intervals[1][0], c.end);
        EXPECT_NE(intervals[1][13].find(c.end), std::string::npos) << "the event at the board's time: " << intervals[1][13];
        if (*c.says) {
            EXPECT_NE(r.run.err.find(c.says), std::string::npos) << r.run.err;
        } else {
            EXPECT_TRUE(r.run.err.empty()) << r.run.err;
        }
    }
}

// An ISO time without an offset is on the board's clock (the week files'
// zone), whatever zone the machine that makes the report is in.
TEST(VoltageReport, IsoTimesAreTheBoardsClock)
{
    TempDir dir{"report-iso"};
    std::vector<std::string> lines;
    for (int k = 1; k <= 6; k++)
        lines.push_back(interval_line(file_week + k * file_interval, "L1", "230.00"));
    write_week_file(dir.path, file_week, file_week + 7 * 86400, lines);
    struct Case {
        const char *tz, *start, *end;
        size_t rows;
        const char *first;
    } cases[] = {
        {"TZ=UTC", "2026-12-14T00:10", "2026-12-14T00:30", 2, "2026-12-14T00:20:00+01:00"},
        {"TZ=Asia/Tokyo", "2026-12-14 00:10:00", "2026-12-14T00:30", 2, "2026-12-14T00:20:00+01:00"},
        {"TZ=UTC", "2026-12-13T23:10:00+00:00", "2026-12-14T00:30", 2, "2026-12-14T00:20:00+01:00"},
        {"TZ=UTC", "2026-12-14", "2026-12-14T00:20", 2, "2026-12-14T00:10:00+01:00"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.tz) + " " + c.start);
        Report r = report_from(dir.path, {"--start", c.start, "--end", c.end}, {c.tz});
        ASSERT_EQ(r.run.status, 0) << r.run.out << r.run.err;
        auto intervals = section(r.table, "end");
        ASSERT_EQ(intervals.size(), c.rows) << r.table;
        EXPECT_EQ(intervals[0][0], c.first);
    }
}

// Run twice in the folder of the week files, the report finds its own table
// there (voltage-report.csv is a voltage-*.csv too): it is left out, with one
// line, and the week reads as the first time.
TEST(VoltageReport, ItsOwnTableInTheFolderIsLeftOut)
{
    TempDir dir{"report-own"};
    write_week_file(dir.path, file_week, file_week + 7 * 86400,
                    {interval_line(file_week + 600, "L1", "230.00"), interval_line(file_week + 1200, "L1", "231.00")});
    const std::vector<std::string> argv{report_tool,     "--dir",   dir.path, "--start", std::to_string(file_week),
                                        "--end",         std::to_string(file_week + 7 * 86400), "--table",
                                        dir.path + "/voltage-report.csv", "--image", dir.path + "/voltage-report.png"};
    for (int run = 1; run <= 2; run++) {
        SCOPED_TRACE(run);
        RunResult r = run_program(argv, {}, 60000ms);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.err.find("skipped"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("disagree"), std::string::npos) << r.err;
        EXPECT_EQ(count_of(r.err, "left out voltage-report.csv: not a week file"), run == 2 ? 1u : 0u) << r.err;
        auto verdicts = section(slurp(dir.path + "/voltage-report.csv"), "verdict_week");
        ASSERT_EQ(verdicts.size(), 3u);
        EXPECT_EQ(verdicts[0][4], "230.0");
        EXPECT_EQ(verdicts[0][7], "2");
    }
}

// Without matplotlib the table is still written and one line says how to
// get the picture; a source that cannot be read is one line too.
TEST(VoltageReport, WithoutMatplotlibTheTableIsWritten)
{
    TempDir dir{"report-nompl"};
    mkdir((dir.path + "/shim").c_str(), 0755);
    mkdir((dir.path + "/shim/matplotlib").c_str(), 0755);
    std::ofstream(dir.path + "/shim/matplotlib/__init__.py") << "raise ImportError('hidden by the test')\n";
    mkdir((dir.path + "/week").c_str(), 0755);
    write_week_file(dir.path + "/week", file_week, file_week + 7 * 86400,
                    {interval_line(file_week + 600, "L1", "230.00"), interval_line(file_week + 1200, "L1", "231.00")});
    RunResult r = run_program({report_tool, "--dir", dir.path + "/week", "--start", std::to_string(file_week), "--end",
                               std::to_string(file_week + 7 * 86400), "--image", dir.path + "/out.png", "--table",
                               dir.path + "/out.csv"},
                              {"PYTHONPATH=" + dir.path + "/shim"}, 60000ms);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find("apt install python3-matplotlib"), std::string::npos) << r.err;
    EXPECT_EQ(section(slurp(dir.path + "/out.csv"), "end").size(), 2u);
    struct stat st;
    EXPECT_NE(stat((dir.path + "/out.png").c_str(), &st), 0) << "no picture";

    struct Case {
        std::string dir, says;
    } cases[] = {
        {dir.path + "/missing", "there is no folder " + dir.path + "/missing"},
        {dir.path + "/shim", "no week files (voltage-*.csv) in " + dir.path + "/shim"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dir);
        RunResult bad = run_program({report_tool, "--dir", c.dir, "--table", dir.path + "/bad.csv"}, {}, 60000ms);
        EXPECT_EQ(bad.status, 1);
        EXPECT_EQ(lines_of(bad.err).size(), 1u) << bad.err;
        EXPECT_NE(bad.err.find(c.says), std::string::npos) << bad.err;
    }
}

// A real week (1,008 intervals, a high noon each day, two limit events, a
// trip, a restart) as the picture and the table show it.
TEST(VoltageReport, AWeekOfFilesIsJudgedAndDrawn)
{
    TempDir dir{"report-week"};
    RunResult made = run_program({"/usr/bin/python3", KWHARVEST_SOURCE_DIR "/tests/voltage_week.py", dir.path}, {},
                                 60000ms);
    ASSERT_EQ(made.status, 0) << made.err;
    Report r = report_from(dir.path, {"--week", "2026-W51"});
    ASSERT_EQ(r.run.status, 0) << r.run.out << r.run.err;
    EXPECT_NE(r.run.out.find("voltage-report: 1007 intervals, 4 limit events, 1 inverter trips, 1 weeks"),
              std::string::npos)
        << r.run.out;
    EXPECT_TRUE(r.run.err.empty()) << r.run.err;
    auto intervals = section(r.table, "end");
    ASSERT_EQ(intervals.size(), 1007u) << "one interval lost to the restart";
    EXPECT_EQ(intervals.front()[0], "2026-12-14T00:10:00+01:00") << "the board's zone";
    EXPECT_EQ(count_of(r.table, "inverter stopped from 4.850 kW"), 1u);
    EXPECT_EQ(count_of(r.table, "inverter back after 420 s"), 1u);
    auto verdicts = section(r.table, "verdict_week");
    ASSERT_EQ(verdicts.size(), 3u);
    EXPECT_EQ(verdicts[0][10], "met");
    EXPECT_EQ(verdicts[0][13], "not met") << "L1's noon means over 253 V";
    EXPECT_EQ(verdicts[0][6], "1007");
    EXPECT_EQ(verdicts[0][7], "1005") << "the restart's two incomplete intervals are not judged";
    std::string png = slurp(dir.path + "/out.png");
    ASSERT_GT(png.size(), 50000u);
    EXPECT_EQ(png.substr(1, 3), "PNG");
}

} // namespace
