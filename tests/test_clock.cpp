// A board without a real-time clock: the daemon started with its wall clock
// hours behind and not synchronized, then stepped to the right time. Every
// point the store keeps carries the time at which it was really taken. The
// shim (tests/clock_shim.c) plays the wall clock, the kernel's status, the
// real-time clock's hctosys flag and the boot's id; this machine's own clock
// is neither asked nor touched, and every case says which clock it means.

#include <algorithm>
#include <cmath>
#include <csignal>
#include <fstream>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support.hpp"

using namespace kwtest;
using namespace std::chrono_literals;

namespace
{

const char *const pass_end_line = "SUN2K: Waiting 1000 ms before the next ORNO cycle";
constexpr long long hours_behind_s = -3 * 3600;
const std::string this_boot = "0f3c5b2e-8d41-4a57-9e62-1b7d9c4a8e10";
const std::string other_boot = "7a9e2c44-1f03-4b6d-8c15-5e2a0d3f9b77";

// The wall clock's seconds when each read of a block was really made (the
// simulator runs on this machine's own clock) between from and to, oldest
// first.
std::vector<double> taken_at(Simulator &sim, int slave, int addr, double from, double to)
{
    std::vector<double> out;
    for (const LoggedRequest &r : sim.logged())
        if (r.slave == slave && r.addr == addr && r.at >= from && r.at <= to)
            out.push_back(r.at);
    return out;
}

double now_s()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

// Every stored point of the series, in time order, against the reads that
// took them: one point per read, each stamped at the moment of its read
// (within a second), moved by shift_s when the read was made before step_at.
void expect_points_taken_at(Store &store, const std::string &selector, const std::vector<double> &reads,
                            double step_at, long long shift_s)
{
    std::vector<Sample> series = store.export_series(selector);
    ASSERT_EQ(series.size(), 1u) << selector;
    std::vector<long long> stamps = series[0].timestamps_ms;
    std::vector<double> expected;
    for (double at : reads)
        expected.push_back(std::floor(at) + (double)(at < step_at ? shift_s : 0));
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(stamps.size(), expected.size()) << selector << ": one point per read, every read";
    for (size_t n = 0; n < stamps.size(); n++)
        EXPECT_LE(std::fabs((double)stamps[n] / 1000.0 - expected[n]), 1.0)
            << selector << " point " << n << " stamped " << stamps[n] / 1000 << ", expected "
            << (long long)expected[n];
}

// The meter's and the inverter's voltages of one tagged daemon run (the
// meter's first read of a run only fills its spike filter).
void expect_run_taken_at(Store &store, Simulator &sim, const std::string &run_tag, double from, double to,
                         double step_at, long long shift_s)
{
    SCOPED_TRACE(run_tag);
    std::vector<double> meter = taken_at(sim, 2, 14, from, to);
    if (!meter.empty())
        meter.erase(meter.begin());
    expect_points_taken_at(store, "voltage_value{device=\"orno\",phase=\"L1\",run=\"" + run_tag + "\"}", meter,
                           step_at, shift_s);
    expect_points_taken_at(store, "voltage_value{device=\"sun2k\",phase=\"L1\",run=\"" + run_tag + "\"}",
                           taken_at(sim, 3, 32069, from, to), step_at, shift_s);
}

// The shim's control file: the clock's offset from the true time and the
// kernel's status, changed at once.
void set_clock(const std::string &control, long long offset_s, bool synced)
{
    std::string tmp = control + ".tmp";
    std::ofstream(tmp) << "offset=" << offset_s << " synced=" << (synced ? 1 : 0) << "\n";
    rename(tmp.c_str(), control.c_str());
}

// The number before `after` on the line that holds it, or -1.
long number_before(const std::string &text, const std::string &before, const std::string &after)
{
    size_t at = text.find(before);
    if (at == std::string::npos)
        return -1;
    size_t end = text.find(after, at + before.size());
    if (end == std::string::npos)
        return -1;
    return std::stol(text.substr(at + before.size(), end - at - before.size()));
}

class Clock : public ::testing::Test
{
  protected:
    DaemonPlace place;
    Store store{place.influx_port};
    Simulator sim{place.device};
    TempDir files{"clock"};
    std::string control = files.path + "/clock";

