// RTU contexts, the timed read and the validated reads, over real libmodbus
// talking to the device simulator on a pseudo terminal.

#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <limits>
#include <regex>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "clock.hpp"
#include "settings.hpp"
#include "modbus_io.hpp"
#include "support.hpp"

using namespace kwtest;

namespace
{

// GoogleTest builds a new fixture for every test, so a fault or register value left in the
// simulator by one test can't reach the next.
class SimFixture : public ::testing::Test
{
  protected:
    // Has to be declared before sim: members are initialised in declaration order and sim's path
    // is built from dir.path. Destruction runs in reverse, so the directory also outlives the
    // simulator.
    TempDir dir{"modbus"};
    Simulator sim{dir.path + "/ttyUSB0"};

    // Runs before the test body, so USB_DEV already names the simulator's link when a test opens
    // its first context.
    void SetUp() override { USB_DEV = sim.link.c_str(); }
};

// The expected values fit seconds and microseconds being scaled separately, with only the
// microsecond part truncated. From 10.999900 to 11.000100 just 200 us pass, yet the result is 1:
// 1000 ms for the second, plus -999800 / 1000 = -999.
TEST(ElapsedMs, TruncatesTowardZero)
{
    struct Case {
        timeval t0, t1;
        int64_t ms;
    } cases[] = {
        {{10, 999900}, {11, 100}, 1},
        {{5, 0}, {5, 999999}, 999},
        {{7, 0}, {7, 999}, 0},
        {{3, 500000}, {5, 499999}, 2000}, // -1 us truncates to 0, not to -1 ms
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ms);
        EXPECT_EQ(elapsed_ms(c.t0, c.t1), c.ms);
    }
}

TEST_F(SimFixture, TimedReadLogsOkWithUpperCaseHexAddress)
{
    uint16_t regs[32];
    modbus_t *ctx = open_sun_context();
    Capture cap;
    int res = modbus_read_timed(ctx, 32069, 3, regs);
    cap.finish();
    close_rtu_context(ctx);

    EXPECT_EQ(res, 3);
    EXPECT_EQ(regs[0], 2314);
    // regex_match must cover the whole capture, so this also proves that one read logs exactly one
    // line. Only the elapsed time is left open, as it varies from run to run.
    EXPECT_TRUE(std::regex_match(cap.out, std::regex("MBUS: modbus_read_registers addr=0x7D45 nb=3 -> OK \\(3\\) "
                                                     "elapsed=[0-9]+ms\n")))
        << cap.out;

    ctx = open_orno_context();
    Capture cap2;
    EXPECT_EQ(modbus_read_timed(ctx, 14, 6, regs), 6);
    EXPECT_EQ(modbus_read_timed(ctx, 256, 8, regs), 8);
    cap2.finish();
    close_rtu_context(ctx);
    // 14 and 256 show that the hex address is neither padded nor cut to a fixed width.
    EXPECT_NE(cap2.out.find("addr=0xE nb=6 -> OK (6) elapsed="), std::string::npos) << cap2.out;
    EXPECT_NE(cap2.out.find("addr=0x100 nb=8 -> OK (8) elapsed="), std::string::npos) << cap2.out;
}

TEST_F(SimFixture, TimedReadFailuresLogErrAndKeepErrno)
{
    struct Case {
        const char *fault;
        // Zero means that the exact errno isn't checked, only that the read fails and logs the
        // matching text.
        int expected_errno;
    } cases[] = {
        {"fault silent 1", ETIMEDOUT}, {"fault exception 1", EMBXSFAIL}, {"fault exception:2 1", EMBXILADD},
        {"fault badcrc 1", EMBBADCRC}, {"fault garbage 1", 0}, // whatever libmodbus makes of it, it is an ERR
    };
    uint16_t regs[32];
    modbus_t *ctx = open_orno_context();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        sim.cmd(c.fault);
        Capture cap;
        // Cleared so that a value left by the previous case can't pass for this one.
        errno = 0;
        int res = modbus_read_timed(ctx, 14, 6, regs);
        // Copied before finish(), because any later library or system call may overwrite errno.
        int err = errno;
        cap.finish();
        EXPECT_EQ(res, -1);
        if (c.expected_errno != 0) {
            EXPECT_EQ(err, c.expected_errno);
        }
        // Built from the errno the caller sees, not from the table, so the test fails if the
        // logging inside modbus_read_timed changes errno on its way out.
        std::string expected =
            std::string("MBUS: modbus_read_registers addr=0xE nb=6 -> ERR (") + modbus_strerror(err) + ") elapsed=";
        // rfind with position 0 is a "starts with" test; the elapsed time that follows is not
        // fixed.
        EXPECT_EQ(cap.out.rfind(expected, 0), 0u) << cap.out;
        // The line after a failure reads well again.
        Capture quiet;
        EXPECT_EQ(modbus_read_timed(ctx, 14, 6, regs), 6);
    }
    close_rtu_context(ctx);
}

