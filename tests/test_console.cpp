// The events mode's console: which fault lines go out and when (the rule on
// a clock the test moves), and the filter on the real standard streams of a
// child process: lines longer than its buffer, a last line without its
// newline, and held lines about lost data at the end.

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "console.hpp"
#include "fault_filter.hpp"
#include "support.hpp"

using namespace kwtest;

namespace
{

constexpr int64_t t0 = 1000000; // ms on the monotonic clock
constexpr int64_t quiet_ms = console_fault_quiet_s * 1000;
constexpr int64_t loss_wait_ms = fault_loss_wait_s * 1000;
const std::string refused = "INFLUX: Connect to InfluxDB failed: Connection refused";
const std::string spool_full = "INFLUX: Spool full: dropped the 1 oldest held batch (4 KiB)";

s_fault_verdict seen(s_fault_table &table, const std::string &line, int64_t at_ms, bool whole = true)
{
    return fault_seen(table, line.c_str(), line.size(), whole, t0 + at_ms);
}

// What goes out of a fault line that comes again and again: shown, and how
// many like it were held back before it; every other line held back.
TEST(FaultFilter, RepeatedFaultIsShownAgainOnceTheQuietTimeHasPassedSinceItWasShown)
{
    struct Case {
        const char *name;
        std::vector<int64_t> at_ms; // when one like it comes
        std::vector<long> expected; // per line: -1 held back, else shown after that many held
    } cases[] = {
        {"every 30 s for 10 minutes: every 2 minutes since the last showing, not once for ever",
         {0, 30000, 60000, 90000, 120000, 150000, 180000, 210000, 240000, 270000, 300000, 330000, 360000},
         {0, -1, -1, -1, 3, -1, -1, -1, 3, -1, -1, -1, 3}},
        {"the quiet time's edge", {0, quiet_ms - 1, quiet_ms}, {0, -1, 1}},
        {"counted from the last showing, not from the last one held", {0, 100000, 200000, 300000}, {0, -1, 1, -1}},
        {"nothing held back: nothing told", {0, quiet_ms, 2 * quiet_ms + 5}, {0, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        static s_fault_table table;
        table = s_fault_table{};
        for (size_t n = 0; n < c.at_ms.size(); n++) {
            SCOPED_TRACE(c.at_ms[n]);
            s_fault_verdict v = seen(table, refused, c.at_ms[n]);
            EXPECT_EQ(v.show, c.expected[n] >= 0);
            EXPECT_EQ((long)v.held, c.expected[n] < 0 ? 0 : c.expected[n]);
            // A fault of this kind is never told as due: only lost data is.
            char text[fault_line_size];
            size_t length;
            unsigned long held;
            EXPECT_FALSE(fault_due(table, t0 + c.at_ms[n], false, text, &length, &held));
        }
    }
}

// Lines differ only in their numbers: one kind. Other texts: kinds of their own.
TEST(FaultFilter, KindIsTheLineWithItsNumbersLeftOut)
{
    static s_fault_table table;
    EXPECT_TRUE(seen(table, "SUN2K: Reading Temp failed after 3 attempts", 0).show);
    EXPECT_FALSE(seen(table, "SUN2K: Reading Temp failed after 11 attempts", 1000).show);
    EXPECT_TRUE(seen(table, "SUN2K: Reading PV_P failed after 3 attempts", 2000).show);
    EXPECT_TRUE(seen(table, "MQTT: Reading Temp failed after 3 attempts", 3000).show) << "its tag is part of it";
    s_fault_verdict again = seen(table, "SUN2K: Reading Temp failed after 7 attempts", quiet_ms);
    EXPECT_TRUE(again.show);
    EXPECT_EQ(again.held, 1u);
}

// More kinds than slots: the one that came longest ago is forgotten (and is
// new again when it comes back); one that keeps a held line about lost data
// is never forgotten.
TEST(FaultFilter, ManyKindsForgetTheOldestButNeverHeldLostData)
{
    static s_fault_table table;
    EXPECT_TRUE(seen(table, spool_full, 0).show);
    EXPECT_FALSE(seen(table, spool_full, 1000).show);
    for (int n = 0; n < fault_slots; n++)
        EXPECT_TRUE(
            seen(table, "MBUS: fault " + std::string(1, (char)('A' + n % 26)) + std::string(n / 26 + 1, 'x'), 2000 + n)
                .show);
    EXPECT_FALSE(seen(table, spool_full, 3000).show) << "still known, and held";
    EXPECT_TRUE(seen(table, "MBUS: fault Ax", 4000).show) << "the oldest kind was forgotten";
    char text[fault_line_size];
    size_t length;
    unsigned long held;
    ASSERT_TRUE(fault_due(table, t0 + 1000 + loss_wait_ms, false, text, &length, &held));
    EXPECT_EQ(std::string(text, length), spool_full);
    EXPECT_EQ(held, 1u);
}

// A line about lost data is never hidden for the quiet time: held back,
// it goes out once the oldest held has waited fault_loss_wait_s, checked at
// each line the daemon writes (here every second), whatever the pace of the
// drops; every held one is told within the quiet time.
TEST(FaultFilter, LostDataIsNeverHiddenForTheQuietTime)
{
    for (int64_t every_ms : {1000, 7000, 59000, 61000, 119000, 121000}) {
        SCOPED_TRACE(every_ms);
        static s_fault_table table;
        table = s_fault_table{};
        std::vector<int64_t> untold; // lines held back and not yet told
        size_t shown = 0, told_as_held = 0, drops = 0;
        for (int64_t now = 0; now <= 20 * 60000; now += 1000) {
            char text[fault_line_size];
            size_t length;
            unsigned long held;
            if (fault_due(table, t0 + now, false, text, &length, &held)) {
                EXPECT_EQ(std::string(text, length), spool_full);
                EXPECT_EQ(held + 1, untold.size());
                shown++;
                told_as_held += held;
                untold.clear();
            }
            if (now % every_ms == 0) {
                drops++;
                s_fault_verdict v = seen(table, spool_full, now);
                if (v.show) {
                    EXPECT_EQ(v.held, untold.size());
                    shown++;
                    told_as_held += v.held;
                    untold.clear();
                } else {
                    untold.push_back(now);
                }
            }
            for (int64_t at : untold)
                ASSERT_LT(now - at, quiet_ms) << "a held line about lost data waited for the quiet time";
        }
        EXPECT_EQ(shown + told_as_held + untold.size(), drops) << "every drop shown or counted";
    }
}

TEST(FaultFilter, LostDataThatCannotBeKeptIsShown)
{
    static s_fault_table table;
    const char *const kinds[] = {
        "INFLUX: Spool full: dropped the 1 oldest held batch (4 KiB)",
        "INFLUX: Dropped the batch: the store refuses its lines for good (HTTP 400)",
        "INFLUX: Spool file /s/spool-00000001.kwb is gone: 3 held batches lost",
        "INFLUX: Spool file /s/spool-00000001.kwb is damaged: 1 held batch lost (132 bytes)",
        "INFLUX: Spool file /s/spool-00000001.kwb is damaged: 2 held batches lost (264 bytes)"};
    for (const char *line : kinds)
        EXPECT_TRUE(seen(table, line, 0).show) << line;
    for (int n = 0; n < fault_loss_slots; n++)
        EXPECT_FALSE(seen(table, kinds[n], 1000).show) << kinds[n];
    s_fault_verdict fifth = seen(table, kinds[fault_loss_slots], 1000);
    EXPECT_TRUE(fifth.show) << "no room left to keep its text";
    // Only its beginning known (longer than the buffer): shown.
    EXPECT_TRUE(seen(table, kinds[0], 2000, false).show);
}

TEST(FaultFilter, TagIsTheCapitalsBeforeTheColon)
{
    struct Case {
        const char *line;
        size_t length;
    } cases[] = {{"INFLUX: x", 6}, {"SUN2K: x", 5}, {"MQTT:x", 4}, {"no tag: x", 0}, {"Error: x", 0}, {": x", 0}};
    for (const Case &c : cases)
        EXPECT_EQ(fault_tag_length(c.line), c.length) << c.line;
}

// The filter on a child's real standard streams, in events mode once
// running: what reaches the files behind them.
struct ChildOutput {
    std::string out, err;
};

ChildOutput run_filtered(void (*body)())
{
    TempDir dir("console");
    std::string out_path = dir.path + "/out", err_path = dir.path + "/err";
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        if (console_events_setup() != 0)
            _exit(3);
        body();
        exit(0); // the process's ordinary end
    }
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return ChildOutput{slurp(out_path), slurp(err_path)};
}

const std::string long_event = "ORNO: Voltage fluctuation detected! " + std::string(5000, 'v');
const std::string long_routine = "MBUS: " + std::string(3000, 'r');
const std::string long_fault = "SUN2K: " + std::string(4000, 'f');

TEST(Console, LongLinesPassWholeAndTheLastLinesAreNotLostAtExit)
{
    ChildOutput got = run_filtered([] {
        printf("CFG: start-up line without its newline yet ");
        printf("then with it\n");
        console_running();
        printf("%s\n", long_routine.c_str());
        printf("%s\n", long_event.c_str());
        // In pieces, as a program writes a long line.
        fputs(long_fault.substr(0, 1000).c_str(), stderr);
        fputs(long_fault.substr(1000).c_str(), stderr);
        fputs("\n", stderr);
        fprintf(stderr, "%s\n", long_fault.c_str());
        for (int n = 0; n < 3; n++)
            fprintf(stderr, "%s\n", spool_full.c_str());
        printf("%s\n", long_routine.c_str());
        printf("SUMMARY: the last line, without its newline");
        fprintf(stderr, "MQTT: a last fault without its newline");
    });
    EXPECT_EQ(got.out, "CFG: start-up line without its newline yet then with it\n" + long_event +
                           "\nSUMMARY: the last line, without its newline\n");
    EXPECT_EQ(got.err, long_fault + "\n" + spool_full + "\n" + "MQTT: a last fault without its newline\n" + spool_full +
                           "\nINFLUX: 1 more like it not shown\nSUN2K: 1 more like it not shown\n");
}

// At the end every kind of fault with lines held back since one like it was
// last shown is counted out, one line each with its own tag; a kind shown
// and not held back since says nothing more.
TEST(Console, EveryKindHeldBackIsCountedOutAtExit)
{
    ChildOutput got = run_filtered([] {
        console_running();
        for (int n = 0; n < 4; n++)
            fprintf(stderr, "MQTT: Lost the broker (attempt %d)\n", n);
        for (int n = 0; n < 3; n++)
            fprintf(stderr, "SUN2K: No answer after %d tries\n", 3 + n);
        fprintf(stderr, "MBUS: a fault shown once\n");
        for (int n = 0; n < 2; n++)
            fprintf(stderr, "a fault without a tag\n");
    });
    EXPECT_EQ(got.err, "MQTT: Lost the broker (attempt 0)\n"
                       "SUN2K: No answer after 3 tries\n"
                       "MBUS: a fault shown once\n"
                       "a fault without a tag\n"
                       "MQTT: 3 more like it not shown\n"
                       "SUN2K: 2 more like it not shown\n"
                       "1 more like it not shown\n");
}

} // namespace
