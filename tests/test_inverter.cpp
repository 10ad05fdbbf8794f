// The inverter: its register table, the console line and value text of a
// row, and the cycle against the simulator, a real broker and the store.

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "influx_schema.hpp"
#include "inverter.hpp"
#include "settings.hpp"
#include "stats.hpp"
#include "mqtt_publisher.hpp"
#include "live_fixture.hpp"
#include "support.hpp"

using namespace kwtest;
using namespace std::chrono_literals;

namespace
{

// Looks a row up by its id and returns a reference into the global table, not a copy, so a later
// read of buf_last_val through it sees what a cycle stored there. The match is exact and the first
// hit wins.
const t_mb_reg &row_of(const char *id)
{
    for (const t_mb_reg &row : mbReg)
        if (strcmp(row.reg_id, id) == 0)
            return row;
    // There is no row a reference could point to, so an unknown id ends the calling test with an
    // exception.
    throw std::runtime_error("no row");
}

// Sets the time zone for the whole process. The expected date texts are written in UTC; on a
// machine in another zone the same seconds would come out shifted.
void use_utc()
{
    setenv("TZ", "UTC", 1);
    // Makes the C library take up the changed TZ; setenv alone only alters the environment.
    tzset();
}

// Rows are compared by position, because the order of the table is also the order of the batch
// lines and MQTT messages that the cycle tests expect.
TEST(RegisterTable, HoldsTheEighteenRowsInPollingOrder)
{
    const char *ids[] = {"Start",    "Shutdown",   "Time",      "State1", "Alarm1",  "Status",
                         "Fault",    "PV_P",       "U_A",       "U_B",    "U_C",     "P_peak",
                         "P_active", "P_reactive", "Frequency", "Temp",   "P_accum", "P_daily"};
    // Stops the test on a mismatch, since the loop below uses one index for both arrays and would
    // read past the end of a shorter table.
    ASSERT_EQ(std::size(mbReg), std::size(ids));
    for (size_t n = 0; n < std::size(ids); n++) {
        SCOPED_TRACE(ids[n]);
        EXPECT_STREQ(mbReg[n].reg_id, ids[n]);
        EXPECT_STREQ(mbReg[n].method, "hold");
        // Holds only while no cycle has run in this process: a row that was read keeps its text in
        // this field, as the full cycle test checks for Start.
        EXPECT_EQ(mbReg[n].buf_last_val[0], '\0');
    }
    // The literal is split after the two UTF-8 bytes of the degree sign. In one piece, the hex
    // escape would run on and swallow the letter C as a further digit.
    EXPECT_STREQ(row_of("Temp").units, "\xC2\xB0"
                                       "C");
    // Two registers make one 32-bit number, high word first: 18 and 54919 give 18 * 65536 + 54919
    // = 1234567, and scale 100 turns that into 12345.67 kWh.
    EXPECT_EQ(row_of("P_accum").ireg, 32106);
    EXPECT_EQ(row_of("P_accum").type, rgU32);
    EXPECT_EQ(row_of("P_accum").scale, 100);
    EXPECT_STREQ(row_of("U_C").use, "ext");
}

// The register table's scales and the store's divisors are two copies of one
// fact: for every row and a spread of register values, the value published on
// MQTT and the value written to the store agree.
TEST(RowLine, PublishedAndStoredValuesAgreeForEveryRow)
{
    use_utc();
    // Pairs at the edges of the conversions: zero, small values, a carry into the high word, the
    // largest and smallest signed 32-bit numbers, and all bits set. 0xFFF6 is -10 as a signed
    // 16-bit value and 65526 as an unsigned one, so a difference in signedness between the two
    // paths shows.
    const uint16_t samples[][2] = {{0, 0},      {0, 1},           {0, 9},      {0, 1234},        {1, 0},
                                   {18, 54919}, {0x7FFF, 0xFFFF}, {0x8000, 0}, {0xFFF6, 0xFFF6}, {0xFFFF, 0xFFFF}};
    // Counts the comparisons made, so that a skip condition that grew too wide fails the test at
    // the end instead of passing with nothing compared.
    int compared = 0;
    for (const t_mb_reg &row : mbReg) {
        if (row.ireg >= 32069 && row.ireg <= 32071)
            continue; // read as one block, batched as voltage lines
        for (const auto &regs : samples) {
            SCOPED_TRACE(std::string(row.reg_id) + " " + std::to_string(regs[0]) + " " + std::to_string(regs[1]));
            char str_buf[str_buf_size] = {};
            Capture quiet;
            print_sun_row(row, regs, str_buf);
            quiet.finish();
            influx_batch batch;
            // The timestamp is arbitrary here: only the text between the equals sign and the next
            // space is compared.
            influx_batch_init(&batch, 1700000000);
            influx_add_sun_register(&batch, row.reg_id, regs);
            ASSERT_EQ(batch.failed, 0);
            std::string line(batch.data, batch.length);
            // "<series> <field>=<value>[i] <timestamp>"
            size_t eq = line.find('=', line.find(' '));
            ASSERT_NE(eq, std::string::npos) << line;
            // Tags hold equals signs too, so the search for the field starts after the first
            // space. In "power,device=sun2k,phase=total,kind=active value=1.18 1700000000" this
            // leaves "1.18".
            std::string stored = line.substr(eq + 1, line.find(' ', eq) - eq - 1);
            // A trailing i marks an integer field in line protocol and is not part of the number.
            if (!stored.empty() && stored.back() == 'i')
                stored.pop_back();
            if (row.type == rgData) {
                // A date on MQTT, seconds in the store: the same instant.
                struct tm when = {};
                // The pattern includes the double quotes, because a date is published as a JSON
                // string. The text carries no zone, so timegm reads it as UTC, which matches the
                // zone set at the top of the test.
                ASSERT_NE(strptime(str_buf, "\"%a %b %d %H:%M:%S %Y\"", &when), nullptr) << str_buf;
                EXPECT_EQ((long long)timegm(&when), std::stoll(stored));
            } else {
                // Half a unit in the sixth decimal covers the rounding of the published text. The
                // relative part covers twelve significant digits, which matters for large
                // counters: near 42949672.95 the twelfth digit is already worth 0.0001.
                double published = std::strtod(str_buf, nullptr);
                double written = std::strtod(stored.c_str(), nullptr);
                // Six decimals on MQTT, twelve digits in the store.
                EXPECT_NEAR(published, written, 5e-7 + 1e-11 * std::fabs(written)) << str_buf << " vs " << line;
            }
            compared++;
        }
    }
    // Eighteen rows less the three voltage rows, times ten register pairs.
    EXPECT_EQ(compared, 15 * 10);
}

// Checks both results of one print_sun_row call: the console line, with address, raw registers, id
// right-aligned to 20 characters, value and unit, and the bare value text used as a JSON value.
TEST(RowLine, ConsoleAndValueTextByType)
{
    use_utc();
    // Rows built by hand, with ids the table does not have, so that these types are covered
    // whatever the table holds. The cases below keep references to them, so they must outlive the
    // case array.
    const t_mb_reg text_row{"Name", 30000, 2, "", 1, rgStr, "", "info", "hold", {}};
    const t_mb_reg bits_row{"Alarm2", 32009, 2, "", 1, rgB32, "", "stat", "hold", {}};
    const t_mb_reg plain_i32{"Raw", 30010, 2, "", 1, rgI32, "W", "data", "hold", {}};
    struct Case {
        const t_mb_reg &row;
        uint16_t r0, r1;
        std::string console;
        const char *str_buf;
    } cases[] = {
        {row_of("Temp"), 65526, 0,
         "SUN2K:      32087\t65526\t\tSUN2K:                 Temp \t-1.000000 \xC2\xB0"
         "C\n",
         "-1.000000"},
        {row_of("PV_P"), 65535, 65416, "SUN2K:      32064\t65535\t65416\tSUN2K:                 PV_P \t-0.120000 kW\n",
         "-0.120000"},
        {row_of("PV_P"), 0, 1234, "SUN2K:      32064\t0\t1234\tSUN2K:                 PV_P \t1.234000 kW\n",
         "1.234000"},
        {row_of("P_accum"), 18, 54919, "SUN2K:      32106\t18\t54919\tSUN2K:              P_accum \t12345.670000 kWh\n",
         "12345.670000"},
        {row_of("Frequency"), 5001, 0, "SUN2K:      32085\t5001\t\tSUN2K:            Frequency \t50.010000 Hz\n",
         "50.010000"},
        {row_of("Status"), 512, 0, "SUN2K:      32089\t512\t\tSUN2K:               Status \t512 \n", "512"},
        {row_of("State1"), 512, 0, "SUN2K:      32000\t512\t\tSUN2K:               State1 \t512: \n", "512"},
        {row_of("Time"), 0, 0, "SUN2K:      40000\t0\t0\tSUN2K:                 Time \tThu Jan  1 00:00:00 1970\n",
         "\"Thu Jan  1 00:00:00 1970\""},
        {row_of("Start"), 25939, 61696,
         "SUN2K:      32091\t25939\t61696\tSUN2K:                Start \tTue Nov 14 22:13:20 2023\n",
         "\"Tue Nov 14 22:13:20 2023\""},
        {text_row, 0x4142, 0x4344, "SUN2K:      30000\t16706\t17220\tSUN2K:                 Name \tABCD\n \n", ""},
        {bits_row, 1, 65535, "SUN2K:      32009\t1\t65535\tSUN2K:               Alarm2 \t1:65535: \n", "65535"},
        {plain_i32, 65535, 65535, "SUN2K:      30010\t65535\t65535\tSUN2K:                  Raw \t-1 W\n", "-1"},
    };
    // Worked cases: Temp 65526 is -10 as a signed 16-bit value and -1.0 after scale 10. PV_P
    // 65535, 65416 is -120 as a signed 32-bit value, hence -0.12 kW. Start 25939, 61696 is
    // 1700000000 seconds, the evening of 14 November 2023. The text row takes 0x4142 high byte
    // first, giving A and then B.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.console);
        const uint16_t reg[2] = {c.r0, c.r1};
        // Cleared first, because the text row is expected to yield an empty value string, and a
        // leftover byte would hide whether it does.
        char str_buf[str_buf_size] = {};
        Capture cap;
        print_sun_row(c.row, reg, str_buf);
        cap.finish();
        EXPECT_EQ(cap.out, c.console);
        EXPECT_STREQ(str_buf, c.str_buf);
    }
}

