// The meter: spike filter, voltage rings, the fast voltage episode through
// the loop's pass logic, and the meter cycle against the simulator, a real
// broker and a store.

#include <cmath>
#include <cstring>
#include <optional>

#include <gtest/gtest.h>

#include "clock.hpp"
#include "kwharvest.hpp"
#include "settings.hpp"
#include "meter.hpp"
#include "mqtt_publisher.hpp"
#include "live_fixture.hpp"
#include "support.hpp"

using namespace kwtest;
using namespace std::chrono_literals;

namespace
{

// A state whose five references and fresh readings are the same steady values.
s_loop_state steady_state()
{
    s_loop_state st;
    // Sets up the whole state first; the assignments after it replace just the readings and their
    // references.
    loop_state_init(st);
    st.prev_voltage = st.current_voltage = {230.0f, 230.0f, 230.0f};
    st.prev_current = st.current_current = {10.0f, 10.0f, 10.0f};
    st.prev_power = st.current_power = {2.0f, 0.7f, 0.7f, 0.6f};
    st.prev_energy = st.current_energy = {100.0f, 33.0f, 33.0f, 34.0f};
    st.prev_freq = st.current_freq = {50.0f};
    // Marks the buffering pass as done, so the state looks like one that already has valid
    // references.
    st.first_run = 0;
    return st;
}

// The first field of each quantity: U1, I1, P_Tot, W_Tot, Freq.
float &first_field(s_loop_state &st, char q, bool prev)
{
    // Returns a reference, so a test can plant a value through it as well as read one. Frequency,
    // 'F', is handled by the default branch.
    switch (q) {
    case 'U':
        return prev ? st.prev_voltage.U1 : st.current_voltage.U1;
    case 'I':
        return prev ? st.prev_current.I1 : st.current_current.I1;
    case 'P':
        return prev ? st.prev_power.P_Tot : st.current_power.P_Tot;
    case 'W':
        return prev ? st.prev_energy.W_Tot : st.current_energy.W_Tot;
    default:
        return prev ? st.prev_freq.Freq : st.current_freq.Freq;
    }
}

// The same choice of field as above, taken from the record that goes out, so that sent values can
// be compared with reference or reading.
float sent_first_field(const s_meter_send &s, char q)
{
    switch (q) {
    case 'U':
        return s.send_voltage.U1;
    case 'I':
        return s.send_current.I1;
    case 'P':
        return s.send_power.P_Tot;
    case 'W':
        return s.send_energy.W_Tot;
    default:
        return s.send_freq.Freq;
    }
}

// Maps the same letters to the filter's flag for each quantity.
int spike_of(const s_meter_send &s, char q)
{
    switch (q) {
    case 'U':
        return s.spike_U;
    case 'I':
        return s.spike_I;
    case 'P':
        return s.spike_P;
    case 'W':
        return s.spike_W;
    default:
        return s.spike_F;
    }
}

// NaN is not equal to itself, so a plain comparison would fail the cases in which a NaN is meant
// to be passed on unchanged.
bool same(float a, float b)
{
    return (std::isnan(a) && std::isnan(b)) || a == b;
}

// For each quantity, values on both sides of its band are tried. Voltage 150 allows 120 either
// way, current 10 allows 8, both 80 percent. Energy 100 may rise to 180 but not fall at all.
// Frequency 50 allows 2.5, which is 5 percent. A reference of zero, negative zero included for
// current, or a NaN on either side raises no spike.
TEST(SpikeFilter, BandsAndReferenceRules)
{
    const float nan = std::nanf("");
    struct Case {
        char q;
        float ref, cur;
        int spike;
    } cases[] = {
        {'U', 150.0f, 270.0f, 0}, {'U', 150.0f, 270.1f, 1}, {'U', 150.0f, 30.0f, 0}, {'U', 150.0f, 29.9f, 1},
        {'I', 10.0f, 18.0f, 0},   {'I', 10.0f, 2.0f, 0},    {'I', 10.0f, 18.1f, 1},  {'I', 10.0f, 1.9f, 1},
        {'I', 5.0f, 0.0f, 1},     {'I', 0.0f, 60.0f, 0},    {'I', -0.0f, 60.0f, 0},  {'P', 2.0f, 3.5f, 0},
        {'P', 2.0f, 0.5f, 0},     {'P', 2.0f, 3.7f, 1},     {'P', 2.0f, 0.3f, 1},    {'P', 2.0f, -0.5f, 1},
        {'P', -2.0f, -3.5f, 0},   {'P', -2.0f, -3.7f, 1},   {'P', 0.0f, 9.0f, 0},    {'W', 100.0f, 100.0f, 0},
        {'W', 100.0f, 180.0f, 0}, {'W', 100.0f, 180.1f, 1}, {'W', 100.0f, 99.9f, 1}, {'W', 0.0f, 5000.0f, 0},
        {'W', 100.0f, nan, 0},    {'W', nan, 50.0f, 0},     {'F', 50.0f, 52.5f, 0},  {'F', 50.0f, 47.5f, 0},
        {'F', 50.0f, 52.6f, 1},   {'F', 50.0f, 47.4f, 1},   {'F', 0.0f, 60.0f, 0},   {'U', nan, 230.0f, 0},
    };
    // In the order U, I, P, W, F, because the check at the end of the loop uses a letter's
    // position in that string as the index.
    const char *messages[] = {"ORNO: Voltage spike detected. Sending previous values.\n",
                              "ORNO: Current spike detected. Sending previous values.\n",
                              "ORNO: Power spike detected. Sending previous values.\n",
                              "ORNO: Energy spike/drop detected. Sending previous values.\n",
                              "ORNO: Frequency spike detected. Sending previous values.\n"};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(1, c.q) + " ref " + std::to_string(c.ref) + " cur " + std::to_string(c.cur));
        // Starts from a steady state, so the quantity under test is the only one that differs from
        // its reference.
        s_loop_state st = steady_state();
        first_field(st, c.q, true) = c.ref;
        first_field(st, c.q, false) = c.cur;
        s_meter_send s{};
        Capture cap;
        apply_spike_filter(st, s);
        cap.finish();