// An RTU reply to a register read carries the slave, function, byte count and data, but not the
// start address. A stale six-register reply would therefore pass every check libmodbus makes on
// the answer to the second request.
TEST_F(SimFixture, LateReplyIsNotTakenAsTheNextAnswer)
{
    // The voltage block answers after the 0.9 s time-out but before the next
    // request: the current block, of the same size, must get its own values.
    sim.cmd("fault late:980 1 2 14");
    uint16_t regs[32];
    modbus_t *ctx = open_orno_context();
    Capture cap;
    EXPECT_EQ(modbus_read_timed(ctx, 14, 6, regs), -1);
    // The first read gives up at about 900 ms and the reply is due at 980 ms, so this pause lets
    // it arrive before the second request goes out. A much shorter pause would no longer test the
    // stale reply.
    usleep(150000);
    EXPECT_EQ(modbus_read_timed(ctx, 22, 6, regs), 6);
    cap.finish();
    close_rtu_context(ctx);
    // 1.5 and 2.0 are the simulator's values at register 22; voltages here would mean the late
    // reply was taken.
    EXPECT_FLOAT_EQ(modbus_get_float_abcd(&regs[0]), 1.5f) << cap.out;
    EXPECT_FLOAT_EQ(modbus_get_float_abcd(&regs[2]), 2.0f);
}

TEST_F(SimFixture, ContextsCarryTheirLineSettings)
{
    struct Case {
        const char *device;
        bool orno;
    } cases[] = {{"ORNO", true}, {"SUN2K", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.device);
        // Baseline for the leak check below, so it has to be taken before the context opens the
        // device.
        int fds_before = count_open_fds();
        Capture cap;
        modbus_t *ctx = c.orno ? open_orno_context() : open_sun_context();
        cap.finish();

        // Seeded with 9, a value none of the checks expect, so a getter that writes nothing is
        // noticed.
        uint32_t sec = 9, usec = 9;
        modbus_get_response_timeout(ctx, &sec, &usec);
        EXPECT_EQ(sec, 0u);
        EXPECT_EQ(usec, 900000u);
        modbus_get_byte_timeout(ctx, &sec, &usec);
        EXPECT_EQ(sec, 0u);
        EXPECT_EQ(usec, 2500u);
        EXPECT_EQ(modbus_rtu_get_rts_delay(ctx), 5000);

        // The pseudo terminal shares one set of line settings between its users.
        // Linux keeps a pty at 8 bits without parity, so the parity is not seen.
        int fd = open(sim.link.c_str(), O_RDWR | O_NOCTTY);
        termios tio{};
        // Also catches a failed open, since tcgetattr on -1 returns an error. It is an ASSERT
        // because the checks below would otherwise read an empty termios.
        ASSERT_EQ(tcgetattr(fd, &tio), 0);
        // Must be closed before the descriptors are counted again, or the test's own descriptor
        // would look like a leak.
        close(fd);
        EXPECT_EQ(cfgetospeed(&tio), (speed_t)B9600);
        EXPECT_EQ(tio.c_cflag & PARODD, 0u);
        EXPECT_EQ(tio.c_cflag & CSIZE, (tcflag_t)CS8);
        EXPECT_EQ(tio.c_cflag & CSTOPB, 0u);

        close_rtu_context(ctx);
        EXPECT_EQ(count_open_fds(), fds_before) << "the serial device stays open after closing";

        // The two openers report differently, so each text is compared whole. In the SUN2K lines
        // the comma separates seconds from microseconds padded to six digits: 0 and 2500 print as
        // 0,002500.
        if (c.orno) {
            EXPECT_EQ(cap.out, "ORNO: RTS Delay and Timeouts configured.\n");
        } else
            EXPECT_EQ(cap.out, "SUN2K: RTS Delay        5000 us\n"
                               "SUN2K: Response Timeout 0,900000 s\n"
                               "SUN2K: Byte     Timeout 0,002500 s\n");
    }
}