// Runs every table row over all 64 pairs of the edge values and checks two promises about the
// value text: it ends within its buffer, and it can be placed behind a key as a JSON value without
// further quoting.
TEST(RowLine, NoRegisterValueOverflowsOrBreaksJson)
{
    use_utc();
    // Neighbours of the places where the sign flips or the number of digits changes, used for the
    // high and the low register alike.
    const uint16_t edges[] = {0, 1, 9, 10, 0x7FFF, 0x8000, 0xFFF6, 0xFFFF};
    for (const t_mb_reg &row : mbReg) {
        for (uint16_t r0 : edges) {
            for (uint16_t r1 : edges) {
                const uint16_t reg[2] = {r0, r1};
                // Eight bytes more than the function may use. They keep the 0x55 pattern while the
                // usable part is zeroed, so a write past the end changes the first byte behind it.
                char str_buf[str_buf_size + 8];
                memset(str_buf, 0x55, sizeof str_buf);
                str_buf[0] = '\0';
                memset(str_buf, 0, str_buf_size);
                Capture cap;
                print_sun_row(row, reg, str_buf);
                cap.finish();
                SCOPED_TRACE(std::string(row.reg_id) + " " + std::to_string(r0) + " " + std::to_string(r1));
                EXPECT_EQ(str_buf[str_buf_size], 0x55) << "written past the 32 bytes";
                EXPECT_LT(strlen(str_buf), str_buf_size);
                // The text goes in unquoted, so a number must be plain digits and a date must
                // bring its own quotes. An empty text would give a key without a value, which the
                // parser refuses.
                std::string payload = std::string("{\"") + row.reg_id + "\":" + str_buf + "}";
                EXPECT_TRUE(nlohmann::json::accept(payload)) << payload;
            }
        }
    }
}