        // The quantity under test must show the expected flag and the four others none.
        for (char q : std::string("UIPWF"))
            EXPECT_EQ(spike_of(s, q), q == c.q ? c.spike : 0) << q;
        // On a spike the old reference goes out, otherwise the fresh reading.
        EXPECT_TRUE(same(sent_first_field(s, c.q), c.spike ? c.ref : c.cur));
        // Energy and frequency keep their reference through a spike.
        bool keeps = c.spike && (c.q == 'W' || c.q == 'F');
        // Voltage, current and power take the fresh reading as their new reference even on a
        // spike, so a lasting jump is held back for one pass only.
        EXPECT_TRUE(same(first_field(st, c.q, true), keeps ? c.ref : c.cur));
        EXPECT_EQ(cap.out, c.spike ? messages[std::string("UIPWF").find(c.q)] : "");
    }
}

// A jump in L2 alone replaces all three voltages: L1 goes out as 230 although 231 was read. Mixing
// old and new phases would give a record that was never measured.
TEST(SpikeFilter, OnePhaseSendsTheWholePreviousRecord)
{
    s_loop_state st = steady_state();
    st.current_voltage = {231.0f, 500.0f, 232.0f};
    st.current_power.P1 = 9.0f; // a spike in P1 alone is not looked at
    s_meter_send s{};
    Capture cap;
    apply_spike_filter(st, s);
    cap.finish();
    EXPECT_EQ(s.spike_U, 1);
    EXPECT_EQ(s.send_voltage.U1, 230.0f);
    EXPECT_EQ(s.send_voltage.U3, 230.0f);
    // The reference has moved on to the reading that was held back, 500 V included, so the next
    // pass is compared with that.
    EXPECT_EQ(st.prev_voltage.U2, 500.0f);
    // Only the total is watched for power, so a P1 of 9.0 passes and is sent as read.
    EXPECT_EQ(s.spike_P, 0);
    EXPECT_EQ(s.send_power.P1, 9.0f);
    EXPECT_EQ(cap.out, "ORNO: Voltage spike detected. Sending previous values.\n");
}

TEST(SpikeFilter, HeldJumpsAcrossPasses)
{
    // A current falling to 0 is held once, then that phase is exempt.
    s_loop_state st = steady_state();
    st.current_current = {0.0f, 10.0f, 10.0f};
    s_meter_send s{};
    Capture cap;
    apply_spike_filter(st, s);
    EXPECT_EQ(s.spike_I, 1);
    // After the held pass the reference for this phase is 0, and nothing is compared with a zero
    // reference. The step from 0 to 7 A therefore goes straight through.
    st.current_current = {7.0f, 10.0f, 10.0f};
    apply_spike_filter(st, s);
    EXPECT_EQ(s.spike_I, 0);
    EXPECT_EQ(s.send_current.I1, 7.0f);

    // A counter that drops stays held on every pass, with the same values sent.
    st.current_energy = {40.0f, 13.0f, 13.0f, 14.0f};
    // The energy reference does not follow a held reading, so 40 is compared with 100 on each
    // pass. Repeating the pass shows that neither the reference nor the values sent drift.
    for (int pass = 0; pass < 3; pass++) {
        SCOPED_TRACE(pass);
        apply_spike_filter(st, s);
        EXPECT_EQ(s.spike_W, 1);
        EXPECT_EQ(s.send_energy.W_Tot, 100.0f);
        EXPECT_EQ(s.send_energy.W1, 33.0f);
        EXPECT_EQ(st.prev_energy.W_Tot, 100.0f);
    }
    cap.finish();
    EXPECT_EQ(count_of(cap.out, "ORNO: Energy spike/drop detected. Sending previous values.\n"), 3u);

    // Several spikes in one pass are told in the order U, I, P, W, F.
    st = steady_state();
    // Set in the reverse of the expected order, so the order of the messages can only come from
    // the filter itself.
    st.current_freq.Freq = 60.0f;
    st.current_power.P_Tot = 9.0f;
    st.current_voltage.U3 = 20.0f;
    Capture cap2;
    apply_spike_filter(st, s);
    cap2.finish();
    EXPECT_EQ(cap2.out, "ORNO: Voltage spike detected. Sending previous values.\n"
                        "ORNO: Power spike detected. Sending previous values.\n"
                        "ORNO: Frequency spike detected. Sending previous values.\n");
}

