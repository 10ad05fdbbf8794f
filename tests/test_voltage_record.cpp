// The week's voltage record on the board: the file's header and lines after
// intervals, limit events and trips, a restart within the week, the
// retention of the newest weeks, a cut last line and a file that cannot be
// written.

#include <algorithm>
#include <fstream>
#include <map>
#include <csignal>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "settings.hpp"
#include "support.hpp"
#include "voltage_quality.hpp"
#include "voltage_record.hpp"
#include "voltage_week.hpp"

using namespace kwtest;

namespace
{

constexpr int64_t T0 = 1765152000; // Monday 2025-12-08 00:00 UTC
constexpr int interval_s = 600;

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

size_t fields_of(const std::string &line)
{
    return (size_t)std::count(line.begin(), line.end(), ',') + 1;
}

struct Zone {
    explicit Zone(const char *tz)
    {
        setenv("TZ", tz, 1);
        tzset();
    }
    ~Zone()
    {
        unsetenv("TZ");
        tzset();
    }
};

void start(const std::string &dir, int week_s)
{
    voltage_quality = 1;
    spool_dir_setting = nullptr;
    quality_interval_s = interval_s;
    quality_week_s = week_s;
    nominal_voltage = 230.0;
    voltage_quality_setup(dir.c_str());
}

// Normal passes every 6.6 s with L1 at l1, an inverter pass each (power kW).
int64_t passes(int64_t from_ms, int64_t to_ms, float l1, float power = 2.0f)
{
    int64_t t = from_ms;
    for (; t < to_ms; t += 6600) {
        voltage_quality_sample(t, s_voltage{l1, 230.5f, 229.5f});
        s_inverter_pass pass{};
        pass.have_power = pass.have_pv = true;
        pass.power = power;
        pass.pv = power;
        voltage_quality_inverter((time_t)(t / 1000), pass);
        voltage_quality_tick((time_t)(t / 1000));
    }
    return t;
}

// A week in Berlin with its tags: the header names the week, its bounds in
// local time, the interval, the nominal voltage, the zone and the house;
// then a line per phase at every interval's end, one at the moving mean's
// passing, at the trip and at the return, 10 fields each.
TEST(VoltageRecord, HeaderAndLinesOfIntervalsEventsAndTrips)
{
    Zone zone{"Europe/Berlin"};
    TempDir dir{"record"};
    influx_tags = ",house=h042";
    Capture cap;
    start(dir.path, 0);
    const int64_t S = T0 + 9 * 3600; // 10:00 CET on Monday
    int64_t t = passes(S * 1000 + 300, (S + interval_s + 30) * 1000, 254.0f);
    t = passes(t, t + 20000, 254.0f, 0.0f);         // the inverter stops
    passes(t, (S + 3 * interval_s) * 1000, 230.0f); // and comes back; the mean falls back
    voltage_quality_tick((time_t)(S + 3 * interval_s));
    voltage_quality_stop();
    cap.finish();
    influx_tags = "";

    std::vector<std::string> names = voltage_record_files(dir.path);
    ASSERT_EQ(names, std::vector<std::string>{"voltage-2025-W50.csv"}) << cap.out << cap.err;
    std::vector<std::string> lines = lines_of(slurp(dir.path + "/" + names[0]));
    ASSERT_GE(lines.size(), 10u);
    const std::vector<std::string> header = {
        "# kwharvest voltage record",
        "# week: 2025-W50",
        "# start: 1765148400 2025-12-08T00:00:00+0100",
        "# end: 1765753200 2025-12-15T00:00:00+0100",
        "# interval_s: 600",
        "# nominal_v: 230.0",
        "# time_zone: CET +0100",
        "# tags: house=h042",
        "time,kind,phase,mean,min,max,seconds,complete,value,detail",
    };
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 9), header);
    std::map<std::string, size_t> kinds;
    for (size_t n = 9; n < lines.size(); n++) {
        SCOPED_TRACE(lines[n]);
        EXPECT_EQ(fields_of(lines[n]), 10u);
        std::string kind = lines[n].substr(lines[n].find(',') + 1);
        kinds[kind.substr(0, kind.find(','))]++;
    }
    EXPECT_EQ(kinds["interval"], 3u * 3u) << "three intervals, a line per phase";
    EXPECT_EQ(kinds["upper_start"], 1u);
    EXPECT_EQ(kinds["upper_end"], 1u);
    EXPECT_EQ(kinds["trip"], 1u);
    EXPECT_EQ(kinds["trip_end"], 1u);
    const std::string first = std::to_string(S + interval_s) + ",interval,L1,254.00,254.00,254.00,";
    EXPECT_NE(slurp(dir.path + "/" + names[0]).find(first), std::string::npos) << first;
    for (const std::string &line : lines) {
        if (line.find(",trip,") != std::string::npos) {
            EXPECT_NE(line.find(",,,,,,,2.000,pv=0.000 L1=254.0 L2=230.5 L3=229.5 mean_L1=254.00"), std::string::npos)
                << line;
        }
        if (line.find(",trip_end,") != std::string::npos) {
            long long off = std::stoll(line.substr(line.find(",,,,,,,") + 7));
            EXPECT_GE(off, 26) << line; // four passes 6.6 s apart saw it off
            EXPECT_LE(off, 27) << line;
        }
    }
    EXPECT_EQ(cap.err.find("QUALITY: Cannot"), std::string::npos) << cap.err;
}