// ---- the cycle ----

class InverterFixture : public LiveFixture
{
  protected:
    // googletest builds a new fixture object for each test, so the loop state does not carry over
    // between tests. The register table is global and does, which is why SetUp clears it.
    s_loop_state st;

    void SetUp() override
    {
        // The base part comes first, so that the settings made below are the ones in force when
        // the test starts.
        LiveFixture::SetUp();
        loop_state_init(st);
        use_utc();
        // Without the meter the cycle leaves out its two waits. Tests that check those waits turn
        // this on again.
        do_orno = 0;
        for (t_mb_reg &row : mbReg)
            memset(row.buf_last_val, 0, sizeof row.buf_last_val);
    }

    // Every payload the inverter published parses as JSON.
    void expect_json_payloads()
    {
        for (const Message &m : sub->snapshot())
            EXPECT_TRUE(nlohmann::json::accept(m.payload)) << m.topic << " " << m.payload;
    }
};

// The table order without U_A, U_B and U_C, which are read as one block and published in a message
// of their own.
const char *const walked[] = {"Start",  "Shutdown", "Time",       "State1",    "Alarm1", "Status",  "Fault",  "PV_P",
                              "P_peak", "P_active", "P_reactive", "Frequency", "Temp",   "P_accum", "P_daily"};