// The sample joins the ring before the average is taken. With 230 stored, 255 gives an average of
// 242.5 and a deviation of 5.15 percent, while 254 gives 242 and 4.96. In a full ring the average
// hardly moves: 243 against 231.08 is 5.16 percent, 242 against 231 is 4.76. A first sample equals
// its own average and cannot deviate.
TEST(VoltageRings, FivePercentAgainstTheRingAverage)
{
    struct Case {
        const char *name;
        std::vector<float> history; // earlier samples of the deviating phase
        float sample;
        int phase; // 0..2: the phase that gets `sample`; the others read 230
        int read_U;
        int found;
    } cases[] = {
        {"first sample", {}, 300.0f, 0, 1, 0},
        {"230 then 255", {230.0f}, 255.0f, 0, 1, 1},
        {"230 then 254", {230.0f}, 254.0f, 0, 1, 0},
        {"full, up 243", std::vector<float>(11, 230.0f), 243.0f, 0, 1, 1},
        {"full, up 242", std::vector<float>(11, 230.0f), 242.0f, 0, 1, 0},
        {"full, down 217", std::vector<float>(11, 230.0f), 217.0f, 0, 1, 1},
        {"full, down 218", std::vector<float>(11, 230.0f), 218.0f, 0, 1, 0},
        {"L3 alone", std::vector<float>(11, 230.0f), 250.0f, 2, 1, 1},
        {"L2 alone", {230.0f}, 255.0f, 1, 1, 1},
        {"failed read", {230.0f}, 255.0f, 0, 0, 0},
        {"wrapped rings", std::vector<float>(30, 230.0f), 243.0f, 0, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        s_loop_state st;
        loop_state_init(st);
        for (float h : c.history) {
            // The phase is picked by offset from U1, which relies on U1, U2 and U3 lying next to
            // each other in the struct.
            s_voltage v{230.0f, 230.0f, 230.0f};
            (&v.U1)[c.phase] = h;
            voltage_buffer_push(st, v);
        }
        // Kept to show whether the check itself adds the sample to the ring.
        int items_before = st.voltage_buffer_items;
        s_voltage v{230.0f, 230.0f, 230.0f};
        (&v.U1)[c.phase] = c.sample;
        EXPECT_EQ(voltage_fluctuation_found(st, c.read_U, v), c.found);
        // A good reading adds one item until the ring is full. After a failed read the count stays
        // as it was, so an invalid value does not enter the average.
        EXPECT_EQ(st.voltage_buffer_items, c.read_U ? std::min(items_before + 1, ring_size) : items_before);
    }
}

// Samples 200 to 212 go into twelve slots. The last one wraps round to slot 0 and replaces 200,
// the next write position is 1, and the item count stays at 12.
TEST(VoltageRings, ThirteenthSampleOverwritesSlotZero)
{
    s_loop_state st;
    loop_state_init(st);
    for (int n = 0; n < 13; n++)
        voltage_buffer_push(st, {200.0f + (float)n, 0.0f, 0.0f});
    EXPECT_EQ(st.voltage_buffer_items, 12);
    EXPECT_EQ(st.voltage_buffer_index, 1);
    EXPECT_EQ(st.voltage_buffer_L1[0], 212.0f);
    EXPECT_EQ(st.voltage_buffer_L1[11], 211.0f);
}

// ---- against the simulator, a broker and a store or HTTP peer ----

class MeterFixture : public LiveFixture
{
  protected:
    s_loop_state st;

    // Turns the inverter off, so that requests, messages and batches in these tests come from the
    // meter alone, and starts each test with the buffering first pass still ahead.
    void SetUp() override
    {
        LiveFixture::SetUp();
        do_sun2k = 0;
        loop_state_init(st);
    }

    struct Output {
        std::string out, err;
    };

    // Runs one meter cycle on the shared state and returns what it wrote to both streams. Calls
    // build on each other: the first after loop_state_init only buffers, the next one publishes.
    Output pass_output()
    {
        Capture cap;
        run_meter_cycle(st);
        cap.finish();
        return {cap.out, cap.err};
    }

    // For tests that need only standard output, or only the effect of the pass on the state.
    std::string pass() { return pass_output().out; }
};

// In the order of publishing, since messages are matched by index. The values are single-precision
// floats printed with six decimals, which is why 230.1 appears as 230.100006.
const char *const default_payloads[][2] = {
    {"/energy/orno/U", "{\"U1\":230.100006,\"U2\":229.899994,\"U3\":231.000000}"},
    {"/energy/orno/I", "{\"I1\":1.500000,\"I2\":2.000000,\"I3\":0.800000}"},
    {"/energy/orno/P", "{\"P_Tot\":0.980000,\"P1\":0.330000,\"P2\":0.450000,\"P3\":0.200000}"},
    {"/energy/orno/W", "{\"W_Tot\":3703.500000,\"W1\":1234.500000,\"W2\":1234.000000,\"W3\":1235.000000}"},
    {"/energy/orno/Hz", "50.000000"},
};

TEST_F(MeterFixture, FirstPassBuffersThenPassesPublishAndWrite)
{
    Store store;
    influx_port = store.port;

    std::string first = pass();
    // With no earlier reading to compare against, the first pass only fills the references: no
    // value lines, no messages.
    EXPECT_NE(first.find("ORNO: First run, buffering initial measurements.\n"), std::string::npos);
    EXPECT_EQ(first.find("ORNO: Voltages:"), std::string::npos);
    EXPECT_EQ(first.find("ORNO: MQTT:"), std::string::npos);

    time_t before = time(nullptr);
    std::string second = pass();
    time_t after = time(nullptr);
    size_t at = second.find("ORNO: Voltages:");
    ASSERT_NE(at, std::string::npos) << second;
    // Compares everything from the voltages to the end of the output, so an extra or misplaced
    // line fails as well.
    EXPECT_EQ(second.substr(at), "ORNO: Voltages: L1=230.1 V, L2=229.9 V, L3=231.0 V\n"
                                 "ORNO: MQTT: Published voltages\n"
                                 "ORNO: Currents: L1=1.50 A, L2=2.00 A, L3=0.80 A\n"
                                 "ORNO: MQTT: Published currents\n"
                                 "ORNO: Power: Total=0.980 kW, L1=0.330 kW, L2=0.450 kW, L3=0.200 kW\n"
                                 "ORNO: MQTT: Published power\n"
                                 "ORNO: Energy: Total=3703.500 kWh, L1=1234.500 kWh, L2=1234.000 kWh, L3=1235.000 kWh\n"
                                 "ORNO: MQTT: Published energy\n"
                                 "ORNO: Frequency: 50.0000 Hz\n"
                                 "ORNO: MQTT: Published frequency\n");
    ASSERT_TRUE(sub->wait_for(5, 5000ms));
    std::vector<Message> got = sub->snapshot();
    ASSERT_EQ(got.size(), 5u) << "the first pass publishes nothing";
    for (size_t n = 0; n < 5; n++) {
        EXPECT_EQ(got[n].topic, default_payloads[n][0]);
        EXPECT_EQ(got[n].payload, default_payloads[n][1]);
    }

    // Three voltages, three currents, four power values, four energy values and the frequency make
    // 15 series.
    std::vector<Sample> series = store.wait_series("{device=\"orno\"}", 15, 10000ms);
    ASSERT_EQ(series.size(), 15u);
    for (const Sample &s : series) {
        // A single sample per series proves that the buffering pass wrote nothing to the store.
        ASSERT_EQ(s.timestamps_ms.size(), 1u);
        EXPECT_GE(s.timestamps_ms[0], before * 1000LL);
        EXPECT_LE(s.timestamps_ms[0], after * 1000LL);
    }

    // A current spike: the previous currents go to MQTT, none to the store.
    sim.set_float(2, 22, 3.0f);
    std::this_thread::sleep_for(1100ms); // a new second for the store
    // The current in L1 has doubled from 1.5 to 3.0 A, outside the 80 percent band, so this pass
    // holds the currents back.
    std::string third = pass();
    EXPECT_NE(third.find("ORNO: Current spike detected. Sending previous values.\n"
                         "ORNO: Voltages:"),
              std::string::npos)
        << third;
    EXPECT_NE(third.find("ORNO: Currents: L1=1.50 A, L2=2.00 A, L3=0.80 A\nORNO: MQTT: Published currents\n"),
              std::string::npos);
    ASSERT_TRUE(sub->wait_for(10, 5000ms));
    // The subscriber still gets a message on the topic, with the values of the pass before.
    EXPECT_EQ(sub->on_topic("/energy/orno/I").back().payload, default_payloads[1][1]);
    // Gives the store time to take in the batch of the third pass before it is exported.
    std::this_thread::sleep_for(500ms);
    for (const Sample &s : store.export_series("{device=\"orno\"}")) {
        SCOPED_TRACE(s.labels.at("__name__"));
        // Currents have the sample of the second pass only; the other series have one from each
        // publishing pass.
        EXPECT_EQ(s.values.size(), s.labels.at("__name__") == "current_value" ? 1u : 2u);
    }
}

// A quantity that could not be read is printed from its reference but neither published nor
// written, while the other four go on as usual. The batch then has 15 lines less those of the
// quantity: 12 without voltages or currents, 11 without power or energy, 14 without frequency.
TEST_F(MeterFixture, FailedAndRejectedReadsFallBackToTheReference)
{
    struct Case {
        const char *name;
        std::vector<std::string> script_before_first; // in force from the first pass on
        std::vector<std::string> script;              // in force for the second pass
        const char *err_line;                         // expected on standard error ("" for none)
        const char *out_line;                         // expected on standard output ("" for none)
        const char *printed;                          // the value line, then the skipped line
        const char *missing_topic;                    // not published on the second pass
        size_t lines;                                 // in the second pass's batch
    } cases[] = {
        {"voltage rejected",
         {},
         {"float 2 14 300"},
         "ORNO: Voltage rejected after 3 attempts\n",
         "",
         "ORNO: Voltages: L1=230.1 V, L2=229.9 V, L3=231.0 V\nORNO: MQTT: Skipping voltages - invalid values\n",
         "/energy/orno/U",
         12},
        {"voltage failed",
         {},
         {"fault exception 1 2 14"},
         "",
         "ORNO: Failed to read voltages: Slave device or server failure\n",
         "ORNO: Voltages: L1=230.1 V, L2=229.9 V, L3=231.0 V\nORNO: MQTT: Skipping voltages - invalid values\n",
         "/energy/orno/U",
         12},
        {"currents failed",
         {},
         {"fault exception 1 2 22"},
         "",
         "ORNO: Failed to read currents: Slave device or server failure\n",
         "ORNO: Currents: L1=1.50 A, L2=2.00 A, L3=0.80 A\nORNO: MQTT: Skipping currents - invalid values\n",
         "/energy/orno/I",
         12},
        {"power rejected",
         {},
         {"float 2 34 -11"},
         "ORNO: Power rejected after 3 attempts\n",
         "",
         "ORNO: Power: Total=0.980 kW, L1=0.330 kW, L2=0.450 kW, L3=0.200 kW\n"
         "ORNO: MQTT: Skipping power - invalid values\n",
         "/energy/orno/P",
         11},
        {"frequency rejected",
         {},
         {"float 2 20 nan"},
         "ORNO: Frequency rejected after 3 attempts\n",
         "",
         "ORNO: Frequency: 50.0000 Hz\nORNO: MQTT: Skipping frequency - invalid value\n",
         "/energy/orno/Hz",
         14},
        // Energy is not republished from the reference after a failed read.
        {"energy failed",
         {},
         {"fault exception 1 2 256"},
         "",
         "ORNO: Failed to read energy: Slave device or server failure\n",
         "ORNO: Energy: Total=3703.500 kWh, L1=1234.500 kWh, L2=1234.000 kWh, L3=1235.000 kWh\n"
         "ORNO: MQTT: Skipping energy - invalid values\n",
         "/energy/orno/W",
         11},
        {"energy never read",
         {"fault exception 10 2 256"},
         {},
         "",
         "ORNO: Failed to read energy: Slave device or server failure\n",
         "ORNO: Energy: Total=0.000 kWh, L1=0.000 kWh, L2=0.000 kWh, L3=0.000 kWh\n"
         "ORNO: MQTT: Skipping energy - invalid values\n",
         "/energy/orno/W",
         11},
        {"energy phase negative",
         {},
         {"float 2 258 -1"},
         "",
         "",
         "ORNO: Energy: Total=3703.500 kWh, L1=-1.000 kWh, L2=1234.000 kWh, L3=1235.000 kWh\n"
         "VALIDATE: WARNING: Value -1.00 out of range [0.00, 1000000.00]\n"
         "ORNO: MQTT: Skipping energy - invalid values\n",
         "/energy/orno/W",
         11},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim.cmd("clear");
        // Each value takes two registers, so the three phases sit at 14, 16 and 18. Writing them
        // anew undoes the 300 V of the first case.
        for (int a : {14, 16, 18})
            sim.set_float(2, a, a == 14 ? 230.1f : a == 16 ? 229.9f : 231.0f);
        // One command fills ten values in a row: the frequency at 20, the currents from 22 and the
        // power values from 28.
        sim.cmd("float 2 20 50.0 1.5 2.0 0.8 0.98 0.33 0.45 0.2");
        sim.cmd("float 2 256 3703.5 1234.5 1234.0 1235.0");
        for (const std::string &line : c.script_before_first)
            sim.cmd(line);
        // Makes the next pass a first pass again, so the references come from this case's own
        // readings and not from the case before.
        loop_state_init(st);
        pass();
        // Applied after the buffering pass, so the references are good and only the second pass
        // meets the fault. The energy fault that is set earlier covers both passes, which leaves a
        // reference of zeros to print.
        for (const std::string &line : c.script)
            sim.cmd(line);
        size_t before = sub->snapshot().size();

        HttpPeer peer(HttpPeer::reply, {"HTTP/1.1 204 No Content\r\n\r\n"});
        influx_port = peer.port;
        // The peer answers one request, and this pass is the one that posts.
        Output cap = pass_output();
        peer.join();

        // An empty text stands for nothing to check; searching for it would succeed anywhere and
        // prove nothing.
        if (c.err_line[0] != '\0') {
            EXPECT_NE(cap.err.find(c.err_line), std::string::npos) << cap.err;
        }
        if (c.out_line[0] != '\0') {
            EXPECT_NE(cap.out.find(c.out_line), std::string::npos) << cap.out;
        }
        EXPECT_NE(cap.out.find(c.printed), std::string::npos) << cap.out;
        // Five quantities less the one that is missing.
        ASSERT_TRUE(sub->wait_for(before + 4, 5000ms));
        std::this_thread::sleep_for(200ms);
        std::vector<Message> got = sub->snapshot();
        EXPECT_EQ(got.size(), before + 4);
        // Looks only at the messages of this pass, since the buffer still holds those of earlier
        // cases.
        for (size_t n = before; n < got.size(); n++)
            EXPECT_NE(got[n].topic, c.missing_topic);
        size_t at = peer.request.find("\r\n\r\n");
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(count_of(peer.request.substr(at + 4), "\n"), c.lines) << peer.request;
    }
}

// A spike of any quantity is published with the previous values and keeps
// its lines out of the store; the other quantities are written as usual. (A
// voltage has no case: one within 150 to 280 V never leaves the band of
// another.)
TEST_F(MeterFixture, SpikeOfAnyQuantityKeepsItsPointsOutOfTheStore)
{
    struct Case {
        const char *name;
        std::string spike; // simulator command after the first pass
        std::string held;  // start of the lines that must not be written
        const char *line;  // console line of the spike
        size_t lines;      // the batch's lines: 15 less the held ones
    } cases[] = {
        {"current", "float 2 22 3.0", "current,", "ORNO: Current spike detected.", 12},
        {"power", "float 2 28 1.9", "power,", "ORNO: Power spike detected.", 11},
        {"energy counter jump", "float 2 256 9000", "energy,", "ORNO: Energy spike/drop detected.", 11},
        {"energy counter drop", "float 2 256 3703.4", "energy,", "ORNO: Energy spike/drop detected.", 11},
        {"frequency", "float 2 20 53.0", "frequency,", "ORNO: Frequency spike detected.", 14},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Takes back the jump of the case before. Voltages are not touched by any case and need no
        // reset.
        sim.cmd("float 2 20 50.0 1.5 2.0 0.8 0.98 0.33 0.45 0.2");
        sim.cmd("float 2 256 3703.5 1234.5 1234.0 1235.0");
        loop_state_init(st);
        pass();
        // Comes after the buffering pass, so that the old value is the reference. Current rises by
        // 100 percent, power from 0.98 to 1.9 by 94, the counter from 3703.5 to 9000 by 143, all
        // above 80. A drop of 0.1 kWh is enough for energy, and 53 Hz is 6 percent above 50.
        sim.cmd(c.spike);
        ScriptedStore store({"HTTP/1.1 204 No Content\r\n\r\n"});
        influx_port = store.port;
        Output cap = pass_output();
        EXPECT_NE(cap.out.find(c.line), std::string::npos) << cap.out;
        std::vector<std::string> bodies = store.received();
        ASSERT_EQ(bodies.size(), 1u) << "the other quantities are written";
        std::vector<std::string> lines = lines_of(bodies[0]);
        // Checked together with the loop below: the count shows that nothing else was lost, the
        // loop that the held quantity is what was left out.
        EXPECT_EQ(lines.size(), c.lines) << bodies[0];
        for (const std::string &line : lines) {
            EXPECT_NE(line.rfind(c.held, 0), 0u) << line;
        }
    }
}

// Each quantity's limits, both ends allowed: a value at a limit is published
// (read twice, so that the spike filter has it as its reference), a value
// just beyond is rejected or skipped.
TEST_F(MeterFixture, ValuesAtTheLimitsPassAndJustBeyondDoNot)
{
    struct Case {
        const char *name;
        std::string values; // simulator command
        bool published;
        std::string line; // on standard output when published, else the rejection's
    } cases[] = {
        {"voltage 150", "float 2 14 150 150 150", true, "ORNO: MQTT: Published voltages"},
        {"voltage 280", "float 2 14 280 280 280", true, "ORNO: MQTT: Published voltages"},
        {"voltage 149.9", "float 2 14 149.9 230 230", false, "ORNO: Voltage rejected after 3 attempts"},
        {"voltage 280.1", "float 2 14 230 230 280.1", false, "ORNO: Voltage rejected after 3 attempts"},
        {"current 0", "float 2 22 0 0 0", true, "ORNO: MQTT: Published currents"},
        {"current 63", "float 2 22 63 63 63", true, "ORNO: MQTT: Published currents"},
        {"current -0.1", "float 2 22 -0.1 1 1", false, "ORNO: Current rejected after 3 attempts"},
        {"current 63.1", "float 2 22 1 1 63.1", false, "ORNO: Current rejected after 3 attempts"},
        {"power -10", "float 2 28 -10 -10 -10 -10", true, "ORNO: MQTT: Published power"},
        {"power 10", "float 2 28 10 10 10 10", true, "ORNO: MQTT: Published power"},
        {"power -10.1", "float 2 28 -10.1 1 1 1", false, "ORNO: Power rejected after 3 attempts"},
        {"power 10.1", "float 2 28 1 1 1 10.1", false, "ORNO: Power rejected after 3 attempts"},
        {"frequency 47", "float 2 20 47", true, "ORNO: MQTT: Published frequency"},
        {"frequency 53", "float 2 20 53", true, "ORNO: MQTT: Published frequency"},
        {"frequency 46.9", "float 2 20 46.9", false, "ORNO: Frequency rejected after 3 attempts"},
        {"frequency 53.1", "float 2 20 53.1", false, "ORNO: Frequency rejected after 3 attempts"},
        {"energy 0", "float 2 256 0 0 0 0", true, "ORNO: MQTT: Published energy"},
        {"energy 1000000", "float 2 256 1000000 1000000 1000000 1000000", true, "ORNO: MQTT: Published energy"},
        {"energy 1000001", "float 2 256 1000001 1 1 1", false, "ORNO: MQTT: Skipping energy - invalid values"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim.cmd("float 2 14 230.1 229.9 231.0");
        sim.cmd("float 2 20 50.0 1.5 2.0 0.8 0.98 0.33 0.45 0.2");
        sim.cmd("float 2 256 3703.5 1234.5 1234.0 1235.0");
        // Sent after the defaults, so it overrides just the registers of the quantity under test
        // and the rest stay within their limits.
        sim.cmd(c.values);
        loop_state_init(st);
        pass();
        // The second pass is the one that publishes. Its reference equals its reading, so a value
        // at a limit cannot be held back as a spike.
        Output cap = pass_output();
        // Rejections go to standard error, but energy out of range is reported on standard output
        // as a skipped publication. The prefix of the expected line therefore decides which stream
        // is searched.
        if (c.published || c.line.rfind("ORNO: MQTT:", 0) == 0) {
            EXPECT_NE(cap.out.find(c.line + "\n"), std::string::npos) << cap.out;
        } else {
            EXPECT_NE(cap.err.find(c.line + "\n"), std::string::npos) << cap.err;
        }
    }
}

// The pauses on the shared line are at least what they must be; how much
// longer they take is a benchmark's business.
TEST_F(MeterFixture, MeterBlocksKeepTheirPausesOnTheLine)
{
    pass();
    std::vector<LoggedRequest> requests = sim.logged();
    // One request per block: voltages at 14, currents at 22, power at 28, energy at 256 and the
    // frequency at 20 last. A repeated attempt would change the count.
    ASSERT_EQ(requests.size(), 5u);
    struct Gap {
        int from, to;
        double at_least;
    } gaps[] = {{14, 22, 0.100}, {22, 28, 0.100}, {28, 256, 0.100}, {256, 20, 0.010}};
    // Each entry pairs two neighbouring requests, so the loop checks the order of the blocks along
    // with the pauses: 100 ms between the first four and 10 ms before the frequency.
    for (size_t n = 0; n < 4; n++) {
        SCOPED_TRACE(gaps[n].from);
        EXPECT_EQ(requests[n].addr, gaps[n].from);
        EXPECT_EQ(requests[n + 1].addr, gaps[n].to);
        EXPECT_GE(requests[n + 1].at - requests[n].at, gaps[n].at_least);
    }
}

TEST_F(MeterFixture, NothingReadNothingSent)
{
    pass();
    // Five exceptions, one for each block the meter cycle reads, so that the whole pass comes back
    // without a single reading.
    sim.cmd("fault exception 5 2");
    size_t before = sub->snapshot().size();
    Output cap = pass_output();
    // No batch is posted: a connection attempt would report the refused port.
    EXPECT_EQ(cap.err.find("INFLUX:"), std::string::npos) << cap.err;
    // Each of the five quantities reports its own skip, although good references from the first
    // pass are available.
    EXPECT_EQ(count_of(cap.out, "ORNO: MQTT: Skipping"), 5u);
    // Leaves time for a message that must not come before the count is compared.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(sub->snapshot().size(), before);
}

// ---- the episode through the loop's pass logic ----

TEST_F(MeterFixture, FastEpisodeOpensSamplesAndCloses)
{
    // Long enough to outlast the detecting pass's own inverter cycle.
    fast_window_s = 4;
    Store store;
    influx_port = store.port;

    Capture cap1;
    // This pass reads 230.1 V and puts a first sample into the ring, the one the next voltage is
    // compared with.
    EXPECT_EQ(polling_pass(st), pass_end_rest) << "the first pass always rests";
    cap1.finish();

    // The average of 230.1 and 255 is 242.55, and 255 lies 5.13 percent above it, just over the
    // limit that opens the episode.
    sim.set_float(2, 14, 255.0f);
    do_sun2k = 1; // a detecting pass still polls the inverter
    Capture cap2;
    // The detecting pass ends with a pause instead of a rest, though it still does its full round
    // including the inverter.
    EXPECT_EQ(polling_pass(st), pass_end_pause);
    cap2.finish();
    do_sun2k = 1;
    EXPECT_NE(cap2.out.find("ORNO: Voltage fluctuation detected! Switching to high frequency polling for 4 "
                            "seconds.\n"),
              std::string::npos);
    EXPECT_NE(cap2.out.find("SUN2K: === SUN2K Reading Started"), std::string::npos);
    EXPECT_EQ(st.high_frequency_mode_active, 1);

    // Counted from after the detecting pass, so that its own inverter request is left out.
    long inverter_before = sim.requests(3, 32069);
    int fast = 0;
    Capture cap3;
    pass_end end;
    // Keeps the result of the first pass that is not a fast one, for the check below. The limit of
    // 1000 ends the loop should the window never close.
    while ((end = polling_pass(st)) == pass_end_fast && fast < 1000)
        fast++;
    cap3.finish();
    EXPECT_GT(fast, 2);
    // Each fast pass prints and publishes exactly once, so both counts must equal the number of
    // passes.
    EXPECT_EQ(count_of(cap3.out, "ORNO: Fast voltage reading mode active\n"), (size_t)fast);
    EXPECT_EQ(count_of(cap3.out, "ORNO: MQTT: Published fast voltage readings\n"), (size_t)fast);
    // The pass after the window is the Closing pass: no new fluctuation, so "off".
    EXPECT_EQ(end, pass_end_rest);
    EXPECT_NE(cap3.out.find("ORNO: High frequency mode ended after 4 seconds.\n"), std::string::npos);
    // By now the ring holds mostly 255 V, so a steady 255 no longer deviates and the episode can
    // end.
    EXPECT_EQ(st.high_frequency_mode_active, 0);
    EXPECT_EQ(sim.requests(3, 32069), inverter_before + 1) << "only the Closing pass polls the inverter";

    ASSERT_TRUE(sub->wait_for_topic("/energy/orno/fluct", 2, 5000ms));
    std::vector<Message> fluct = sub->on_topic("/energy/orno/fluct");
    EXPECT_EQ(fluct[0].payload, "on");
    EXPECT_EQ(fluct[1].payload, "off");
    // Fast readings share the topic of the normal voltages, whose own messages may add to the
    // count.
    EXPECT_GE(sub->on_topic("/energy/orno/U").size(), (size_t)fast);

    std::vector<Sample> events = store.wait_series("voltage_event_active", 1, 5000ms);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].labels.at("event"), "fluctuation");
    // The episode leaves two points in one series, 1 at its start and 0 at its end; the samples
    // between them are no events.
    ASSERT_EQ(events[0].values.size(), 2u);
    EXPECT_EQ(events[0].values[0], 1.0);
    EXPECT_EQ(events[0].values[1], 0.0);
}