    // The daemon's environment: the shim with the wall clock offset_s off the
    // true time, the kernel's status, hctosys ("none": no real-time clock)
    // and the boot's id; its points tagged run=<run_tag>; then `more`.
    std::vector<std::string> env(const std::string &mode, long long offset_s, bool synced, const std::string &hctosys,
                                 const std::string &run_tag, std::vector<std::string> more = {},
                                 const std::string &boot = this_boot)
    {
        unlink(control.c_str());
        std::vector<std::string> e{"INFLUX_TOKEN=t",
                                   std::string("LD_PRELOAD=") + KWHARVEST_CLOCK_SHIM,
                                   "KWHARVEST_CLOCK_OFFSET_S=" + std::to_string(offset_s),
                                   std::string("KWHARVEST_CLOCK_SYNCED=") + (synced ? "1" : "0"),
                                   "KWHARVEST_CLOCK_CONTROL=" + control,
                                   "KWHARVEST_FAKE_HCTOSYS=" + hctosys,
                                   "KWHARVEST_FAKE_BOOT_ID=" + boot,
                                   "KWHARVEST_INFLUX_TAGS=run=" + run_tag};
        if (!mode.empty())
            e.push_back("KWHARVEST_CLOCK=" + mode);
        e.insert(e.end(), more.begin(), more.end());
        return place.env(e);
    }
};

const char *const held_banner = "CFG:   Clock: not synchronized yet: points are held until it is\n";

// Started hours behind, not synchronized (as this machine's kernel reports
// its own clock, with no real-time clock), or set by a real-time clock: what
// each setting makes of it, then NTP steps the clock to the right time.
TEST_F(Clock, PointsWaitForAClockTheyCanTrust)
{
    struct Case {
        const char *name;
        const char *mode;        // KWHARVEST_CLOCK ("": unset)
        long long offset_s;      // the wall clock at start against the true time
        const char *hctosys;     // a real-time clock set the clock at boot: "1"; none: "none"
        long long floor_ahead_s; // a spool directory whose newest written time is this far ahead of the clock (0: none)
        const char *banner;      // the banner's clock line ("": none)
        bool held;               // points wait for the step
        long long shift_s;       // how far a point taken before the step is from its true time
    } cases[] = {
        {"no RTC, wait", "wait", hours_behind_s, "none", 0, held_banner, true, 0},
        {"no RTC, auto", "auto", hours_behind_s, "none", 0, held_banner, true, 0},
        {"RTC, auto, clock right", "auto", 0, "1", 0, "CFG:   Clock: trusted as it is\n", false, 0},
        {"RTC with a flat battery, auto: behind the history", "auto", hours_behind_s, "1", 3600, held_banner, true, 0},
        {"no RTC, unset: as it always was", "", hours_behind_s, "none", 0, "", false, hours_behind_s},
        {"no RTC, trust", "trust", hours_behind_s, "none", 0, "CFG:   Clock: trusted as it is\n", false,
         hours_behind_s},
    };
    int index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string tag = "c" + std::to_string(index++);
        Broker broker(place.mqtt_port); // a broker of its own: no retained health of another case
        Subscriber health(place.mqtt_port, {"/energy/health"});
        std::vector<std::string> more;
        TempDir spool("clock-spool");
        if (c.floor_ahead_s != 0) {
            long long floor = (long long)time(nullptr) + c.offset_s + c.floor_ahead_s;
            std::ofstream(spool.path + "/clock-state") << "floor=" << floor << "\ntrusted_boot=-\n";
            more.push_back("KWHARVEST_SPOOL_DIR=" + spool.path);
        }
        double from = now_s();
        DaemonRun run(KWHARVEST_TESTD, env(c.mode, c.offset_s, false, c.hctosys, tag, more));
        ASSERT_TRUE(run.wait_for(pass_end_line, 2, 40000ms)) << run.text;
        if (c.banner[0] != '\0')
            EXPECT_EQ(count_of(run.text, c.banner), 1u) << run.text;
        else
            EXPECT_EQ(count_of(run.text, "CFG:   Clock:"), 0u) << run.text;
        EXPECT_EQ(count_of(run.text, "INFLUX: The clock is behind the newest point written ("),
                  c.floor_ahead_s != 0 ? 1u : 0u)
            << run.text;
        if (c.held) {
            EXPECT_GE(count_of(run.text, "INFLUX: Held 1 batch until the clock can be trusted ("), 2u) << run.text;
            EXPECT_TRUE(store.export_series("{run=\"" + tag + "\"}").empty()) << "nothing written before the step";
            ASSERT_TRUE(health.wait_for(1, 5000ms));
            std::string first = health.snapshot()[0].payload;
            EXPECT_EQ(first.rfind("{\"time\":0,", 0), 0u) << first;
            EXPECT_NE(first.find("\"last_good_read\":0,"), std::string::npos) << first;
            EXPECT_NE(first.find("\"last_write\":0,"), std::string::npos) << first;
        }
        // NTP answers: the clock steps to the right time, synchronized.
        double step_at = now_s();
        set_clock(control, 0, true);
        ASSERT_TRUE(run.wait_for(pass_end_line, 3, 40000ms)) << run.text;
        std::this_thread::sleep_for(1500ms); // the last inverter batch
        run.finish(100ms);
        double to = now_s();

        long restamped = number_before(run.text, "INFLUX: The clock is trusted now (synchronized): ",
                                       " held points re-stamped, the clock moved 10800 s forward\n");
        if (c.held) {
            EXPECT_EQ(count_of(run.text, "INFLUX: The clock is trusted now ("), 1u) << run.text;
            EXPECT_GE(restamped, 30) << run.text;
        } else {
            EXPECT_EQ(count_of(run.text, "INFLUX: The clock is trusted now ("), 0u) << run.text;
        }
        EXPECT_EQ(count_of(run.text, "INFLUX: The clock stepped"), 0u) << run.text;
        expect_run_taken_at(store, sim, tag, from, to, step_at, c.shift_s);
    }
}

} // namespace