TEST_F(InverterFixture, FullCycleReachesBrokerAndStore)
{
    Store store;
    influx_port = store.port;
    log_influx_data = 1;
    do_orno = 1;
    // Taken on both sides of the cycle to bracket the batch's timestamp, whose exact second cannot
    // be known beforehand.
    time_t before = time(nullptr);
    Capture cap;
    run_inverter_cycle(st);
    cap.finish();
    time_t after = time(nullptr);

    // A result of 0 from rfind with start position 0 means the output begins with this text, so
    // nothing may be printed before the wait.
    EXPECT_EQ(cap.out.rfind("\nSUN2K: Waiting 10 ms before SUN2K...\n\nSUN2K: === SUN2K Reading Started: ", 0), 0u);
    EXPECT_NE(cap.out.find("SUN2K: Voltages: U_A=231.4 V, U_B=230.8 V, U_C=232.1 V\n"
                           "SUN2K: MQTT: Published voltages\n"),
              std::string::npos);
    // The two texts are searched as one string, which also fixes the order: the wait comes
    // directly before the post.
    EXPECT_NE(cap.out.find("SUN2K: Waiting 1000 ms before the next ORNO cycle\nINFLUX: Sending data: "),
              std::string::npos);
    EXPECT_EQ(cap.err, "");

    // The batch echoed by --log: 18 lines in table order, one timestamp.
    size_t at = cap.out.find("INFLUX: Sending data: ");
    ASSERT_NE(at, std::string::npos);
    // 22 is the length of the text searched for above, so the cut starts at the first byte of the
    // batch.
    std::vector<std::string> lines = lines_of(cap.out.substr(at + 22));
    // Drops console output that follows the batch. If there were fewer than 18 lines it fills up
    // with empty ones, so the loop below fails on them instead of reading past the end.
    lines.resize(18);
    const char *starts[] = {"voltage,device=sun2k,phase=L1 value=231.399994 ",
                            "voltage,device=sun2k,phase=L2 value=230.800003 ",
                            "voltage,device=sun2k,phase=L3 value=232.100006 ",
                            "device_info,device=sun2k start_time=1699990000i ",
                            "device_info,device=sun2k shutdown_time=1699950000i ",
                            "device_info,device=sun2k device_time=1700000000i ",
                            "inverter_status,device=sun2k state1=512i ",
                            "inverter_status,device=sun2k alarm1=0i ",
                            "inverter_status,device=sun2k status=512i ",
                            "inverter_status,device=sun2k fault=0i ",
                            "power,device=sun2k,phase=total,kind=dc_input value=1.234 ",
                            "power,device=sun2k,phase=total,kind=active_peak_day value=3 ",
                            "power,device=sun2k,phase=total,kind=active value=1.18 ",
                            "power,device=sun2k,phase=total,kind=reactive value=-0.05 ",
                            "frequency,device=sun2k value=50.01 ",
                            "temperature,device=sun2k,sensor=internal value=45.3 ",
                            "energy,device=sun2k,phase=total,kind=yield_total value=12345.67 ",
                            "energy,device=sun2k,phase=total,kind=yield_daily value=15.23 "};
    // The stamp is taken from the first line and then expected on all 18, which proves that the
    // batch carries one common time rather than one per register.
    std::string stamp = lines[0].substr(lines[0].rfind(' ') + 1);
    EXPECT_GE(std::stoll(stamp), (long long)before);
    EXPECT_LE(std::stoll(stamp), (long long)after);
    for (size_t n = 0; n < 18; n++)
        EXPECT_EQ(lines[n], starts[n] + stamp);

    // One message for the voltage block and one for each of the 15 other rows.
    ASSERT_TRUE(sub->wait_for(16, 5000ms));
    std::vector<Message> got = sub->snapshot();
    ASSERT_EQ(got.size(), 16u);
    EXPECT_EQ(got[0].topic, "/energy/sun2k/U");
    EXPECT_EQ(got[0].payload, "{\"U_A\":231.399994,\"U_B\":230.800003,\"U_C\":232.100006}");
    // Message 0 is the voltage block, so row n of the walk is message n + 1; PV_P, at index 7, is
    // therefore message 8 below.
    for (size_t n = 0; n < 15; n++) {
        EXPECT_EQ(got[n + 1].topic, "/energy/SUN2K");
        nlohmann::json j = nlohmann::json::parse(got[n + 1].payload);
        EXPECT_TRUE(j.contains(walked[n])) << got[n + 1].payload;
    }
    EXPECT_EQ(got[1].payload, "{\"Start\":\"Tue Nov 14 19:26:40 2023\"}");
    EXPECT_EQ(got[8].payload, "{\"PV_P\":1.234000}");
    // The kept text is the value as published, quotes included. 1699990000 is 10000 seconds before
    // 22:13:20, which is 19:26:40.
    EXPECT_STREQ(row_of("Start").buf_last_val, "\"Tue Nov 14 19:26:40 2023\"");
    expect_json_payloads();

    std::vector<Sample> series = store.wait_series("{device=\"sun2k\"}", 18, 10000ms);
    ASSERT_EQ(series.size(), 18u);
    // The store reports milliseconds while the batch carries seconds. The one-element vector also
    // proves that each series received a single sample.
    for (const Sample &s : series)
        EXPECT_EQ(s.timestamps_ms, std::vector<long long>{std::stoll(stamp) * 1000});
}