TEST_F(MeterFixture, ClosingPassWithANewFluctuationRenewsTheWindow)
{
    // A short window is enough here, because the inverter is off and does not use up any of it.
    fast_window_s = 1;
    do_sun2k = 0;
    Capture cap;
    polling_pass(st);
    sim.set_float(2, 14, 255.0f);
    EXPECT_EQ(polling_pass(st), pass_end_pause);
    // The voltage changes back only once the end time is reached. Dropping to 230 V earlier would
    // let fast passes fill the ring with it, and the pass after the window would find nothing new.
    while (polling_pass(st) == pass_end_fast) {
        // The window runs out; the next pass is the Closing pass.
        if (st.high_frequency_mode_end_time <= monotonic_seconds())
            sim.set_float(2, 14, 230.0f);
    }
    cap.finish();
    // The Closing pass read 230 V against rings full of 255 V: a new "on".
    EXPECT_EQ(count_of(cap.out, "ORNO: Voltage fluctuation detected!"), 2u) << cap.out;
    // A renewed window replaces the ending: the mode stays active and no closing line is printed.
    EXPECT_EQ(count_of(cap.out, "ORNO: High frequency mode ended"), 0u);
    EXPECT_EQ(st.high_frequency_mode_active, 1);
    ASSERT_TRUE(sub->wait_for_topic("/energy/orno/fluct", 2, 5000ms));
    std::this_thread::sleep_for(200ms);
    std::vector<Message> fluct = sub->on_topic("/energy/orno/fluct");
    // Exactly two messages, both "on": the episode is extended without an "off" in between.
    ASSERT_EQ(fluct.size(), 2u);
    EXPECT_EQ(fluct[0].payload, "on");
    EXPECT_EQ(fluct[1].payload, "on");
}

} // namespace
