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
#include <nlohmann/json.hpp>

#include "clock.hpp"
#include "influx_schema.hpp"
#include "influx_spool.hpp"
#include "settings.hpp"
#include "spool_ring.hpp"
#include "support.hpp"
#include "wallclock.hpp"

using namespace kwtest;
using namespace std::chrono_literals;

namespace
{

const std::string rule = "==============================================";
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

// Every series matching the selector with its points, those a clock running
// ahead stamped in the future too.
std::vector<Sample> export_all(Store &store, const std::string &selector)
{
    std::string query;
    for (unsigned char c : selector) {
        char hex[4];
        snprintf(hex, sizeof hex, "%%%02X", c);
        query += isalnum(c) ? std::string(1, (char)c) : std::string(hex);
    }
    store.get("/internal/force_flush");
    std::string body =
        store.get("/api/v1/export?match%5B%5D=" + query + "&start=0&end=" + std::to_string((long long)now_s() + 86400));
    std::vector<Sample> samples;
    for (const std::string &line : lines_of(body)) {
        if (line.empty())
            continue;
        nlohmann::json j = nlohmann::json::parse(line);
        Sample one;
        for (auto &[k, v] : j["metric"].items())
            one.labels[k] = v.get<std::string>();
        for (auto &v : j["values"])
            one.values.push_back(v.get<double>());
        for (auto &t : j["timestamps"])
            one.timestamps_ms.push_back(t.get<long long>());
        samples.push_back(one);
    }
    return samples;
}

// How far the wall clock was from the true time: from each moment (true
// seconds) on, until the next.
struct ClockSpan {
    double since;
    long long shift_s;
};
using ClockHistory = std::vector<ClockSpan>;

long long shift_at(const ClockHistory &history, double at)
{
    long long shift = 0;
    for (const ClockSpan &span : history)
        if (span.since <= at)
            shift = span.shift_s;
    return shift;
}

// Every stored point of the series, in time order, against the reads that
// took them: one point per read, each stamped at the moment of its read
// (within a second), moved as the history says.
void expect_points_taken_at(Store &store, const std::string &selector, const std::vector<double> &reads,
                            const ClockHistory &history)
{
    std::vector<Sample> series = export_all(store, selector);
    ASSERT_EQ(series.size(), reads.empty() ? 0u : 1u) << selector;
    if (reads.empty())
        return;
    std::vector<long long> stamps = series[0].timestamps_ms;
    std::vector<double> expected;
    for (double at : reads)
        expected.push_back(std::floor(at) + (double)shift_at(history, at));
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(stamps.size(), expected.size()) << selector << ": one point per read, every read";
    for (size_t n = 0; n < stamps.size(); n++)
        EXPECT_LE(std::fabs((double)stamps[n] / 1000.0 - expected[n]), 1.0)
            << selector << " point " << n << " stamped " << stamps[n] / 1000 << ", expected " << (long long)expected[n];
}

// The reads of the meter's and the inverter's voltages in the windows of
// some daemon runs (the meter's first read of a run only fills its spike
// filter: it writes no point).
struct Reads {
    std::vector<double> meter, inverter;
    void add(Simulator &sim, double from, double to)
    {
        std::vector<double> m = taken_at(sim, 2, 14, from, to);
        if (!m.empty())
            m.erase(m.begin());
        meter.insert(meter.end(), m.begin(), m.end());
        std::vector<double> i = taken_at(sim, 3, 32069, from, to);
        inverter.insert(inverter.end(), i.begin(), i.end());
    }
};

void expect_run_taken_at(Store &store, const std::string &run_tag, const Reads &reads, const ClockHistory &history)
{
    SCOPED_TRACE(run_tag);
    expect_points_taken_at(store, "voltage_value{device=\"orno\",phase=\"L1\",run=\"" + run_tag + "\"}", reads.meter,
                           history);
    expect_points_taken_at(store, "voltage_value{device=\"sun2k\",phase=\"L1\",run=\"" + run_tag + "\"}",
                           reads.inverter, history);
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
    // When the other boot began, on this machine's monotonic clock: the shim
    // starts its monotonic clock again from zero there, as a power cut does
    // (its daemon starts a few seconds into it); 0: not yet.
    long long other_boot_at_ns = 0;
    static constexpr long long daemon_starts_into_boot_ns = 5000000000LL;

    // The daemon's environment: the shim with the wall clock offset_s off the
    // true time, the kernel's status, hctosys ("none": no real-time clock)
    // and the boot's id; its points tagged run=<run_tag>; then `more`.
    // boot "": the kernel's file is hidden (as ProcSubset=pid hides it), and
    // the unit gives the id in KWHARVEST_BOOT_ID (systemd's %b: no dashes).
    std::vector<std::string> env(const std::string &mode, long long offset_s, bool synced, const std::string &hctosys,
                                 const std::string &run_tag, std::vector<std::string> more = {},
                                 const std::string &boot = this_boot)
    {
        if (boot.empty()) {
            std::string plain = this_boot;
            plain.erase(std::remove(plain.begin(), plain.end(), '-'), plain.end());
            more.push_back("KWHARVEST_BOOT_ID=" + plain);
        }
        unlink(control.c_str());
        std::vector<std::string> e{"INFLUX_TOKEN=t",
                                   std::string("LD_PRELOAD=") + KWHARVEST_CLOCK_SHIM,
                                   "KWHARVEST_CLOCK_OFFSET_S=" + std::to_string(offset_s),
                                   std::string("KWHARVEST_CLOCK_SYNCED=") + (synced ? "1" : "0"),
                                   "KWHARVEST_CLOCK_CONTROL=" + control,
                                   "KWHARVEST_FAKE_HCTOSYS=" + hctosys,
                                   "KWHARVEST_FAKE_BOOT_ID=" + (boot.empty() ? "none" : boot),
                                   "KWHARVEST_INFLUX_TAGS=run=" + run_tag};
        if (!mode.empty())
            e.push_back("KWHARVEST_CLOCK=" + mode);
        if (boot == other_boot) {
            if (other_boot_at_ns == 0) {
                timespec mono;
                clock_gettime(CLOCK_MONOTONIC, &mono);
                other_boot_at_ns = (long long)mono.tv_sec * 1000000000LL + mono.tv_nsec - daemon_starts_into_boot_ns;
            }
            e.push_back("KWHARVEST_FAKE_BOOT_AT_NS=" + std::to_string(other_boot_at_ns));
        }
        e.insert(e.end(), more.begin(), more.end());
        return place.env(e);
    }
};

const char *const held_banner = "CFG:   Clock: not synchronized yet: points are held until it is\n";

// Started hours behind, not synchronized (as this machine's kernel reports
// its own clock, with no real-time clock), or set by a real-time clock: what
// each setting makes of it, then NTP steps the clock to the right time. Each
// case is a test of its own, so that they run side by side.
struct TrustCase {
    int index;
    const char *name;
    const char *mode;        // KWHARVEST_CLOCK ("": unset)
    long long offset_s;      // the wall clock at start against the true time
    const char *hctosys;     // a real-time clock set the clock at boot: "1"; none: "none"
    long long floor_ahead_s; // a spool directory whose newest written time is this far ahead of the clock (0: none)
    const char *banner;      // the banner's clock line ("": none)
    bool held;               // points wait for the step
    long long shift_s;       // how far a point taken before the step is from its true time
};

const TrustCase trust_cases[] = {
    {0, "NoRtcWait", "wait", hours_behind_s, "none", 0, held_banner, true, 0},
    {1, "NoRtcAuto", "auto", hours_behind_s, "none", 0, held_banner, true, 0},
    {2, "RtcAutoClockRight", "auto", 0, "1", 0, "CFG:   Clock: trusted as it is\n", false, 0},
    {3, "RtcWithAFlatBatteryAutoBehindTheHistory", "auto", hours_behind_s, "1", 3600, held_banner, true, 0},
    {4, "NoRtcUnsetAsItAlwaysWas", "", hours_behind_s, "none", 0, "", false, hours_behind_s},
    {5, "NoRtcTrust", "trust", hours_behind_s, "none", 0, "CFG:   Clock: trusted as it is\n", false, hours_behind_s},
};

void PrintTo(const TrustCase &c, std::ostream *os)
{
    *os << c.name;
}

class ClockTrust : public Clock, public ::testing::WithParamInterface<TrustCase>
{
};

TEST_P(ClockTrust, PointsWaitForAClockTheyCanTrust)
{
    const TrustCase &c = GetParam();
    SCOPED_TRACE(c.name);
    std::string tag = "c" + std::to_string(c.index);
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
    DaemonRun run(daemon_command(KWHARVEST_TESTD), env(c.mode, c.offset_s, false, c.hctosys, tag, more));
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
    EXPECT_FALSE(sanitizer_report_in(run.text)) << run.text;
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
    Reads reads;
    reads.add(sim, from, to);
    expect_run_taken_at(store, tag, reads, {{0, c.shift_s}, {step_at, 0}});
}

INSTANTIATE_TEST_SUITE_P(Clock, ClockTrust, ::testing::ValuesIn(trust_cases),
                         [](const ::testing::TestParamInfo<TrustCase> &info) { return info.param.name; });

// The write path in this process: a token, no echo of the bodies, the
// memory spool, and the clock setting the case means.
void in_process_writes(clock_mode mode)
{
    influx_token = "t";
    log_influx_data = 0;
    spool_setup(nullptr, 0);
    wallclock_setup(mode, nullptr, nullptr);
}

// A batch an earlier boot held while its clock could not be trusted, as its
// run wrote it.
std::string earlier_boot_record(const std::string &lines, int64_t mono_ms)
{
    return "#kwharvest unstamped boot=66666666777788889999aaaaaaaaaaaa mono=" + std::to_string(mono_ms) +
           " wall=1700000000 bytes=" + std::to_string(lines.size()) + "\n" + lines;
}

// Re-stamping replaces the time at the end of each line, and nothing else:
// escaped blanks in tags, integer fields and a line of another length stay.
TEST(Restamp, EveryLineGetsTheNewTimeAndKeepsTheRest)
{
    struct Case {
        std::string lines;
        long long stamp;
        std::string expected;
    } cases[] = {
        {"voltage,device=orno,phase=L1 value=230.1 1700000000\n", 1797500000,
         "voltage,device=orno,phase=L1 value=230.1 1797500000\n"},
        {"a,house=h\\ 42 value=1 5\nb state1=512i 5\n", 1797500000,
         "a,house=h\\ 42 value=1 1797500000\nb state1=512i 1797500000\n"},
        {"frequency,device=orno value=50 946684800\n", 1797500000, "frequency,device=orno value=50 1797500000\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lines);
        char out[256];
        long n = spool_restamp(c.lines.data(), c.lines.size(), c.stamp, out, sizeof out);
        ASSERT_GE(n, 0);
        EXPECT_EQ(std::string(out, (size_t)n), c.expected);
        EXPECT_EQ(spool_restamp(c.lines.data(), c.lines.size(), c.stamp, out, c.expected.size()), -1)
            << "no room for the terminator";
    }
}

// Held batches of every kind, oldest first, in one replay: those taken
// while the clock could not be trusted get their true time (this boot) or
// are left out (another boot, with one line); stamped ones go as they are.
TEST(Restamp, AReplayPlacesThisBootsPointsAndDropsAnotherBoots)
{
    influx_token = "t";
    log_influx_data = 0;
    influx_port = free_port(); // nothing listens yet
    spool_setup(nullptr, 0);
    // Taken 30 s ago by a clock three hours behind: in another boot (as a
    // record holds it), then in this one.
    int64_t taken_ms = monotonic_ms() - 30000;
    s_stamp stamp{1700000000, taken_ms, false};
    std::string earlier = "voltage,device=orno,phase=L1 value=1 1700000000\nvoltage,device=orno,phase=L2 value=2 "
                          "1700000000\n";
    std::string other_boot_record = earlier_boot_record(earlier, taken_ms);
    std::string held = "voltage,device=orno,phase=L1 value=3 1700000000\n";
    {
        Capture quiet;
        wallclock_setup(clock_trust, nullptr, nullptr);
        ASSERT_STRNE(wall_boot_id(), "") << "this machine's boot id";
        spool_after_failure(other_boot_record.data(), other_boot_record.size(), 0);
        spool_hold_unstamped(held.data(), held.size(), stamp);
        spool_after_failure("stamped value=4 1790000000\n", 27, 0);
    }
    ASSERT_EQ(spool_held_batches(), 3u);

    ScriptedStore store({ok_reply});
    influx_port = store.port;
    Capture out;
    influx_batch batch;
    influx_batch_init(&batch, 1790000001);
    influx_batch_append(&batch, "new value=5 1790000001\n");
    EXPECT_EQ(influx_send_batch(&batch), 0);
    out.finish();
    std::vector<std::string> got = store.received();
    ASSERT_EQ(got.size(), 2u);
    long long true_time = wall_from_monotonic(taken_ms);
    EXPECT_EQ(got[1],
              "voltage,device=orno,phase=L1 value=3 " + std::to_string(true_time) + "\nstamped value=4 1790000000\n");
    EXPECT_EQ(out.err, "INFLUX: Dropped 2 held points of an earlier boot: their time cannot be known\n");
    EXPECT_NE(out.out.find("INFLUX: Replayed 2 held batches"), std::string::npos)
        << "the dropped one is not counted: " << out.out;
    EXPECT_EQ(spool_held_batches(), 0u);
    spool_shutdown();
}

// The memory spool's cap with batches that wait for their time: the oldest
// go with the usual line, and every one left gets the time of its own moment,
// no head line reaching the store.
TEST(Restamp, TheMemoryCapDropsTheOldestUnstampedAndPlacesTheRest)
{
    in_process_writes(clock_trust);
    std::string lines;
    for (int n = 0; n < 20; n++)
        lines += "voltage,device=orno,phase=L" + std::to_string(n) + " value=230.123456789 1700000000\n";
    const int batches = 400;
    int64_t first_ms = monotonic_ms() - 400000;
    Capture held;
    for (int n = 0; n < batches; n++)
        spool_hold_unstamped(lines.data(), lines.size(), s_stamp{1700000000, first_ms + n * 1000, false});
    held.finish();
    EXPECT_NE(held.err.find("INFLUX: Spool full: dropped the "), std::string::npos) << held.err;
    EXPECT_LE(spool_held_bytes(), spool_memory_size);
    size_t kept = spool_held_batches();
    ASSERT_GT(kept, 0u);
    ASSERT_LT(kept, (size_t)batches);

    ScriptedStore store({ok_reply});
    influx_port = store.port;
    Capture out;
    for (int n = 0; n < 100 && spool_held_batches() > 0; n++) {
        influx_batch batch;
        influx_batch_init(&batch, 1790000000 + n);
        influx_batch_append(&batch, "new value=5 %lld\n", batch.timestamp);
        EXPECT_EQ(influx_send_batch(&batch), 0);
    }
    out.finish();
    EXPECT_EQ(spool_held_batches(), 0u);
    std::vector<long long> stamps;
    for (const std::string &body : store.received()) {
        EXPECT_EQ(body.find("#kwharvest"), std::string::npos);
        for (const std::string &line : lines_of(body))
            if (line.rfind("voltage,", 0) == 0)
                stamps.push_back(std::stoll(line.substr(line.rfind(' ') + 1)));
    }
    ASSERT_EQ(stamps.size(), kept * 20);
    // The newest kept batch was taken at first_ms + (batches - 1) s.
    long long newest = wall_from_monotonic(first_ms + (batches - 1) * 1000);
    for (size_t n = 0; n < stamps.size(); n++)
        EXPECT_LE(std::llabs(stamps[n] - (newest - (long long)(kept - 1 - n / 20))), 1) << n;
    spool_shutdown();
}

// Many held points of an earlier boot: dropped, with one line saying how
// many, not one line per replay request.
TEST(Restamp, AnEarlierBootsPointsAreDroppedWithOneLine)
{
    in_process_writes(clock_trust);
    std::string lines;
    for (int n = 0; n < 20; n++)
        lines += "voltage,device=orno,phase=L" + std::to_string(n) + " value=230.123456789 1700000000\n";
    std::string record = earlier_boot_record(lines, 1000);
    {
        Capture quiet;
        for (int n = 0; n < 150; n++)
            spool_after_failure(record.data(), record.size(), 0);
    }
    ASSERT_EQ(spool_held_batches(), 150u);
    ScriptedStore store({ok_reply});
    influx_port = store.port;
    Capture out;
    for (int n = 0; n < 20 && spool_held_batches() > 0; n++) {
        influx_batch batch;
        influx_batch_init(&batch, 1790000000 + n);
        influx_batch_append(&batch, "new value=5 %lld\n", batch.timestamp);
        EXPECT_EQ(influx_send_batch(&batch), 0);
    }
    out.finish();
    EXPECT_EQ(spool_held_batches(), 0u);
    EXPECT_EQ(count_of(out.err, " held points of an earlier boot: their time cannot be known\n"), 1u) << out.err;
    EXPECT_EQ(count_of(out.out, "INFLUX: Replayed "), 0u) << "nothing of theirs was sent: " << out.out;
    spool_shutdown();
}

// An earlier boot's points that go while stamped batches are still held
// behind them are told at once, not when the backlog has drained.
TEST(Restamp, AnEarlierBootsDroppedPointsAreToldBeforeTheBacklogDrains)
{
    in_process_writes(clock_trust);
    // Four of an earlier boot fill a replay of their own (61 of its 64 KiB,
    // no room for a stamped one); the stamped ones come in the next.
    std::string lines;
    for (int n = 0; n < 220; n++)
        lines += "voltage,device=orno,phase=L1 value=230.123456789012345678 1700000000\n";
    std::string unplaced = earlier_boot_record(lines, 1000);
    std::string stamped = "energy,device=orno value=1 1700000100\n";
    while (stamped.size() < 6000)
        stamped += "energy,device=orno value=1 1700000100\n";
    {
        Capture quiet;
        for (int n = 0; n < 4; n++)
            spool_after_failure(unplaced.data(), unplaced.size(), 0);
        for (int n = 0; n < 20; n++)
            spool_after_failure(stamped.data(), stamped.size(), 0);
    }
    ASSERT_EQ(spool_held_batches(), 24u);
    ScriptedStore store({ok_reply});
    influx_port = store.port;
    Capture out;
    influx_batch batch;
    influx_batch_init(&batch, 1790000000);
    influx_batch_append(&batch, "new value=5 %lld\n", batch.timestamp);
    EXPECT_EQ(influx_send_batch(&batch), 0);
    out.finish();
    EXPECT_GT(spool_held_batches(), 0u) << "the backlog is still there";
    EXPECT_EQ(count_of(out.err, "INFLUX: Dropped 880 held points of an earlier boot: their time cannot be known\n"), 1u)
        << out.err;
    spool_shutdown();
}

// The shim's control file when this process runs under the clock shim; else
// runs the case named `test` again in a process of its own under the shim,
// checks that it passed there, and gives null.
const char *under_shim(const char *test)
{
    const char *control = getenv("KWHARVEST_CLOCK_CONTROL");
    if (control != nullptr)
        return control;
    TempDir files("clock");
    RunResult r = run_program(
        {"/proc/self/exe", std::string("--gtest_filter=") + test},
        {std::string("LD_PRELOAD=") + KWHARVEST_CLOCK_SHIM, "KWHARVEST_CLOCK_CONTROL=" + files.path + "/clock"},
        60000ms);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test."), std::string::npos) << r.out << r.err;
    return nullptr;
}

// The clock becomes trusted while the store is away: the line says so then,
// with the held points that will get their time, not once they are sent.
TEST(Restamp, TheClockIsTrustedNowIsToldWhileTheStoreIsAway)
{
    const char *control = under_shim("Restamp.TheClockIsTrustedNowIsToldWhileTheStoreIsAway");
    if (control == nullptr)
        return;
    std::ofstream(control) << "offset=-3600 synced=0\n";
    std::this_thread::sleep_for(100ms);
    influx_port = free_port(); // nothing listens
    in_process_writes(clock_wait);
    ASSERT_FALSE(wall_clock_trusted());
    {
        Capture quiet;
        for (int n = 0; n < 3; n++) {
            influx_batch batch;
            influx_batch_init(&batch, (long long)time(nullptr));
            influx_batch_append(&batch, "a value=%d %lld\nb value=%d %lld\n", n, batch.timestamp, n, batch.timestamp);
            EXPECT_EQ(influx_send_batch(&batch), 0);
        }
    }
    ASSERT_EQ(spool_held_batches(), 3u);
    std::string tmp = std::string(control) + ".tmp";
    std::ofstream(tmp) << "offset=0 synced=1\n"; // NTP answers
    rename(tmp.c_str(), control);
    std::this_thread::sleep_for(1100ms);
    Capture out;
    influx_batch batch;
    influx_batch_init(&batch, (long long)time(nullptr));
    influx_batch_append(&batch, "c value=1 %lld\n", batch.timestamp);
    influx_send_batch(&batch);
    out.finish();
    EXPECT_EQ(count_of(out.out, "INFLUX: The clock is trusted now (synchronized): 6 held points re-stamped, the clock "
                                "moved 3600 s forward\n"),
              1u)
        << out.out;
    spool_shutdown();
}

// A replay the store took but whose answer was lost is sent again; a held
// point must go again with the same time, or the store keeps it twice. The
// clock steps in between (under the shim).
TEST(Restamp, APointReplayedAgainAfterALostAnswerKeepsItsTime)
{
    const char *control = under_shim("Restamp.APointReplayedAgainAfterALostAnswerKeepsItsTime");
    if (control == nullptr)
        return;
    std::ofstream(control) << "offset=0 synced=1\n";
    std::this_thread::sleep_for(100ms);
    in_process_writes(clock_wait);
    ASSERT_TRUE(wall_clock_trusted());
    std::string held = "voltage,device=orno,phase=L1 value=3 1700000000\n";
    {
        Capture quiet;
        spool_hold_unstamped(held.data(), held.size(), s_stamp{1700000000, monotonic_ms() - 30000, false});
    }
    ScriptedStore store({ok_reply, late_close_reply, ok_reply});
    influx_port = store.port;
    Capture out;
    for (int n = 0; n < 2; n++) {
        if (n == 1) {
            std::ofstream(std::string(control) + ".tmp") << "offset=5 synced=1\n"; // NTP corrects by 5 s
            rename((std::string(control) + ".tmp").c_str(), control);
            std::this_thread::sleep_for(100ms);
        }
        influx_batch batch;
        influx_batch_init(&batch, (long long)time(nullptr));
        influx_batch_append(&batch, "new value=5 %lld\n", batch.timestamp);
        EXPECT_EQ(influx_send_batch(&batch), 0);
    }
    out.finish();
    std::vector<std::string> got = store.received();
    std::vector<std::string> replays;
    for (const std::string &body : got)
        if (body.rfind("voltage,", 0) == 0)
            replays.push_back(body);
    ASSERT_EQ(replays.size(), 2u) << out.out << out.err;
    EXPECT_EQ(replays[0], replays[1]) << "the same point at two times: stored twice";
    spool_shutdown();
}

// A restart while the points wait: the disk spool keeps them, and they get
// their true time when the clock is synchronized, as long as the boot is the
// same; a boot's monotonic time means nothing in the next one.
TEST_F(Clock, HeldPointsOutliveARestartWithinTheBoot)
{
    struct Case {
        const char *name;
        std::string boot_after; // the boot's id at the restart ("": this one, from the unit)
        bool first_run_kept;    // its points reach the store
    } cases[] = {
        {"the same boot, its id from the unit", "", true},
        {"after a power cut", other_boot, false},
    };
    int index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string tag = "r" + std::to_string(index++);
        Broker broker(place.mqtt_port);
        TempDir spool("clock-spool");
        std::vector<std::string> more{"KWHARVEST_SPOOL_DIR=" + spool.path};
        Reads first, second;

        double from = now_s();
        {
            // No real-time clock, not synchronized, hours behind.
            DaemonRun run(daemon_command(KWHARVEST_TESTD), env("wait", hours_behind_s, false, "none", tag, more));
            ASSERT_TRUE(run.wait_for("INFLUX: Held 1 batch until the clock can be trusted (2 held", 1, 40000ms))
                << run.text;
            kill(run.child.pid, SIGTERM);
            EXPECT_EQ(run.finish(20000ms), 0) << run.text;
        }
        first.add(sim, from, now_s());
        EXPECT_TRUE(store.export_series("{run=\"" + tag + "\"}").empty()) << "nothing written before the step";

        from = now_s();
        DaemonRun run(daemon_command(KWHARVEST_TESTD),
                      env("wait", hours_behind_s, false, "none", tag, more, c.boot_after));
        ASSERT_TRUE(run.wait_for(pass_end_line, 1, 40000ms)) << run.text;
        EXPECT_NE(run.text.find(" held batches ("), std::string::npos) << run.text;
        set_clock(control, 0, true);
        ASSERT_TRUE(run.wait_for(pass_end_line, 2, 40000ms)) << run.text;
        std::this_thread::sleep_for(1500ms);
        run.finish(100ms);
        EXPECT_FALSE(sanitizer_report_in(run.text)) << run.text;
        second.add(sim, from, now_s());

        EXPECT_EQ(count_of(run.text, " held points of an earlier boot: their time cannot be known\n"),
                  c.first_run_kept ? 0u : 1u)
            << run.text;
        Reads kept = second;
        if (c.first_run_kept) {
            kept.meter.insert(kept.meter.begin(), first.meter.begin(), first.meter.end());
            kept.inverter.insert(kept.inverter.begin(), first.inverter.begin(), first.inverter.end());
        }
        expect_run_taken_at(store, tag, kept, {{0, 0}});
    }
}

// A synchronized clock that steps while the daemon runs (NTP corrects it,
// an administrator sets it): each step is told once with its size, and the
// stamps follow the clock as it is; every pass is written once.
TEST_F(Clock, StepsOfATrustedClockAreToldAndFollowed)
{
    Broker broker(place.mqtt_port);
    double from = now_s();
    // Synchronized from the start, no real-time clock, right.
    DaemonRun run(daemon_command(KWHARVEST_TESTD), env("wait", 0, true, "none", "s"));
    ClockHistory history{{0, 0}};
    struct Step {
        long long offset_s;
        const char *told;
    } steps[] = {
        {600, "INFLUX: The clock stepped 600 s forward\n"},
        {-300, "INFLUX: The clock stepped 900 s back\n"},
    };
    size_t passes = 1;
    ASSERT_TRUE(run.wait_for(pass_end_line, passes, 40000ms)) << run.text;
    EXPECT_EQ(count_of(run.text, "CFG:   Clock: synchronized\n"), 1u) << run.text;
    for (const Step &step : steps) {
        SCOPED_TRACE(step.told);
        std::this_thread::sleep_for(1500ms); // the inverter's batch: the step falls in the rest between passes
        history.push_back({now_s(), step.offset_s});
        set_clock(control, step.offset_s, true);
        passes++;
        ASSERT_TRUE(run.wait_for(pass_end_line, passes, 40000ms)) << run.text;
        EXPECT_EQ(count_of(run.text, step.told), 1u) << run.text;
    }
    std::this_thread::sleep_for(1500ms);
    run.finish(100ms);
    EXPECT_FALSE(sanitizer_report_in(run.text)) << run.text;
    EXPECT_EQ(count_of(run.text, "INFLUX: The clock stepped"), 2u) << run.text;
    EXPECT_EQ(count_of(run.text, "INFLUX: Held"), 0u) << run.text;
    Reads reads;
    reads.add(sim, from, now_s());
    expect_run_taken_at(store, "s", reads, history);
}

// A power cut after NTP answered but before the store took the held points
// back: their boot's clock was trusted before it ended, so their time was
// known; they must not be dropped as points of a boot that never knew it.
// They keep their true times: the next boot's monotonic clock starts again
// from zero, so its offset would place them wrong by the whole uptime.
TEST_F(Clock, HeldPointsOfABootThatTrustedItsClockOutliveAPowerCut)
{
    Broker broker(place.mqtt_port);
    TempDir spool("clock-spool");
    std::vector<std::string> more{"KWHARVEST_SPOOL_DIR=" + spool.path};
    Reads first, second;
    store.stop(); // the store comes back only after the next power cut
    double from = now_s();
    {
        DaemonRun run(daemon_command(KWHARVEST_TESTD), env("wait", hours_behind_s, false, "none", "pc", more));
        ASSERT_TRUE(run.wait_for("INFLUX: Held 1 batch until the clock can be trusted (2 held", 1, 40000ms))
            << run.text;
        set_clock(control, 0, true);
        ASSERT_TRUE(run.wait_for("INFLUX: Held 1 batch for a later write (", 1, 40000ms)) << run.text;
        kill(run.child.pid, SIGTERM);
        EXPECT_EQ(run.finish(20000ms), 0) << run.text;
        // The clock became trusted in this run: one line says so.
        EXPECT_EQ(count_of(run.text, "INFLUX: The clock is trusted now ("), 1u) << run.text;
    }
    first.add(sim, from, now_s());
    std::ifstream state_file(spool.path + "/clock-state");
    std::string state((std::istreambuf_iterator<char>(state_file)), std::istreambuf_iterator<char>());
    std::string plain = this_boot;
    plain.erase(std::remove(plain.begin(), plain.end(), '-'), plain.end());
    EXPECT_NE(state.find("trusted_boot=" + plain), std::string::npos) << state;

    store.start();
    from = now_s();
    DaemonRun run(daemon_command(KWHARVEST_TESTD), env("wait", 0, true, "none", "pc", more, other_boot));
    ASSERT_TRUE(run.wait_for(pass_end_line, 2, 40000ms)) << run.text;
    std::this_thread::sleep_for(1500ms);
    run.finish(100ms);
    second.add(sim, from, now_s());
    EXPECT_EQ(count_of(run.text, " held points of an earlier boot: their time cannot be known\n"), 0u) << run.text;
    Reads kept = second;
    kept.meter.insert(kept.meter.begin(), first.meter.begin(), first.meter.end());
    kept.inverter.insert(kept.inverter.begin(), first.inverter.begin(), first.inverter.end());
    expect_run_taken_at(store, "pc", kept, {{0, 0}});
}

// Where the boot's id cannot be read at all (no kernel file, no
// KWHARVEST_BOOT_ID), the points this very process held are still of its
// own boot: they get their time, they are not dropped.
TEST_F(Clock, HeldPointsOfThisRunAreKeptWithoutABootId)
{
    Broker broker(place.mqtt_port);
    double from = now_s();
    DaemonRun run(daemon_command(KWHARVEST_TESTD), env("wait", hours_behind_s, false, "none", "nb", {}, "none"));
    ASSERT_TRUE(run.wait_for("INFLUX: Held 1 batch until the clock can be trusted (2 held", 1, 40000ms)) << run.text;
    double step_at = now_s();
    set_clock(control, 0, true);
    ASSERT_TRUE(run.wait_for(pass_end_line, 3, 40000ms)) << run.text;
    std::this_thread::sleep_for(1500ms);
    run.finish(100ms);
    EXPECT_EQ(count_of(run.text, " held points of an earlier boot: their time cannot be known\n"), 0u) << run.text;
    Reads reads;
    reads.add(sim, from, now_s());
    expect_run_taken_at(store, "nb", reads, {{0, 0}, {step_at, 0}});
}

// The events log shows the clock's state: the banner's line, that points
// wait, and the line once the clock is trusted; a step while untrusted, then
// the step NTP makes.
TEST_F(Clock, EventsLogShowsTheClocksState)
{
    Broker broker(place.mqtt_port);
    double from = now_s();
    DaemonRun run(daemon_command(KWHARVEST_TESTD),
                  env("wait", hours_behind_s, false, "none", "ev", {"KWHARVEST_LOG=events"}));
    ASSERT_TRUE(run.wait_for("CFG:   Clock: not synchronized yet: points are held until it is\n", 1, 40000ms))
        << run.text;
    ASSERT_TRUE(run.wait_for("INFLUX: The clock cannot be trusted yet: points are held until it can\n", 1, 40000ms))
        << run.text;
    std::this_thread::sleep_for(4000ms);
    double step1 = now_s();
    set_clock(control, -1800, false); // set by hand, still not synchronized
    std::this_thread::sleep_for(4000ms);
    double step2 = now_s();
    set_clock(control, 0, true);
    ASSERT_TRUE(run.wait_for("INFLUX: The clock is trusted now (synchronized): ", 1, 40000ms)) << run.text;
    std::this_thread::sleep_for(4000ms);
    run.finish(100ms);
    std::cerr << run.text;
    Reads reads;
    reads.add(sim, from, now_s());
    expect_run_taken_at(store, "ev", reads, {{0, 0}, {step1, 0}, {step2, 0}});
}

// What KWHARVEST_CLOCK makes of the clock at start-up, in the banner; a bad
// value ends the start. No broker listens: each run ends at the MQTT set-up,
// after the banner. The shim reports the kernel's status and hctosys; the
// spool directory may keep what an earlier run knew (clock-state).
TEST(ClockSetting, BannerSaysWhetherTheClockIsTrusted)
{
    const std::string held = "CFG:   Clock: not synchronized yet: points are held until it is";
    std::string this_boot_plain = this_boot;
    this_boot_plain.erase(std::remove(this_boot_plain.begin(), this_boot_plain.end(), '-'), this_boot_plain.end());
    std::string history_ahead = "floor=" + std::to_string((long long)now_s() + 3600) + "\ntrusted_boot=-\n";
    struct Case {
        const char *mode;
        const char *synced;  // the kernel's status the shim reports
        const char *hctosys; // "1": a real-time clock set the clock at boot
        std::string state;   // what the spool directory keeps ("": no directory)
        std::string line;    // "": no clock line
        const char *behind;  // the line after the banner when the clock is behind the history ("": none)
        const char *error;   // on standard error, with status 1 before the banner
    } cases[] = {
        {"wait", "1", "none", "", "CFG:   Clock: synchronized", "", ""},
        {"wait", "0", "1", "", held, "", ""},
        {"auto", "0", "1", "", "CFG:   Clock: trusted as it is", "", ""},
        {"auto", "0", "0", "", held, "", ""},
        {"auto", "0", "none", "", held, "", ""},
        // Trusted earlier in this boot: the kernel's status lapsed since.
        {"auto", "0", "none", "floor=1\ntrusted_boot=" + this_boot_plain + "\n", "CFG:   Clock: synchronized", "", ""},
        {"wait", "0", "none", "floor=1\ntrusted_boot=" + other_boot + "\n", held, "", ""},
        // A real-time clock behind what was written: a flat battery.
        {"auto", "0", "1", history_ahead, held, "INFLUX: The clock is behind the newest point written (", ""},
        {"auto", "1", "1", history_ahead, "CFG:   Clock: synchronized", "", ""},
        {"trust", "0", "none", history_ahead, "CFG:   Clock: trusted as it is", "", ""},
        {"", "0", "none", "", "", "", ""},
        {"Auto", "0", "none", "", "", "", "CFG: KWHARVEST_CLOCK must be trust, wait or auto"},
    };
    DaemonPlace place;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " synced=" + c.synced + " hctosys=" + c.hctosys + " state=" + c.state);
        TempDir spool("clock-spool");
        std::vector<std::string> env{"INFLUX_TOKEN=t",
                                     std::string("LD_PRELOAD=") + KWHARVEST_CLOCK_SHIM,
                                     std::string("KWHARVEST_CLOCK_SYNCED=") + c.synced,
                                     std::string("KWHARVEST_FAKE_HCTOSYS=") + c.hctosys,
                                     "KWHARVEST_FAKE_BOOT_ID=" + this_boot,
                                     std::string("KWHARVEST_CLOCK=") + c.mode};
        if (!c.state.empty()) {
            std::ofstream(spool.path + "/clock-state") << c.state;
            env.push_back("KWHARVEST_SPOOL_DIR=" + spool.path);
        }
        RunResult r = run_program({daemon_command(KWHARVEST_TESTD)}, place.env(env), 10000ms);
        EXPECT_EQ(r.status, 1);
        if (c.error[0] != '\0') {
            EXPECT_EQ(r.err, std::string(c.error) + "\n");
            EXPECT_EQ(r.out.find(rule), std::string::npos) << "ends before the banner";
            continue;
        }
        std::vector<std::string> out = lines_of(r.out);
        size_t lines = 0;
        for (size_t n = 0; n < out.size(); n++) {
            if (out[n].rfind("CFG:   Clock:", 0) != 0)
                continue;
            lines++;
            EXPECT_EQ(out[n], c.line);
            ASSERT_LT(n + 1, out.size());
            EXPECT_EQ(out[n + 1], rule) << "the last line of the banner";
        }
        EXPECT_EQ(lines, c.line.empty() ? 0u : 1u) << r.out;
        EXPECT_EQ(count_of(r.out, "INFLUX: The clock is behind"), c.behind[0] != '\0' ? 1u : 0u) << r.out;
        if (c.behind[0] != '\0') {
            EXPECT_GT(r.out.find(c.behind), r.out.find("CFG:   Clock:")) << "after the banner";
        }
    }
}

} // namespace