// Each case is measured against a full cycle of 16 messages and 18 lines. Losing the voltage block
// costs one message but three lines; losing a single row costs one of each. A frequency of 0 is an
// ordinary value and costs nothing.
TEST_F(InverterFixture, FailuresSkipOnlyWhatTheyTouch)
{
    struct Case {
        const char *name;
        std::vector<std::string> script;
        std::string err;           // standard error, whole but for the per-attempt rejections
        size_t rejected_attempts;  // "SUN2K: Rejected voltage register 32070 ..." lines
        const char *missing_key;   // absent from /energy/SUN2K ("" for none)
        size_t messages;           // MQTT messages of the cycle
        size_t lines;              // batch lines
        const char *expect_in_out; // a line that must show
    } cases[] = {
        {"voltage block fails",
         {"fault exception 11 3 32069"},
         "SUN2K: voltage read failed after 11 attempts; not publishing\n"
         "SUN2K: Skipping voltages after failed or invalid readings\n",
         0,
         "",
         15,
         15,
         ""},
        {"voltage block rejected",
         {"set 3 32070 1499"},
         "SUN2K: voltage rejected after 11 attempts; not publishing\n"
         "SUN2K: Skipping voltages after failed or invalid readings\n",
         11,
         "",
         15,
         15,
         ""},
        {"a row fails every attempt",
         {"fault exception 11 3 32087"},
         "SUN2K: Temp read failed after 11 attempts; not publishing\n",
         0,
         "Temp",
         15,
         17,
         ""},
        {"night: frequency 0", {"set 3 32085 0"}, "", 0, "", 16, 18, "MQTT: Publishing {\"Frequency\":0.000000}\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one simulator, so each starts by removing the faults and restoring the
        // registers that another case changes.
        sim.cmd("clear");
        sim.cmd("set 3 32069 2314 2308 2321");
        sim.cmd("set 3 32085 5001");
        for (const std::string &line : c.script)
            sim.cmd(line);
        // Row 15 is Temp. The marker shows later that a failed read leaves the last value as it
        // was.
        strcpy(mbReg[15].buf_last_val, "old");
        // The subscriber and the simulator keep counting across cases, so only differences from
        // here on are meaningful.
        size_t before = sub->snapshot().size();
        long voltage_rows_before = sim.requests(3, 32070);

        HttpPeer peer(HttpPeer::reply, {"HTTP/1.1 204 No Content\r\n\r\n"});
        influx_port = peer.port;
        Capture cap;
        run_inverter_cycle(st);
        cap.finish();
        // Waits for the peer to finish, so that its recorded request is complete before it is read
        // below.
        peer.join();

        std::string err_rest;
        size_t rejected = 0;
        // Splits standard error in two: the rejections of single attempts are counted, all other
        // lines must match the case exactly. Register value 1499 is 149.9 V, just under the lower
        // limit of 150.0.
        for (const std::string &line : lines_of(cap.err)) {
            if (line.rfind("SUN2K: Rejected voltage register 32070: 149.9 V (150.0..280.0), attempt ", 0) == 0)
                rejected++;
            else
                err_rest += line + "\n";
        }
        EXPECT_EQ(rejected, c.rejected_attempts);
        EXPECT_EQ(err_rest, c.err);
        EXPECT_EQ(cap.out.find("SUN2K: Waiting"), std::string::npos) << "no waits without the meter";
        EXPECT_EQ(cap.out.rfind("SUN2K: === SUN2K Reading Started: ", 0), 0u);
        if (c.expect_in_out[0] != '\0') {
            EXPECT_NE(cap.out.find(c.expect_in_out), std::string::npos);
        }
        if (c.missing_key[0] != '\0') {
            // Rebuilds the start of a console line, where the id is padded to 20 characters: 16
            // spaces and then Temp.
            EXPECT_EQ(
                cap.out.find(std::string("SUN2K: ") + std::string(20 - strlen(c.missing_key), ' ') + c.missing_key),
                std::string::npos)
                << "no console line for a row not read";
            EXPECT_STREQ(mbReg[15].buf_last_val, "old");
        }
        EXPECT_EQ(sim.requests(3, 32070), voltage_rows_before) << "the voltage rows are never read one by one";

        ASSERT_TRUE(sub->wait_for(before + c.messages, 5000ms));
        // The wait above returns once enough messages are there; this pause gives a surplus one
        // time to arrive before the exact count.
        std::this_thread::sleep_for(200ms);
        std::vector<Message> got = sub->snapshot();
        EXPECT_EQ(got.size(), before + c.messages);
        for (size_t n = before; n < got.size(); n++) {
            if (c.missing_key[0] != '\0') {
                EXPECT_EQ(got[n].payload.find(std::string("\"") + c.missing_key + "\""), std::string::npos);
            }
        }
        // The blank line ends the HTTP headers, so what follows is the batch, with one newline for
        // each of its lines.
        size_t at = peer.request.find("\r\n\r\n");
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(count_of(peer.request.substr(at + 4), "\n"), c.lines) << peer.request;
    }
    expect_json_payloads();
}

} // namespace