// Both bounds are inclusive. NaN and infinity get messages of their own, the same one for either
// sign of infinity, while the largest finite float is an ordinary range error and prints all its
// digits.
TEST(IsValidFloat, AcceptsTheBoundsAndTellsWhyItRejects)
{
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float value;
        int valid;
        const char *out;
    } cases[] = {
        {150.0f, 1, ""},
        {280.0f, 1, ""},
        {230.1f, 1, ""},
        {280.1f, 0, "VALIDATE: WARNING: Value 280.10 out of range [150.00, 280.00]\n"},
        {149.99f, 0, "VALIDATE: WARNING: Value 149.99 out of range [150.00, 280.00]\n"},
        {std::nanf(""), 0, "VALIDATE: WARNING: Value is NaN\n"},
        {inf, 0, "VALIDATE: WARNING: Value is Inf\n"},
        {-inf, 0, "VALIDATE: WARNING: Value is Inf\n"},
        {std::numeric_limits<float>::max(), 0,
         "VALIDATE: WARNING: Value 340282346638528859811704183484516925440.00 out of range [150.00, 280.00]\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        Capture cap;
        int valid = is_valid_float(c.value, 150.0f, 280.0f);
        cap.finish();
        EXPECT_EQ(valid, c.valid);
        EXPECT_EQ(cap.out, c.out);
    }
}

// Commands set up before the read, the expected result, and how many
// transactions and rejection lines the read logs.
struct ReadCase {
    const char *name;
    std::vector<std::string> script;
    // The register count on success, -1 when a read fails, or read_rejected (-2) when the last
    // permitted attempt still holds a bad value.
    int result;
    // Counts every request sent, including one that fails.
    size_t transactions;
    size_t rejections;
    const char *err = nullptr; // standard error, whole, where it matters
};

// A rejected value is read again, up to three attempts, but a failed read ends the call at once:
// "failing first" makes one transaction. In "rejected once then good" the first read at 14 sees
// 300 and is rejected, the "after" command then puts 229.9 back, and the second read succeeds,
// giving two transactions and one rejection.
TEST_F(SimFixture, MeterReadRetriesOnlyRejectedValues)
{
    const ReadCase cases[] = {
        {"good", {}, 6, 1, 0},
        {"one bad pair every time",
         {"float 2 16 300"},
         read_rejected,
         3,
         3,
         "ORNO: Rejected register 0x10, attempt 1/3\n"
         "ORNO: Rejected register 0x10, attempt 2/3\n"
         "ORNO: Rejected register 0x10, attempt 3/3\n"},
        {"rejected once then good", {"float 2 16 300", "after 2 14 1 float 2 16 229.9"}, 6, 2, 1},
        {"rejected once then failing", {"float 2 16 300", "after 2 14 1 fault exception 1 2 14"}, -1, 2, 1},
        {"failing first", {"fault exception 1 2 14"}, -1, 1, 0},
        {"NaN every time", {"float 2 18 nan"}, -2, 3, 3},
    };
    uint16_t regs[32];
    for (const ReadCase &c : cases) {
        SCOPED_TRACE(c.name);
        sim.cmd("clear");
        // Three good voltages as a starting point, two registers each at 14, 16 and 18. The script
        // runs afterwards so that it can override single values; register 16 is the 0x10 in the
        // rejection lines.
        sim.cmd("float 2 14 230.1 229.9 231.0");
        for (const std::string &line : c.script)
            sim.cmd(line);
        modbus_t *ctx = open_orno_context();
        Capture cap;
        int res = read_orno_checked(ctx, 14, 6, regs, 150.0, 280.0);
        cap.finish();
        close_rtu_context(ctx);

        EXPECT_EQ(res, c.result);
        EXPECT_EQ(count_of(cap.out, "MBUS: modbus_read_registers addr=0xE nb=6"), c.transactions) << cap.out;
        EXPECT_EQ(count_of(cap.err, "ORNO: Rejected register"), c.rejections) << cap.err;
        // Each script spoils only one value, so every rejected attempt gives one VALIDATE line on
        // standard output and one rejection line on standard error.
        EXPECT_EQ(count_of(cap.out, "VALIDATE: WARNING:"), c.rejections);
        if (c.err != nullptr) {
            EXPECT_EQ(cap.err, c.err);
        }
        if (res == 6) {
            // The second value is the one the scripts replace with 300, so after a retry this
            // shows that regs holds the accepted reply and not the rejected one.
            EXPECT_FLOAT_EQ(modbus_get_float_abcd(&regs[2]), 229.9f);
        }
    }
}