namespace
{
// The clock was trusted earlier in this boot, then set back by hand behind
// what was written (setting the clock makes the kernel report it
// unsynchronized): a restart must not trust it until NTP says so.
TEST(ClockSetting, ARestartBehindTheHistoryWaitsEvenAfterATrustedRunInThisBoot)
{
    const std::string boot = "0f3c5b2e-8d41-4a57-9e62-1b7d9c4a8e10";
    std::string plain = boot;
    plain.erase(std::remove(plain.begin(), plain.end(), '-'), plain.end());
    DaemonPlace place;
    for (const char *mode : {"auto", "wait"}) {
        SCOPED_TRACE(mode);
        TempDir spool("clock-spool");
        std::ofstream(spool.path + "/clock-state")
            << "floor=" << (long long)now_s() + 7200 << "\ntrusted_boot=" << plain << "\n";
        RunResult r = run_program(
            {daemon_command(KWHARVEST_TESTD)},
            place.env({"INFLUX_TOKEN=t", std::string("LD_PRELOAD=") + KWHARVEST_CLOCK_SHIM, "KWHARVEST_CLOCK_SYNCED=0",
                       "KWHARVEST_FAKE_HCTOSYS=none", "KWHARVEST_FAKE_BOOT_ID=" + boot,
                       std::string("KWHARVEST_CLOCK=") + mode, "KWHARVEST_SPOOL_DIR=" + spool.path}),
            10000ms);
        EXPECT_NE(r.out.find("CFG:   Clock: not synchronized yet: points are held until it is\n"), std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("INFLUX: The clock is behind the newest point written ("), std::string::npos) << r.out;
    }
}
} // namespace