// A restart within the week appends to its file: one header; a file whose
// last line was cut gets a line end first, so the next line starts whole.
TEST(VoltageRecord, RestartAppendsAndCutLastLineIsClosed)
{
    struct Case {
        const char *name;
        std::string damage; // appended to the file before the restart
    } cases[] = {{"a clean restart", ""}, {"a cut last line", "1765155000,interval,L1,230.1"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir{"record-restart"};
        Capture cap;
        start(dir.path, 86400);
        int64_t t = passes(T0 * 1000 + 500, (T0 + 2 * interval_s + 10) * 1000, 230.0f);
        voltage_quality_stop();
        std::vector<std::string> names = voltage_record_files(dir.path);
        ASSERT_EQ(names.size(), 1u);
        std::string path = dir.path + "/" + names[0];
        std::ofstream(path, std::ios::app) << c.damage;
        start(dir.path, 86400);
        passes(t + 3000, (T0 + 4 * interval_s + 10) * 1000, 230.0f);
        voltage_quality_stop();
        cap.finish();
        EXPECT_EQ(voltage_record_files(dir.path), names);
        std::string text = slurp(path);
        EXPECT_EQ(count_of(text, "# kwharvest voltage record"), 1u);
        EXPECT_EQ(count_of(text, "time,kind,"), 1u);
        EXPECT_EQ(text.back(), '\n');
        size_t whole = 0;
        for (const std::string &line : lines_of(text))
            whole += line[0] != '#' && line.rfind("time,", 0) != 0 && fields_of(line) == 10;
        EXPECT_EQ(whole, 4u * 3u) << text;
        if (!c.damage.empty()) {
            EXPECT_NE(text.find(c.damage + "\n" + std::to_string(T0 + 3 * interval_s) + ",interval,L1,"),
                      std::string::npos)
                << text;
        }
    }
}

// With KWHARVEST_QUALITY_KEEP_WEEKS=2, beginning a week's file removes all
// but the newest two by the week's start (not by the file's time); other
// files stay.
TEST(VoltageRecord, RetentionKeepsTheNewestWeeks)
{
    struct Case {
        int keep;
        size_t left;
    } cases[] = {{1, 1}, {2, 2}, {8, 4}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.keep);
        TempDir dir{"record-keep"};
        std::ofstream(dir.path + "/voltage-notes.txt") << "kept\n";
        std::ofstream(dir.path + "/voltage-quality.state.keep") << "kept\n";
        quality_keep_weeks = c.keep;
        Capture cap;
        start(dir.path, 3600);
        passes(T0 * 1000 + 500, (T0 + 4 * 3600 - 100) * 1000, 230.0f);
        voltage_quality_stop();
        cap.finish();
        quality_keep_weeks = quality_keep_weeks_default;
        std::vector<std::string> names = voltage_record_files(dir.path);
        ASSERT_EQ(names.size(), c.left) << cap.err;
        EXPECT_EQ(names.back(), "voltage-" + std::to_string(T0 + 3 * 3600) + ".csv");
        if (c.left >= 2) {
            EXPECT_EQ(names[names.size() - 2], "voltage-" + std::to_string(T0 + 2 * 3600) + ".csv");
        }
        EXPECT_EQ(slurp(dir.path + "/voltage-notes.txt"), "kept\n");
    }
}