// Unlike the meter read, this one retries failed reads as well as rejected values, up to 11
// attempts, and the last attempt decides the result. Ten rejections and then an exception give -1
// and "read failed"; ten exceptions and then a bad value give -2 and "rejected".
TEST_F(SimFixture, InverterReadAppliesItsLimitsAndSummarises)
{
    // Limits apply to scaled values: 4699 is 46.990 and 1499 is 149.9 V. Power is signed 32-bit,
    // high word first, so 0xFFFF 0xFC18 is -1000, and the temperature 65526 is accepted as signed
    // 16-bit -10. A frequency of exactly 0 passes although it lies outside 47 to 53.
    struct Case {
        const char *id;
        int addr, count;
        std::vector<std::string> script;
        int result;
        // Failed reads add no line of their own here, so after ten exceptions the first line is
        // already attempt 11/11.
        const char *first_err; // the first line on standard error, if any
        const char *summary;   // the last line on standard error, if any
    } cases[] = {
        {"Frequency", 32085, 1, {"set 3 32085 0"}, 1, "", ""},
        {"Frequency", 32085, 1, {"set 3 32085 4700"}, 1, "", ""},
        {"Frequency", 32085, 1, {"set 3 32085 5300"}, 1, "", ""},
        {"Frequency",
         32085,
         1,
         {"set 3 32085 4699"},
         -2,
         "SUN2K: Rejected Frequency register 32085: 46.990 (47.000..53.000 or 0), attempt 1/11",
         "SUN2K: Frequency rejected after 11 attempts; not publishing"},
        {"P_active", 32080, 2, {"set 3 32080 0xFFFF 0xFC18"}, 2, "", ""},
        {"PV_P",
         32064,
         2,
         {"u32 3 32064 6001"},
         -2,
         "SUN2K: Rejected PV_P register 32064: 6.001 (-6.000..6.000), attempt 1/11",
         "SUN2K: PV_P rejected after 11 attempts; not publishing"},
        {"PV_P", 32064, 2, {"u32 3 32064 -6000"}, 2, "", ""},
        {"voltage", 32069, 3, {"set 3 32069 1500 2800 2300"}, 3, "", ""},
        {"voltage",
         32069,
         3,
         {"set 3 32069 1499 2300 2801"},
         -2,
         "SUN2K: Rejected voltage register 32069: 149.9 V (150.0..280.0), attempt 1/11",
         "SUN2K: voltage rejected after 11 attempts; not publishing"},
        {"Temp", 32087, 1, {"set 3 32087 65526"}, 1, "", ""},
        {"Frequency", 32085, 1, {"set 3 32085 5000", "fault exception 10 3 32085"}, 1, "", ""},
        {"Frequency",
         32085,
         1,
         {"set 3 32085 4699", "after 3 32085 10 fault exception 1 3 32085"},
         -1,
         "SUN2K: Rejected Frequency register 32085: 46.990 (47.000..53.000 or 0), attempt 1/11",
         "SUN2K: Frequency read failed after 11 attempts; not publishing"},
        {"Frequency",
         32085,
         1,
         {"set 3 32085 4699", "fault exception 10 3 32085"},
         -2,
         "SUN2K: Rejected Frequency register 32085: 46.990 (47.000..53.000 or 0), attempt 11/11",
         "SUN2K: Frequency rejected after 11 attempts; not publishing"},
    };
    uint16_t regs[32];
    // One context serves all the cases, so the reads must also keep working after the exceptions
    // of earlier ones.
    modbus_t *ctx = open_sun_context();
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.id) + " " + c.script[0]);
        sim.cmd("clear");
        for (const std::string &line : c.script)
            sim.cmd(line);
        Capture cap;
        int res = read_sun_checked(ctx, c.id, c.addr, c.count, regs);
        cap.finish();

        EXPECT_EQ(res, c.result);
        std::vector<std::string> err = lines_of(cap.err);
        // An empty first_err demands a silent standard error, even for the case that succeeds only
        // after ten exceptions.
        if (c.first_err[0] == '\0') {
            EXPECT_TRUE(err.empty()) << cap.err;
        } else {
            // An ASSERT, because front() and back() on an empty vector are undefined.
            ASSERT_FALSE(err.empty());
            EXPECT_EQ(err.front(), c.first_err);
            EXPECT_EQ(err.back(), c.summary);
            // Every case that ends in an error uses up all 11 attempts, whatever the mix of
            // failures and rejections.
            EXPECT_EQ(count_of(cap.out, "MBUS: modbus_read_registers"), 11u);
        }
        EXPECT_EQ(count_of(cap.out, "VALIDATE:"), 0u) << "inverter rules print no VALIDATE line";
    }
    close_rtu_context(ctx);
}

} // namespace