namespace
{
// A boot whose clock was trusted because a real-time clock set it: a restart
// in it weighs the real-time clock again, never calls the clock synchronized.
TEST(ClockSetting, ARestartInABootTheRealTimeClockSetIsNotCalledSynchronized)
{
    const std::string boot = "0f3c5b2e-8d41-4a57-9e62-1b7d9c4a8e10";
    DaemonPlace place;
    TempDir spool("clock-spool");
    struct Run {
        const char *mode;
        const char *line;
    } runs[] = {
        {"auto", "CFG:   Clock: trusted as it is\n"},
        {"auto", "CFG:   Clock: trusted as it is\n"},
        {"wait", "CFG:   Clock: not synchronized yet: points are held until it is\n"},
    };
    for (const Run &run : runs) {
        SCOPED_TRACE(run.mode);
        RunResult r = run_program(
            {daemon_command(KWHARVEST_TESTD)},
            place.env({"INFLUX_TOKEN=t", std::string("LD_PRELOAD=") + KWHARVEST_CLOCK_SHIM, "KWHARVEST_CLOCK_SYNCED=0",
                       "KWHARVEST_FAKE_HCTOSYS=1", "KWHARVEST_FAKE_BOOT_ID=" + boot,
                       std::string("KWHARVEST_CLOCK=") + run.mode, "KWHARVEST_SPOOL_DIR=" + spool.path}),
            10000ms);
        EXPECT_NE(r.out.find(run.line), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("CFG:   Clock: synchronized"), std::string::npos) << r.out;
    }
}
} // namespace