// Weeks before the one begun beyond the newest KWHARVEST_QUALITY_KEEP_WEEKS
// go; a week after it (a file written while the clock ran ahead) stays and
// takes no place of theirs, and files of other names stay.
TEST(VoltageRecord, RetentionLeavesLaterWeeksAndOtherNames)
{
    TempDir dir{"record-later"};
    const std::string later = "voltage-" + std::to_string(T0 + 100 * 3600) + ".csv";
    for (int k = 1; k <= 4; k++)
        std::ofstream(dir.path + "/voltage-" + std::to_string(T0 - k * 3600) + ".csv") << "# old\n";
    std::ofstream(dir.path + "/" + later) << "# later\n";
    std::ofstream(dir.path + "/voltage-notes.csv") << "kept\n";
    quality_keep_weeks = 2;
    Capture cap;
    start(dir.path, 3600);
    passes(T0 * 1000 + 500, (T0 + 2 * interval_s) * 1000, 230.0f);
    voltage_quality_stop();
    cap.finish();
    quality_keep_weeks = quality_keep_weeks_default;
    const std::vector<std::string> left = {"voltage-" + std::to_string(T0 - 3600) + ".csv",
                                           "voltage-" + std::to_string(T0) + ".csv", later, "voltage-notes.csv"};
    std::vector<std::string> want = left;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(voltage_record_files(dir.path), want) << cap.err;
}

// The clock stepped back a quarter of an hour: the intervals it passes again
// are in the record once each, with the figures the week counted (the first).
TEST(VoltageRecord, ClockSteppedBackWritesNoIntervalTwice)
{
    TempDir dir{"record-back"};
    Capture cap;
    start(dir.path, 86400);
    int64_t t = passes(T0 * 1000 + 500, (T0 + 3 * interval_s) * 1000, 230.0f);
    passes(t - 900 * 1000, t + 1800 * 1000, 231.0f);
    voltage_quality_stop();
    cap.finish();
    std::vector<std::string> names = voltage_record_files(dir.path);
    ASSERT_EQ(names.size(), 1u);
    std::map<std::string, std::vector<std::string>> seen; // "time,phase" -> lines
    for (const std::string &line : lines_of(slurp(dir.path + "/" + names[0])))
        if (line.find(",interval,") != std::string::npos)
            seen[line.substr(0, line.find(',')) + line.substr(line.find(",interval,") + 9, 4)].push_back(line);
    ASSERT_GE(seen.size(), 5u * 3u);
    for (auto &[key, lines] : seen) {
        SCOPED_TRACE(key);
        EXPECT_EQ(lines.size(), 1u);
    }
    const std::string again = std::to_string(T0 + 2 * interval_s) + ",L1,";
    ASSERT_EQ(seen.count(again), 1u);
    EXPECT_NE(seen[again][0].find(",interval,L1,230.00,230.00,230.00,"), std::string::npos) << seen[again][0];
}