namespace
{

// Without an answer the inverter is asked once per pass, so the meter keeps
// its rhythm; any reply (an exception too) brings the whole walk back. A row
// without any reply after the voltages is the same silence: the rows left
// are skipped, what was read is sent, and it is offline from that pass.
TEST_F(InverterFixture, SilentInverterIsAskedOncePerPassUntilItAnswers)
{
    // The meter is on so that the one second wait is printed when a batch is due; its absence then
    // shows that the pass ended early.
    do_orno = 1;
    const std::string no_answer = "SUN2K: No answer from the inverter; skipping its registers until it answers\n";
    const std::string answers = "SUN2K: The inverter answers again\n";
    // The cases form a sequence on one loop state: each starts with the silence its predecessor
    // left behind. This is why an unanswered voltage block costs 11 requests in the first case and
    // 1 in the second, and why their order must not change.
    struct Case {
        const char *name;
        std::vector<std::string> script; // run after "clear"
        long voltage_requests;
        long start_requests;    // the first row of the walk
        long shutdown_requests; // the second
        bool posted;            // the 1 s wait and the batch
        std::string err;
        size_t answers_lines;
        int silent_after;
        const char *batch_holds;
    } cases[] = {
        {"falls silent",
         {"fault silent 1000 3"},
         11,
         0,
         0,
         false,
         "SUN2K: voltage read failed after 11 attempts; not publishing\n"
         "SUN2K: Skipping voltages after failed or invalid readings\n" +
             no_answer,
         0,
         1,
         ""},
        {"stays silent", {"fault silent 1000 3"}, 1, 0, 0, false, "", 0, 1, ""},
        {"still silent", {"fault silent 1000 3"}, 1, 0, 0, false, "", 0, 1, ""},
        {"answers with exceptions",
         {"fault exception 1000 3 32069"},
         11,
         1,
         1,
         true,
         "SUN2K: voltage read failed after 11 attempts; not publishing\n"
         "SUN2K: Skipping voltages after failed or invalid readings\n",
         1,
         0,
         "device_info,device=sun2k start_time="},
        {"healthy", {}, 1, 1, 1, true, "", 0, 0, "device_info,device=sun2k start_time="},
        {"falls silent after its voltage block",
         {"after 3 32091 0 fault silent 1000 3"},
         1,
         11,
         0,
         true,
         "SUN2K: Start read failed after 11 attempts; not publishing\n" + no_answer,
         0,
         1,
         "voltage,device=sun2k,phase=L1 value="},
        {"asked once in the next pass", {"fault silent 1000 3"}, 1, 0, 0, false, "", 0, 1, ""},
    };
    // The exception case starts silent, so its first reply brings back the full 11 attempts and
    // the walk, and prints the line about answering again. The healthy case after it prints
    // nothing, because the silence is already over. In the case that falls silent at Start, that
    // row uses up 11 attempts, Shutdown is not asked, and the voltages already read are still
    // posted.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim.cmd("clear");
        for (const std::string &line : c.script)
            sim.cmd(line);
        long voltage_before = sim.requests(3, 32069);
        long start_row_before = sim.requests(3, 32091);
        long shutdown_row_before = sim.requests(3, 32093);
        ScriptedStore store({"HTTP/1.1 204 No Content\r\n\r\n"});
        influx_port = store.port;

        Capture cap;
        run_inverter_cycle(st);
        cap.finish();
        std::vector<std::string> posted = store.received();

        EXPECT_EQ(sim.requests(3, 32069) - voltage_before, c.voltage_requests);
        EXPECT_EQ(sim.requests(3, 32091) - start_row_before, c.start_requests);
        EXPECT_EQ(sim.requests(3, 32093) - shutdown_row_before, c.shutdown_requests);
        EXPECT_EQ(cap.out.find("SUN2K: Waiting 1000 ms before the next ORNO cycle") != std::string::npos, c.posted);
        EXPECT_EQ(cap.err, c.err);
        EXPECT_EQ(count_of(cap.out, answers), c.answers_lines);
        EXPECT_EQ(st.sun2k_silent, c.silent_after);
        EXPECT_EQ(stats.device[stats_inverter].online.load(), c.silent_after ? 0 : 1);
        // An assertion, because the lookup of the first body below needs it to exist.
        ASSERT_EQ(posted.size(), c.posted ? 1u : 0u);
        if (c.posted) {
            EXPECT_NE(posted[0].find(c.batch_holds), std::string::npos) << posted[0];
        }
    }
}

// The pauses on the shared line, as lower bounds: 10 ms after the voltage
// block and after each row read, and a second between the last request and
// the batch's post when the meter is polled too.
TEST_F(InverterFixture, InverterKeepsItsPausesOnTheLine)
{
    do_orno = 1;
    ScriptedStore store({"HTTP/1.1 204 No Content\r\n\r\n"});
    influx_port = store.port;
    size_t before = sim.logged().size();
    Capture quiet;
    run_inverter_cycle(st);
    quiet.finish();
    std::vector<LoggedRequest> all = sim.logged();
    // Keeps only the requests of this cycle: the voltage block and the 15 rows of the walk.
    std::vector<LoggedRequest> rows(all.begin() + (long)before, all.end());
    ASSERT_EQ(rows.size(), 16u);
    EXPECT_EQ(rows[0].addr, 32069);
    for (size_t n = 1; n < rows.size(); n++) {
        SCOPED_TRACE(rows[n].addr);
        // Times are in seconds, measured from request to request. The time for the reply is
        // included, so only a lower bound can be checked.
        EXPECT_GE(rows[n].at - rows[n - 1].at, 0.010);
    }
    ASSERT_EQ(store.arrivals.size(), 1u);
    EXPECT_GE(store.arrivals[0] - rows.back().at, 1.0);
}

} // namespace