// A write cut short (a full disk, here a file size limit) is taken back: the
// header, cut or not yet written, comes whole with the next line that can be
// written, and no cut line is left behind.
TEST(VoltageRecord, WriteCutShortIsTakenBack)
{
    struct Case {
        const char *name;
        off_t limit; // bytes the file may hold while an interval ends (0: 40 more than it holds)
    } cases[] = {{"the header cut", 200}, {"an interval's line cut", 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir{"record-cut"};
        const std::string path = dir.path + "/voltage-" + std::to_string(T0) + ".csv";
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (freopen("/dev/null", "w", stdout) == nullptr || freopen("/dev/null", "w", stderr) == nullptr)
                _exit(2);
            signal(SIGXFSZ, SIG_IGN);
            start(dir.path, 86400);
            // The interval that ends while the limit holds: the first, or the second.
            int64_t t = T0 * 1000 + 500;
            int64_t cut = 1;
            off_t limit = c.limit;
            if (limit == 0) {
                t = passes(t, (T0 + interval_s + 10) * 1000, 230.0f);
                struct stat st;
                if (stat(path.c_str(), &st) != 0)
                    _exit(3);
                limit = st.st_size + 40;
                cut = 2;
            }
            struct rlimit was;
            getrlimit(RLIMIT_FSIZE, &was);
            struct rlimit small = {(rlim_t)limit, was.rlim_max};
            setrlimit(RLIMIT_FSIZE, &small);
            t = passes(t, (T0 + cut * interval_s + 10) * 1000, 230.0f);
            setrlimit(RLIMIT_FSIZE, &was);
            passes(t, (T0 + 3 * interval_s + 10) * 1000, 230.0f);
            voltage_quality_stop();
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        std::string text = slurp(path);
        EXPECT_EQ(text.rfind("# kwharvest voltage record\n# week: ", 0), 0u) << text;
        EXPECT_EQ(count_of(text, "# kwharvest voltage record"), 1u) << text;
        EXPECT_EQ(count_of(text, "\n# tags: \ntime,kind,phase,mean,min,max,seconds,complete,value,detail\n"), 1u)
            << text;
        size_t intervals = 0;
        for (const std::string &line : lines_of(text)) {
            if (line[0] == '#' || line.rfind("time,", 0) == 0)
                continue;
            SCOPED_TRACE(line);
            EXPECT_EQ(fields_of(line), 10u);
            intervals += line.find(",interval,") != std::string::npos;
        }
        EXPECT_EQ(intervals, 2u * 3u) << "the interval that could not be written is missing, no other";
    }
}

// A record that cannot be written (the state directory is a file): one
// QUALITY: line, and the measurement goes on.
TEST(VoltageRecord, UnwritableRecordCostsOneLine)
{
    TempDir dir{"record-fail"};
    std::string not_a_dir = dir.path + "/file";
    std::ofstream(not_a_dir) << "x";
    Capture cap;
    start(not_a_dir, 86400);
    passes(T0 * 1000 + 500, (T0 + 4 * interval_s + 10) * 1000, 230.0f);
    voltage_quality_stop();
    cap.finish();
    EXPECT_EQ(count_of(cap.err, "QUALITY: Cannot write the voltage record"), 1u) << cap.err;
    EXPECT_EQ(count_of(cap.out, "QUALITY: Interval to "), 4u) << cap.out;
}

// The file of the week that holds a time: the ISO week in local time, by
// the week's first second for a shortened week.
TEST(VoltageRecord, FileNameByWeek)
{
    Zone zone{"Europe/Berlin"};
    struct Case {
        int week_s;
        int64_t t;
        const char *name;
    } cases[] = {
        {0, 1765148400, "voltage-2025-W50.csv"},      // Mon 2025-12-08 00:00 CET, the first second
        {0, 1765148399, "voltage-2025-W49.csv"},      // the last of the week before
        {0, 1767222000, "voltage-2026-W01.csv"},      // Thu 2026-01-01 00:00 CET: ISO year 2026
        {0, 1766876400, "voltage-2025-W52.csv"},      // Sun 2025-12-28
        {3600, 1765155599, "voltage-1765152000.csv"}, // a shortened week
        {3600, 1765155600, "voltage-1765155600.csv"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.t);
        quality_week_s = c.week_s;
        char path[256];
        ASSERT_EQ(record_file_name("/d", (time_t)c.t, path, sizeof path), 0);
        EXPECT_EQ(std::string(path), std::string("/d/") + c.name);
    }
    quality_week_s = 0;
}

} // namespace
