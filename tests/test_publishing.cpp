// MQTT senders against a real broker, the line-protocol batch and schema,
// the HTTP write client against a scripted peer, and a round trip through
// a real store.

#include <cfloat>
#include <chrono>
#include <cstring>
#include <dlfcn.h>
#include <functional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <mosquitto.h>

#include "influx_client.hpp"
#include "influx_schema.hpp"
#include "inverter.hpp"
#include "settings.hpp"
#include "mqtt_publisher.hpp"
#include "support.hpp"

using namespace kwtest;
using namespace std::chrono_literals;

// The MQTT client's publish, slowed for the topic a test names when another
// thread than the test's hands it over (libmosquitto's network thread, after
// a reconnection): the test can then change the value meanwhile.
static std::atomic<const char *> slowed_topic{nullptr};
// Set by the delayed thread just before it sleeps and polled by the test, which so learns that a
// message is built but not yet handed to the library. Each case clears it again before it names a
// topic.
static std::atomic<bool> slowed_publish_waits{false};
// A plain variable, yet read safely across threads: the test writes it before it stores the atomic
// slowed_topic, and the wrapper reads it only after it has loaded a non-null topic.
static std::thread::id test_thread;
constexpr auto slowed_by = 500ms;

// A definition in the test program takes precedence over the shared library's, so the sender
// code's calls land here without any change to it. C linkage is needed for the symbol name to
// match. Calls that are not slowed pass straight through with their arguments and result
// unchanged.
extern "C" int mosquitto_publish(struct mosquitto *client, int *mid, const char *topic, int length, const void *payload,
                                 int qos, bool retain)
{
    using publish_call = int (*)(struct mosquitto *, int *, const char *, int, const void *, int, bool);
    // RTLD_NEXT looks for the symbol after this program in the search order and so finds the
    // library's function; calling mosquitto_publish by name here would recurse for ever. The
    // static keeps the address, so the lookup runs once even when two threads arrive together.
    static publish_call library = (publish_call)dlsym(RTLD_NEXT, "mosquitto_publish");
    // Loaded once into a local, because the test may reset the pointer at any moment: the null
    // check and strcmp must see the same value.
    const char *slowed = slowed_topic;
    // The topic is compared by content, since the sender's string need not be the test's pointer.
    // The test's own thread is exempt, so that its newer message can overtake the delayed one.
    if (slowed != nullptr && strcmp(topic, slowed) == 0 && std::this_thread::get_id() != test_thread) {
        // The flag goes up before the sleep. Raised afterwards, it would tell the test about the
        // window only once that window had closed.
        slowed_publish_waits = true;
        std::this_thread::sleep_for(slowed_by);
    }
    return library(client, mid, topic, length, payload, qos, retain);
}

namespace
{

// Hands out a reference into the global register table, not a copy, so a test can pass the very
// row to a sender and then look at the buf_last_val the sender left in it.
t_mb_reg &row_of(const char *id)
{
    for (t_mb_reg &row : mbReg)
        if (strcmp(row.reg_id, id) == 0)
            return row;
    // An identifier missing from the table ends the test with an exception, which is clearer than
    // comparing against some other row.
    throw std::runtime_error("no row");
}

// Gives each test a broker of its own, the client connected to it and one subscriber listening.
// The members' order matters: they are destroyed in reverse, so the subscriber goes before the
// broker it is attached to.
class BrokerFixture : public ::testing::Test
{
  protected:
    Broker broker;
    std::unique_ptr<Subscriber> sub;

    void SetUp() override
    {
        // The port has to be set before mqtt_setup, which takes no argument and finds the broker
        // through this setting.
        mqtt_port = broker.port;
        mqtt_setup();
        // Created before the test body sends anything: the readings are not retained, so a
        // subscriber that came after them would miss them.
        sub = std::make_unique<Subscriber>(broker.port);
    }
};

// All cases are sent first and compared afterwards, relying on the broker to deliver in sending
// order: message n belongs to case n. The odd decimals, such as 230.100006 for 230.1f, are the
// nearest float printed with six places.
TEST_F(BrokerFixture, SendersPublishTheirTopicsAndPayloadsByteForByte)
{
    // 31 characters: short enough to be published whole, but longer than the 29 that the row keeps
    // as its last value, so the two limits show separately.
    const std::string long31 = "1234567890123456789012345678901";
    // Long enough to overrun the payload buffer by itself: the 9 characters of {"Fault": leave
    // room for 118 of the 200 digits, and the closing brace is lost as well.
    const std::string long200(200, '7');
    // The widest text %f makes of a float, 47 characters. In the P case the first two values with
    // their keys take 109 characters and the third key 6 more, so the cut at 127 falls 12
    // characters into the third number. That is why three of the four values are enough to build
    // the expected text.
    const std::string huge = "-340282346638528859811704183484516925440.000000";
    struct Case {
        std::function<int()> send;
        const char *topic;
        std::string payload;
    } cases[] = {
        {[] { return mqtt_send_U(230.1f, 229.9f, 231.0f); }, "/energy/orno/U",
         "{\"U1\":230.100006,\"U2\":229.899994,\"U3\":231.000000}"},
        {[] { return mqtt_send_I(1.5f, 2.0f, 0.0f); }, "/energy/orno/I",
         "{\"I1\":1.500000,\"I2\":2.000000,\"I3\":0.000000}"},
        {[] { return mqtt_send_P(-1.5f, 0.33f, 0.45f, 0.2f); }, "/energy/orno/P",
         "{\"P_Tot\":-1.500000,\"P1\":0.330000,\"P2\":0.450000,\"P3\":0.200000}"},
        {[] { return mqtt_send_W(3703.5f, 1234.5f, 1234.0f, 1235.0f); }, "/energy/orno/W",
         "{\"W_Tot\":3703.500000,\"W1\":1234.500000,\"W2\":1234.000000,\"W3\":1235.000000}"},
        {[] { return mqtt_send_Hz(50.0f); }, "/energy/orno/Hz", "50.000000"},
        {[] { return mqtt_send_Hz(-FLT_MAX); }, "/energy/orno/Hz", "-340282346638528859811704183484516925440.000000"},
        {[] { return mqtt_send_SUN2K_U(231.4f, 230.8f, 232.1f); }, "/energy/sun2k/U",
         "{\"U_A\":231.399994,\"U_B\":230.800003,\"U_C\":232.100006}"},
        {[] { return mqtt_send("/energy/orno/fluct", "on"); }, "/energy/orno/fluct", "on"},
        {[] { return mqtt_send_SUN2K(&row_of("Temp"), "41.500000"); }, "/energy/SUN2K", "{\"Temp\":41.500000}"},
        {[=] { return mqtt_send_SUN2K(&row_of("PV_P"), long31.c_str()); }, "/energy/SUN2K",
         "{\"PV_P\":" + long31 + "}"},
        // Over-long text is cut to the buffer less its terminator.
        {[] { return mqtt_send_P(-FLT_MAX, -FLT_MAX, -FLT_MAX, -FLT_MAX); }, "/energy/orno/P",
         ("{\"P_Tot\":" + huge + ",\"P1\":" + huge + ",\"P2\":" + huge).substr(0, 127)},
        {[=] { return mqtt_send_SUN2K(&row_of("Fault"), long200.c_str()); }, "/energy/SUN2K",
         ("{\"Fault\":" + long200).substr(0, 127)},
    };
    // Index into the received messages; it advances in step with the second loop over the cases.
    size_t n = 0;
    Capture cap;
    for (const Case &c : cases)
        EXPECT_EQ(c.send(), MOSQ_ERR_SUCCESS);
    cap.finish();
    // An ASSERT, because the loop below indexes got by case number and would read past its end if
    // messages were missing.
    ASSERT_TRUE(sub->wait_for(std::size(cases), 5000ms));
    std::vector<Message> got = sub->snapshot();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.payload);
        EXPECT_EQ(got[n].topic, c.topic);
        EXPECT_EQ(got[n].payload, c.payload);
        n++;
    }
    // Of these senders just mqtt_send_SUN2K writes to the log, so three lines are expected from
    // the twelve sends. The last one shows the payload as published, already cut to 127
    // characters.
    EXPECT_EQ(cap.out, "MQTT: Publishing {\"Temp\":41.500000}\n"
                       "MQTT: Publishing {\"PV_P\":" +
                           long31 + "}\nMQTT: Publishing " + ("{\"Fault\":" + long200).substr(0, 127) + "\n");
    // The row remembers the bare value text, without the JSON around it, and cuts it at 29
    // characters independently of the payload's limit.
    EXPECT_STREQ(row_of("Temp").buf_last_val, "41.500000");
    EXPECT_STREQ(row_of("PV_P").buf_last_val, long31.substr(0, 29).c_str());
    EXPECT_STREQ(row_of("Fault").buf_last_val, long200.substr(0, 29).c_str());

    // Not retained: a reading is stale once delivered, so a subscriber that
    // comes later gets none of them.
    Subscriber late(broker.port);
    // That nothing arrives can only be shown by waiting; the pause gives a retained message time
    // to reach the late subscriber.
    std::this_thread::sleep_for(500ms);
    // The streamed text is evaluated only when the expectation fails, so element 0 is not touched
    // while the snapshot is empty.
    EXPECT_TRUE(late.snapshot().empty()) << late.snapshot()[0].topic;
}

// A missing reading is no error: empty and null text both return 0, leave a note in the log,
// publish nothing and keep the previous value. The first, valid send is there to give the row a
// value that could be lost.
TEST_F(BrokerFixture, EmptyValueTextIsSkipped)
{
    t_mb_reg &row = row_of("Temp");
    Capture cap;
    EXPECT_EQ(mqtt_send_SUN2K(&row, "45.300000"), 0);
    EXPECT_EQ(mqtt_send_SUN2K(&row, ""), 0);
    EXPECT_EQ(mqtt_send_SUN2K(&row, nullptr), 0);
    cap.finish();
    EXPECT_EQ(cap.out, "MQTT: Publishing {\"Temp\":45.300000}\n"
                       "MQTT: Skipping Temp - no valid data\n"
                       "MQTT: Skipping Temp - no valid data\n");
    // Still the first call's text: neither skipped call may overwrite it.
    EXPECT_STREQ(row.buf_last_val, "45.300000");
    ASSERT_TRUE(sub->wait_for(1, 5000ms));
    // wait_for returns as soon as one message is there, so a wrongly published second or third one
    // needs this extra time to show up in the count.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(sub->snapshot().size(), 1u);
}

// The levels are separate bits, not a scale: debug is 16, above error at 8, so a filter of the
// form "at least warning" would let debug text through. The number in the expected output is that
// bit value, 4 for a warning and 8 for an error.
TEST(MqttLog, KeepsOnlyWarningsAndErrors)
{
    struct Case {
        int level;
        const char *out;
    } cases[] = {
        {MOSQ_LOG_INFO, ""},
        {MOSQ_LOG_NOTICE, ""},
        {MOSQ_LOG_DEBUG, ""},
        {MOSQ_LOG_WARNING, "MQTT: 4:something odd\n"},
        {MOSQ_LOG_ERR, "MQTT: 8:something odd\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.level);
        Capture cap;
        // The client and user-data pointers are null, so the callback must manage with the level
        // and the text alone.
        mosq_log_callback(nullptr, nullptr, c.level, "something odd");
        cap.finish();
        EXPECT_EQ(cap.out, c.out);
    }
}

// One mqtt_setup has to outlast a broker outage: senders first report success, then an error while
// the link is down, and then deliver again without a second setup call.
TEST(MqttLifecycle, PublishingResumesAfterTheBrokerComesBack)
{
    Broker broker;
    mqtt_port = broker.port;
    mqtt_setup();
    EXPECT_EQ(mqtt_send_Hz(50.0f), MOSQ_ERR_SUCCESS);

    broker.stop();
    int rc = MOSQ_ERR_SUCCESS;
    // The client notices the closed connection on its own thread, so the first sends after the
    // stop may still succeed. The loop allows about 5 s (100 rounds of 50 ms) for an error to come
    // back.
    for (int n = 0; n < 100 && rc == MOSQ_ERR_SUCCESS; n++) {
        std::this_thread::sleep_for(50ms);
        rc = mqtt_send_Hz(50.0f);
    }
    EXPECT_NE(rc, MOSQ_ERR_SUCCESS) << "senders report the lost link";

    broker.start();
    // A new subscriber on the restarted broker. It has to exist before the sends below, since a
    // message delivered without a listener is gone.
    Subscriber sub(broker.port);
    // libmosquitto's network thread reconnects by itself.
    for (int n = 0; n < 150 && sub.snapshot().empty(); n++) {
        // The result is ignored because failures are normal until the link is back. The value
        // differs from the 50.0 sent before the outage, so the first message received proves that
        // it was sent after the restart.
        mqtt_send_Hz(49.5f);
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_FALSE(sub.snapshot().empty());
    EXPECT_EQ(sub.snapshot()[0].payload, "49.500000");
}

// After a reconnection the network thread says each device's availability
// again; a change the main thread makes meanwhile must be what the broker
// keeps, whichever of the two hands its message over first. The network
// thread's message is slowed so that the change falls between its reading
// of the value and its sending.
TEST(MqttLifecycle, NewestDeviceStatusIsRetainedAfterAReconnection)
{
    struct Case {
        stats_device device;
        const char *topic;
        bool before, after;
    } cases[] = {
        {stats_inverter, "/energy/sun2k/status", true, false},
        {stats_inverter, "/energy/sun2k/status", false, true},
        {stats_meter, "/energy/orno/status", true, false},
    };
    Broker broker;
    mqtt_port = broker.port;
    mqtt_setup();
    test_thread = std::this_thread::get_id();
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.topic) + (c.after ? " comes online" : " goes offline"));
        mqtt_device_status(c.device, c.before);
        slowed_publish_waits = false;
        slowed_topic = c.topic;
        broker.stop();
        broker.start();
        for (int n = 0; n < 200 && !slowed_publish_waits; n++)
            std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(slowed_publish_waits) << "the client reconnected";
        mqtt_device_status(c.device, c.after);
        slowed_topic = nullptr;
        std::this_thread::sleep_for(slowed_by + 500ms);
        // What a new subscriber is handed first is what the broker retains.
        // Nothing is published after the change, so a value read before it
        // would stay retained; on a loaded machine the change itself may
        // still be on its way.
        std::string retained;
        for (int n = 0; n < 30; n++) {
            Subscriber late(broker.port, {c.topic});
            ASSERT_TRUE(late.wait_for(1, 5000ms));
            retained = late.snapshot()[0].payload;
            if (retained == (c.after ? "online" : "offline"))
                break;
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_EQ(retained, c.after ? "online" : "offline");
    }
}

// ---- batch ----

TEST(Batch, AcceptsTextsUpToOneLessThanTheRoom)
{
    // The limit applies to the total and not to the single append: 4000 + 95 = 4095 characters
    // fit, while 4000 + 96 = 4096 would leave no room for the terminating NUL.
    struct Case {
        size_t filled; // length before the append
        size_t text;   // length of the appended text
        int result;
    } cases[] = {
        {0, 4095, 0}, {0, 4096, -1}, {4000, 95, 0}, {4000, 96, -1}, {0, 0, 0},
    };
    // One static batch serves all cases, so influx_batch_init must clear the length and the
    // failure mark that the case before left behind.
    static influx_batch batch;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.filled + c.text);
        influx_batch_init(&batch, 1700000000);
        if (c.filled > 0) {
            ASSERT_EQ(influx_batch_append(&batch, "%s", std::string(c.filled, 'a').c_str()), 0);
        }
        // Capturing starts after the filling, so the messages checked below belong to the append
        // under test.
        Capture cap;
        int result = influx_batch_append(&batch, "%s", std::string(c.text, 'b').c_str());
        cap.finish();
        EXPECT_EQ(result, c.result);
        if (result == 0) {
            EXPECT_EQ(batch.length, c.filled + c.text);
            // The text stays terminated after each append, which lets other tests compare
            // batch.data as a C string.
            EXPECT_EQ(batch.data[batch.length], '\0');
            EXPECT_EQ(cap.err, "");
        } else {
            // A refused append leaves the length as it was, so no part of the overlong text counts
            // as content; the failed mark is what stops the batch from being sent.
            EXPECT_EQ(batch.length, c.filled);
            EXPECT_EQ(batch.failed, 1);
            EXPECT_EQ(cap.err, "INFLUX: Batch formatting failed or buffer is full\n");
        }
    }
}

// Once an append has failed, lines are missing from the batch, so it is refused as a whole instead
// of being written in part.
TEST(Batch, FailureIsStickyAndRefusedAtSend)
{
    static influx_batch batch;
    influx_batch_init(&batch, 1700000000);
    Capture cap;
    influx_batch_append(&batch, "%s", std::string(5000, 'x').c_str());
    // This text would fit easily and is refused because of the earlier failure alone. It adds no
    // second message to the log: the expected output has one line for the append and one for the
    // send.
    EXPECT_EQ(influx_batch_append(&batch, "ok 1\n"), -1);
    EXPECT_EQ(influx_send_batch(&batch), -1);
    cap.finish();
    EXPECT_EQ(cap.err, "INFLUX: Batch formatting failed or buffer is full\n"
                       "INFLUX: Cannot send invalid batch or timestamp\n");

    // A batch without lines counts as sent, with no output at all, and timestamp 0 is accepted
    // too. A negative timestamp is refused even when there is nothing to send.
    struct Case {
        long long timestamp;
        int result;
        const char *err;
    } empty_cases[] = {
        {0, 0, ""},
        {1700000000, 0, ""},
        {-1, -1, "INFLUX: Cannot send invalid batch or timestamp\n"},
    };
    for (const Case &c : empty_cases) {
        SCOPED_TRACE(c.timestamp);
        influx_batch_init(&batch, c.timestamp);
        Capture cap2;
        EXPECT_EQ(influx_send_batch(&batch), c.result);
        cap2.finish();
        EXPECT_EQ(cap2.err, c.err);
        EXPECT_EQ(cap2.out, "");
    }
}

TEST(Batch, PhaseValuesMakeThreeLines)
{
    static influx_batch batch;
    influx_batch_init(&batch, 1700000000);
    const float values[3] = {230.1f, 229.9f, 231.0f};
    influx_add_phase_values(&batch, "voltage", "sun2k", "", values);
    EXPECT_STREQ(batch.data, "voltage,device=sun2k,phase=L1 value=230.100006 1700000000\n"
                             "voltage,device=sun2k,phase=L2 value=229.899994 1700000000\n"
                             "voltage,device=sun2k,phase=L3 value=231 1700000000\n");
    // The first two lines have 58 characters including the line feed. The third writes 231 in
    // place of a ten-character number and so is 7 shorter.
    EXPECT_EQ(batch.length, 58u + 58u + 51u);

    influx_batch_init(&batch, 5);
    // Very small values come out in exponent form, which line protocol accepts. The extra tag text
    // starts with its own comma, because it is pasted directly behind the phase tag.
    const float small[3] = {0.00001f, 50.0f, -1.5f};
    influx_add_phase_values(&batch, "power", "orno", ",kind=active", small);
    EXPECT_STREQ(batch.data, "power,device=orno,phase=L1,kind=active value=9.99999975e-06 5\n"
                             "power,device=orno,phase=L2,kind=active value=50 5\n"
                             "power,device=orno,phase=L3,kind=active value=-1.5 5\n");
}

// ---- schema ----

TEST(Schema, InverterRegistersMapToTheirLines)
{
    // r0 is the high word of a two-register value. Start is 25939 * 65536 + 61696 = 1700000000,
    // and P_accum is 18 * 65536 + 54919 = 1234567, in hundredths 12345.67. Signed values use two's
    // complement: 65535 and 65416 make -120, in thousandths -0.12, and the single register 65526
    // is -10, in tenths -1. Shutdown with all bits set stays positive, as times are unsigned.
    struct Case {
        const char *id;
        uint16_t r0, r1;
        const char *line;
    } cases[] = {
        {"State1", 65535, 0, "inverter_status,device=sun2k state1=65535i 1700000000\n"},
        {"Alarm1", 1, 0, "inverter_status,device=sun2k alarm1=1i 1700000000\n"},
        {"Status", 512, 0, "inverter_status,device=sun2k status=512i 1700000000\n"},
        {"Fault", 0, 0, "inverter_status,device=sun2k fault=0i 1700000000\n"},
        {"Start", 25939, 61696, "device_info,device=sun2k start_time=1700000000i 1700000000\n"},
        {"Shutdown", 65535, 65535, "device_info,device=sun2k shutdown_time=4294967295i 1700000000\n"},
        {"Time", 0, 0, "device_info,device=sun2k device_time=0i 1700000000\n"},
        {"PV_P", 0, 0, "power,device=sun2k,phase=total,kind=dc_input value=0 1700000000\n"},
        {"PV_P", 0, 1234, "power,device=sun2k,phase=total,kind=dc_input value=1.234 1700000000\n"},
        {"P_active", 65535, 65416, "power,device=sun2k,phase=total,kind=active value=-0.12 1700000000\n"},
        {"P_reactive", 0x8000, 0, "power,device=sun2k,phase=total,kind=reactive value=-2147483.648 1700000000\n"},
        {"P_peak", 0, 3000, "power,device=sun2k,phase=total,kind=active_peak_day value=3 1700000000\n"},
        {"P_accum", 18, 54919, "energy,device=sun2k,phase=total,kind=yield_total value=12345.67 1700000000\n"},
        {"P_daily", 0, 1523, "energy,device=sun2k,phase=total,kind=yield_daily value=15.23 1700000000\n"},
        {"Frequency", 5001, 0, "frequency,device=sun2k value=50.01 1700000000\n"},
        {"Temp", 65526, 0, "temperature,device=sun2k,sensor=internal value=-1 1700000000\n"},
        {"Temp", 453, 0, "temperature,device=sun2k,sensor=internal value=45.3 1700000000\n"},
    };
    static influx_batch batch;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        influx_batch_init(&batch, 1700000000);
        // Two registers are passed for each identifier; those that use one register take the
        // first, as Status and Temp do.
        const uint16_t reg[2] = {c.r0, c.r1};
        influx_add_sun_register(&batch, c.id, reg);
        EXPECT_STREQ(batch.data, c.line);
        EXPECT_EQ(batch.failed, 0);
    }
}

// An identifier without a mapping must not lose its line silently, so it marks the batch as
// failed. U_A is among them because phase voltages go through influx_add_phase_values, and temp
// because the match is case-sensitive.
TEST(Schema, UnmappedIdentifierFailsTheWholeBatch)
{
    static influx_batch batch;
    for (const char *id : {"U_A", "temp", ""}) {
        SCOPED_TRACE(id);
        influx_batch_init(&batch, 1700000000);
        const uint16_t reg[2] = {1, 2};
        Capture cap;
        influx_add_sun_register(&batch, id, reg);
        // Temp is mapped, but comes after the failure: it may neither add a line, as the length of
        // 0 shows, nor revive the batch for sending.
        influx_add_sun_register(&batch, "Temp", reg);
        EXPECT_EQ(influx_send_batch(&batch), -1);
        cap.finish();
        EXPECT_EQ(batch.length, 0u);
        EXPECT_EQ(cap.err, std::string("INFLUX: No schema mapping for SUN2K register ") + id +
                               "\nINFLUX: Cannot send invalid batch or timestamp\n");
    }
}

// ---- extra tags ----

TEST(Tags, ListsBecomeEscapedTagSetsOrAreRefused)
{
    // An unescaped comma separates pairs and the first equals sign separates key from value.
    // Spaces and further equals signs are escaped in the result, so a=b becomes a\=b, while a
    // comma the user already escaped stays inside its value. Names that the lines use themselves
    // are refused, as is a leading underscore; an underscore elsewhere in a key, or at the start
    // of a value, is accepted.
    struct Case {
        const char *list;
        const char *tags; // null: refused
        const char *why = "";
    } cases[] = {
        {"house=h042", ",house=h042"},
        {"house=h042,site=north", ",house=h042,site=north"},
        {"house=two words", ",house=two\\ words"},
        {"formula=a=b", ",formula=a\\=b"},
        {"site=north\\,east", ",site=north\\,east"},
        {"my key=x", ",my\\ key=x"},
        {"ort=M\xc3\xbcnchen", ",ort=M\xc3\xbcnchen"},
        {"=x", nullptr, "may not hold an empty key or value"},
        {"house=", nullptr, "may not hold an empty key or value"},
        {"house=a,,site=b", nullptr, "must be a list of key=value pairs separated by commas"},
        {"house=a,", nullptr, "must be a list of key=value pairs separated by commas"},
        {"house", nullptr, "must be a list of key=value pairs separated by commas"},
        {"house=a,house=b", nullptr, "names the key 'house' twice"},
        {"device=x", nullptr, "may not use the key 'device': the lines use it already"},
        {"phase=x", nullptr, "may not use the key 'phase': the lines use it already"},
        {"kind=x", nullptr, "may not use the key 'kind': the lines use it already"},
        {"event=x", nullptr, "may not use the key 'event': the lines use it already"},
        {"sensor=x", nullptr, "may not use the key 'sensor': the lines use it already"},
        {"_house=x", nullptr, "may not use the key '_house': the store reserves keys that begin with '_'"},
        {"house=a,_=b", nullptr, "may not use the key '_': the store reserves keys that begin with '_'"},
        {"_measurement=x", nullptr, "may not use the key '_measurement': the lines use it already"},
        {"house_=x,site=_north", ",house_=x,site=_north"},
        {"h_ouse=x", ",h_ouse=x"},
        {"house=a\nb", nullptr, "may not hold control characters"},
        {"house=a\\", nullptr, "may hold a backslash only before a comma"},
        {"house=a\\b", nullptr, "may hold a backslash only before a comma"},
        {"house=xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
         "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
         nullptr, "is too long"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.list);
        // why starts empty so that it can be printed if a list that should pass is refused. out is
        // examined on success only, since a refusal promises nothing about its content.
        char out[influx_tags_size], why[160] = "";
        int rc = parse_influx_tags(c.list, out, sizeof out, why, sizeof why);
        if (c.tags != nullptr) {
            EXPECT_EQ(rc, 0) << why;
            // The result begins with a comma, so it can be appended as it stands to the tags a
            // line already has.
            EXPECT_STREQ(out, c.tags);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_STREQ(why, c.why);
        }
    }
}

// Every line the daemon writes carries the extra tags at the end of its tag
// set, and the largest batch still fits with the longest tags allowed.
TEST(Tags, EveryKindOfLineCarriesThem)
{
    // Puts the global setting back when the test ends, also when an ASSERT leaves it early. It
    // matters again further down, where the setting is pointed at a local array that must not be
    // used after the test.
    struct TagsInUse {
        TagsInUse(const char *t) { influx_tags = t; }
        ~TagsInUse() { influx_tags = ""; }
    } in_use(",house=h\\ 1,site=a\\,b");
    influx_token = "t";
    static influx_batch batch;
    influx_batch_init(&batch, 1700000000);
    const float values[3] = {230.0f, 231.0f, 232.0f};
    influx_add_phase_values(&batch, "voltage", "sun2k", "", values);
    // As a pair these make 1 * 65536 + 2 = 65538, hence 65.538 in thousandths and 655.38 in
    // hundredths. Single-register values use the 1 alone: 0.01 for the frequency and 0.1 for the
    // temperature.
    const uint16_t reg[2] = {1, 2};
    // One identifier for each measurement that the inverter's registers write to, so each form of
    // line built there is seen with the extra tags.
    for (const char *id : {"State1", "Start", "PV_P", "P_accum", "Frequency", "Temp"})
        influx_add_sun_register(&batch, id, reg);
    EXPECT_STREQ(batch.data, "voltage,device=sun2k,phase=L1,house=h\\ 1,site=a\\,b value=230 1700000000\n"
                             "voltage,device=sun2k,phase=L2,house=h\\ 1,site=a\\,b value=231 1700000000\n"
                             "voltage,device=sun2k,phase=L3,house=h\\ 1,site=a\\,b value=232 1700000000\n"
                             "inverter_status,device=sun2k,house=h\\ 1,site=a\\,b state1=1i 1700000000\n"
                             "device_info,device=sun2k,house=h\\ 1,site=a\\,b start_time=65538i 1700000000\n"
                             "power,device=sun2k,phase=total,kind=dc_input,house=h\\ 1,site=a\\,b value=65.538 "
                             "1700000000\n"
                             "energy,device=sun2k,phase=total,kind=yield_total,house=h\\ 1,site=a\\,b value=655.38 "
                             "1700000000\n"
                             "frequency,device=sun2k,house=h\\ 1,site=a\\,b value=0.01 1700000000\n"
                             "temperature,device=sun2k,sensor=internal,house=h\\ 1,site=a\\,b value=0.1 1700000000\n");

    // The meter's batch and a voltage event, as the store receives them.
    s_voltage v{230.0f, 230.0f, 230.0f};
    s_current i{1, 1, 1};
    s_power p{1, 1, 1, 1};
    s_energy w{1, 1, 1, 1};
    s_frequency f{50};
    std::vector<std::string> bodies;
    for (int event = 0; event < 2; event++) {
        // Round 0 sends the meter's batch and round 1 the voltage event, each to a peer of its own
        // that records a single request.
        HttpPeer peer(HttpPeer::reply, {"HTTP/1.1 204 No Content\r\n\r\n"});
        influx_port = peer.port;
        Capture quiet;
        if (event)
            influx_send_voltage_event(1);
        else
            influx_send_orno_batch(&v, 1, &i, 1, &p, 1, &w, 1, &f, 1, 1700000000);
        quiet.finish();
        peer.join();
        // The body starts behind the blank line that ends the header; 4 is the length of the two
        // CR LF pairs. The request is read after join, when the peer's thread has finished with
        // it.
        bodies.push_back(peer.request.substr(peer.request.find("\r\n\r\n") + 4));
    }
    std::vector<std::string> meter = lines_of(bodies[0]);
    // Three voltages, three currents, four powers, four energies (three phases and the total each)
    // and one frequency.
    EXPECT_EQ(meter.size(), 15u);
    // Searching for the tags together with the following " value=" also proves that they are the
    // last tags of the line.
    for (const std::string &line : meter)
        EXPECT_NE(line.find(",house=h\\ 1,site=a\\,b value="), std::string::npos) << line;
    // Compared as a prefix, because the event takes its timestamp from the clock and the rest of
    // the line is not known beforehand.
    EXPECT_EQ(bodies[1].rfind("voltage_event,device=orno,event=fluctuation,house=h\\ 1,site=a\\,b active=1i ", 0), 0u)
        << bodies[1];

    // The longest tags on every row of the largest batch.
    char longest[influx_tags_size];
    // Two characters of "h=" and influx_tags_size - 4 of value make size - 2. The leading comma
    // and the terminating NUL bring the result to exactly influx_tags_size, the longest that fits.
    std::string list = "h=" + std::string(influx_tags_size - 4, 'x');
    char why[160];
    ASSERT_EQ(parse_influx_tags(list.c_str(), longest, sizeof longest, why, sizeof why), 0) << why;
    influx_tags = longest;
    influx_batch_init(&batch, 1700000000);
    influx_add_phase_values(&batch, "voltage", "sun2k", "", values);
    // Rows whose identifier starts with U_ have no mapping here and would fail the batch; the
    // phase voltages are already in as three lines. Going through the register table itself means
    // that a register added later is counted against the room too.
    for (const t_mb_reg &row : mbReg)
        if (strncmp(row.reg_id, "U_", 2) != 0)
            influx_add_sun_register(&batch, row.reg_id, reg);
    // No append ran out of room: the 3 voltage lines and 15 register lines are all there.
    EXPECT_EQ(batch.failed, 0);
    EXPECT_EQ(lines_of(batch.data).size(), 18u);
}

// ---- HTTP client ----

class ClientFixture : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Set anew before each test, because tests in this group change both settings: one uses an
        // overlong token and another switches the data log on.
        influx_token = "tok-en==";
        log_influx_data = 0;
    }
};

// Any 2xx status counts as stored and anything else as a failure. The client decides on the status
// line alone: several replies end right after it, without the blank line that would close the
// header.
TEST_F(ClientFixture, StatusLineDecidesTheResult)
{
    const std::string no_crlf(600, 'x');
    // A status line padded to 511 and to 509 bytes.
    const std::string status_511 = "HTTP/1.1 204 " + std::string(511 - 13, 'x');
    // The fixed start has 13 characters. With 509 bytes the CR LF takes bytes 510 and 511 and is
    // still found; with 511 it lies just beyond what the client looks at, and the reply is
    // invalid.
    const std::string status_509 = "HTTP/1.1 204 " + std::string(509 - 13, 'x');
    struct Case {
        const char *name;
        HttpPeer::Mode mode;
        // What the peer sends, piece by piece. The split case even separates CR from LF, so the
        // client has to search the collected text and not each received part.
        std::vector<std::string> pieces;
        int result;
        const char *err;
    } cases[] = {
        {"204", HttpPeer::reply, {"HTTP/1.1 204 No Content\r\n\r\n"}, 0, ""},
        {"HTTP/1.0", HttpPeer::reply, {"HTTP/1.0 204 No Content\r\n\r\n"}, 0, ""},
        {"200", HttpPeer::reply, {"HTTP/1.1 200 OK\r\n"}, 0, ""},
        {"299", HttpPeer::reply, {"HTTP/1.1 299 Odd\r\n"}, 0, ""},
        {"in pieces", HttpPeer::reply, {"HT", "TP/1.", "1 20", "4 No Content", "\r", "\n"}, 0, ""},
        {"199", HttpPeer::reply, {"HTTP/1.1 199 Early\r\n"}, -1, "INFLUX: ERROR: HTTP 199 response from InfluxDB\n"},
        {"300", HttpPeer::reply, {"HTTP/1.1 300 Choices\r\n"}, -1, "INFLUX: ERROR: HTTP 300 response from InfluxDB\n"},
        {"400",
         HttpPeer::reply,
         {"HTTP/1.1 400 Bad Request\r\n"},
         -1,
         "INFLUX: ERROR: HTTP 400 response from InfluxDB\n"},
        {"401",
         HttpPeer::reply,
         {"HTTP/1.1 401 Unauthorized\r\n"},
         -1,
         "INFLUX: ERROR: HTTP 401 response from InfluxDB\n"},
        {"HTTP/2", HttpPeer::reply, {"HTTP/2 204\r\n"}, -1, "INFLUX: Invalid HTTP response\n"},
        {"no CR LF in 511 bytes", HttpPeer::reply, {no_crlf}, -1, "INFLUX: Invalid HTTP response\n"},
        {"CR LF only after 511 bytes", HttpPeer::reply, {status_511 + "\r\n"}, -1, "INFLUX: Invalid HTTP response\n"},
        {"CR LF ending at byte 511", HttpPeer::reply, {status_509 + "\r\n"}, 0, ""},
        {"not HTTP", HttpPeer::reply, {"hello\r\n"}, -1, "INFLUX: Invalid HTTP response\n"},
        {"NUL inside the status line", HttpPeer::reply, {std::string("HTTP/1.1 204\0x\r\n", 16)}, 0, ""},
        {"NUL at the start",
         HttpPeer::reply,
         {std::string("\0HTTP/1.1 204\r\n", 16)},
         -1,
         "INFLUX: Invalid HTTP response\n"},
        {"closes before answering", HttpPeer::close_early, {}, -1, "INFLUX: Connection closed before HTTP response\n"},
        {"closes inside the status line",
         HttpPeer::reply,
         {"HTTP/1.1 204"},
         -1,
         "INFLUX: Connection closed before HTTP response\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Counted before the peer exists, so its listening socket accounts for the one extra
        // descriptor below; a second one would be a socket the client had left open.
        int fds_before = count_open_fds();
        HttpPeer peer(c.mode, c.pieces);
        influx_port = peer.port;
        char body[] = "frequency,device=orno value=50 1700000000\n";
        Capture cap;
        int result = influx_send_post(body);
        cap.finish();
        peer.join();
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(cap.err, c.err);
        EXPECT_EQ(cap.out, "");
        // Holds for the failing cases too: the whole request goes out before the answer is judged,
        // and even the peer that closes early has read it all.
        EXPECT_NE(peer.request.find("\r\n\r\nfrequency,device=orno value=50 1700000000\n"), std::string::npos);
        EXPECT_EQ(count_open_fds(), fds_before + 1) << "only the peer's listening socket remains";
    }
}

// Compares the request byte for byte. Content-Length is the length of the text without its
// terminating NUL, and an empty body still makes a complete request with length 0.
TEST_F(ClientFixture, RequestIsTheHeaderThenTheBody)
{
    struct Case {
        std::string body;
    } cases[] = {{"voltage,device=orno,phase=L1 value=230.100006 1700000000\n"}, {""}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body.size());
        HttpPeer peer(HttpPeer::reply, {"HTTP/1.1 204 No Content\r\n\r\n"});
        influx_port = peer.port;
        // influx_send_post takes a writable, NUL-terminated buffer, so the text is copied and the
        // terminator added by hand.
        std::vector<char> body(c.body.begin(), c.body.end());
        body.push_back('\0');
        EXPECT_EQ(influx_send_post(body.data()), 0);
        peer.join();
        std::string expected = "POST /api/v2/write?org=qel&bucket=ZerudarUV&precision=s HTTP/1.1\r\n"
                               "Host: 127.0.0.1:" +
                               std::to_string(peer.port) +
                               "\r\n"
                               "Authorization: Token tok-en==\r\n"
                               "Content-Length: " +
                               std::to_string(c.body.size()) +
                               "\r\n"
                               "Content-Type: text/plain; charset=utf-8\r\n"
                               "Connection: close\r\n\r\n" +
                               c.body;
        EXPECT_EQ(peer.request, expected);
    }
}

TEST_F(ClientFixture, SilentPeerFailsWithinTheReceiveTimeout)
{
    // Taken outside the inner block. The server is gone by the second count, so the numbers must
    // be equal here, without the extra one that other tests allow for a listening peer.
    int fds_before = count_open_fds();
    {
        SilentServer peer;
        influx_port = peer.port;
        char body[] = "x value=1 1\n";
        auto start = std::chrono::steady_clock::now();
        Capture cap;
        EXPECT_EQ(influx_send_post(body), -1);
        cap.finish();
        auto took = std::chrono::steady_clock::now() - start;
        // Well above the time-out of a single stage, to tolerate a busy machine, but low enough to
        // notice a client that waits without limit.
        EXPECT_LT(took, 5s);
        // Compared as a prefix, because the system's error text follows.
        EXPECT_EQ(cap.err.rfind("INFLUX: Receive response failed: ", 0), 0u) << cap.err;
    }
    EXPECT_EQ(count_open_fds(), fds_before) << "the client's socket is closed";
}

// Each stage has 2 s, and a request as long again as its bytes take at the
// least rate: a peer that keeps the exchange alive a byte at a time, or reads
// below that rate, must not hold the loop for minutes.
TEST_F(ClientFixture, SlowPeersFailWithinTheirTotalTimeout)
{
    // The first case keeps the reply from ever being complete, the second the request. 2 << 20 is
    // 2 MiB: a small body would vanish into the socket buffers, and the send would succeed however
    // slowly the peer reads.
    struct Case {
        const char *name;
        HttpPeer::Mode mode;
        size_t body_size;
        const char *err_start;
    } cases[] = {
        {"status line trickles", HttpPeer::trickle, 40, "INFLUX: Receive response failed: Resource temporarily"},
        {"peer reads below the least rate", HttpPeer::slow_reader, 2 << 20,
         "INFLUX: Send failed: Resource temporarily"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int fds_before = count_open_fds();
        HttpPeer peer(c.mode, {"HTTP/1.1 204 No Content\r\n\r\n"});
        influx_port = peer.port;
        std::string body(c.body_size, 'x');
        Capture cap;
        EXPECT_EQ(influx_send_post(body.data()), -1);
        cap.finish();
        // The expected start includes the beginning of the system's text for EAGAIN, the error
        // that an expired socket time-out gives; a connection reset by the peer would read
        // differently.
        EXPECT_EQ(cap.err.rfind(c.err_start, 0), 0u) << cap.err;
        peer.join();
        EXPECT_EQ(count_open_fds(), fds_before + 1);
    }
}

// A slow uplink (32 kbit/s) carries the largest replay: its answer comes
// some 16 s after the request began, and is waited for.
TEST_F(ClientFixture, SlowUplinkCarriesTheLargestReplay)
{
    HttpPeer peer(HttpPeer::link_32k, {"HTTP/1.1 204 No Content\r\n\r\n"});
    influx_port = peer.port;
    // 64 KiB are 524288 bits, a little over 16 s at 32 kbit/s. A fixed limit of a few seconds
    // would abort this send, so the time allowed has to grow with the size of the request.
    std::string body(64 * 1024, 'x');
    Capture cap;
    EXPECT_EQ(influx_send_post(body.data()), 0);
    cap.finish();
    EXPECT_EQ(cap.err, "");
    peer.join();
    // The bytes behind the header are counted, so an answer that came before the whole body had
    // arrived would not pass.
    EXPECT_EQ(peer.request.size() - peer.request.find("\r\n\r\n") - 4, body.size());
}

// A store whose accept queue is full never completes the handshake; the
// connect is bounded by the send time-out like every other step.
TEST_F(ClientFixture, FullAcceptQueueFailsWithinTheTimeout)
{
    // Port 0 in the zeroed address lets the kernel choose a free port; getsockname then tells
    // which one, for the fillers and for the client.
    int port = 0;
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, (sockaddr *)&addr, sizeof addr), 0);
    socklen_t len = sizeof addr;
    getsockname(listener, (sockaddr *)&addr, &len);
    port = ntohs(addr.sin_port);
    // Even with a backlog of 0 Linux still queues a connection, so the queue has to be filled
    // before it turns the client away.
    ASSERT_EQ(listen(listener, 0), 0);
    // Fill the queue: nothing is ever accepted.
    std::vector<int> fillers;
    for (int n = 0; n < 4; n++) {
        // Non-blocking, so connect returns at once. A filler that no longer fits in the queue
        // would otherwise hold up the test itself.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        connect(fd, (sockaddr *)&addr, sizeof addr);
        fillers.push_back(fd);
    }
    // Lets the fillers' handshakes settle, so that the queue is full before the client tries.
    std::this_thread::sleep_for(200ms);

    influx_port = port;
    char body[] = "x value=1 1\n";
    Capture cap;
    EXPECT_EQ(influx_send_post(body), -1);
    cap.finish();
    // The text of EINPROGRESS, which Linux returns from a blocking connect when the socket's send
    // time-out expires.
    EXPECT_EQ(cap.err, "INFLUX: Connect to InfluxDB failed: Operation now in progress\n");
    // The fillers stay open until the client has given up; closing them earlier would change the
    // full queue the test depends on.
    for (int fd : fillers)
        close(fd);
    close(listener);
}

TEST_F(ClientFixture, RefusedConnectionAndLogEchoNeverShowTheToken)
{
    influx_port = free_port(); // nothing listens there
    log_influx_data = 1;
    char body[] = "frequency,device=orno value=50 1700000000\n";
    int fds_before = count_open_fds();
    Capture cap;
    EXPECT_EQ(influx_send_post(body), -1);
    cap.finish();
    EXPECT_EQ(count_open_fds(), fds_before);
    // Two line feeds: the first belongs to the body, the second ends the log line.
    EXPECT_EQ(cap.out, "INFLUX: Sending data: frequency,device=orno value=50 1700000000\n\n");
    EXPECT_EQ(cap.err, "INFLUX: Connect to InfluxDB failed: Connection refused\n");
    // Both streams are searched for the start of the token, so even a partly printed token would
    // be found.
    EXPECT_EQ((cap.out + cap.err).find("tok-en"), std::string::npos);
}

// The header must fit its buffer as a whole. With a 900-character token it does not, and the
// client gives up rather than send a cut header. The peer is listening, so bytes sent by mistake
// would show in its record.
TEST_F(ClientFixture, OverlongHeaderSendsNothing)
{
    const std::string long_token(900, 'T');
    influx_token = long_token.c_str();
    HttpPeer peer(HttpPeer::reply, {"HTTP/1.1 204 No Content\r\n"});
    influx_port = peer.port;
    char body[] = "x value=1 1\n";
    Capture cap;
    EXPECT_EQ(influx_send_post(body), -1);
    cap.finish();
    peer.join();
    EXPECT_EQ(cap.err, "INFLUX: HTTP header is too long\n");
    EXPECT_EQ(peer.request, "");
}

// Each group has its own validity flag, and a group whose flag is 0 leaves no line. Within power
// and energy the total comes last in the batch, although it is the first member of the structs.
TEST_F(ClientFixture, MeterBatchHoldsOnlyFlaggedGroupsInOrder)
{
    s_voltage v{230.1f, 229.9f, 231.0f};
    s_current i{1.23f, 2.0f, 0.8f};
    s_power p{1.368f, 0.456f, 0.456f, 0.456f};
    s_energy w{3703.5f, 1234.5f, 1234.0f, 1235.0f};
    s_frequency f{49.98f};
    struct Case {
        int v_ok, i_ok, p_ok, w_ok, f_ok;
        std::string body;
    } cases[] = {
        {1, 1, 1, 1, 1,
         "voltage,device=orno,phase=L1 value=230.100006 1700000000\n"
         "voltage,device=orno,phase=L2 value=229.899994 1700000000\n"
         "voltage,device=orno,phase=L3 value=231 1700000000\n"
         "current,device=orno,phase=L1 value=1.23000002 1700000000\n"
         "current,device=orno,phase=L2 value=2 1700000000\n"
         "current,device=orno,phase=L3 value=0.800000012 1700000000\n"
         "power,device=orno,phase=L1,kind=active value=0.456 1700000000\n"
         "power,device=orno,phase=L2,kind=active value=0.456 1700000000\n"
         "power,device=orno,phase=L3,kind=active value=0.456 1700000000\n"
         "power,device=orno,phase=total,kind=active value=1.36800003 1700000000\n"
         "energy,device=orno,phase=L1,kind=active_total value=1234.5 1700000000\n"
         "energy,device=orno,phase=L2,kind=active_total value=1234 1700000000\n"
         "energy,device=orno,phase=L3,kind=active_total value=1235 1700000000\n"
         "energy,device=orno,phase=total,kind=active_total value=3703.5 1700000000\n"
         "frequency,device=orno value=49.9799995 1700000000\n"},
        {0, 0, 0, 0, 1, "frequency,device=orno value=49.9799995 1700000000\n"},
        {0, 0, 0, 0, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body.size());
        // A connection attempt to a port without a listener would leave an error in the log, so
        // the empty output proves that none was made.
        if (c.body.empty()) {
            // Nothing to send: no connection is even tried.
            influx_port = free_port();
            Capture cap;
            influx_send_orno_batch(&v, 0, &i, 0, &p, 0, &w, 0, &f, 0, 1700000000);
            cap.finish();
            EXPECT_EQ(cap.err + cap.out, "");
            continue;
        }
        HttpPeer peer(HttpPeer::reply, {"HTTP/1.1 204 No Content\r\n\r\n"});
        influx_port = peer.port;
        Capture cap;
        influx_send_orno_batch(&v, c.v_ok, &i, c.i_ok, &p, c.p_ok, &w, c.w_ok, &f, c.f_ok, 1700000000);
        cap.finish();
        EXPECT_EQ(cap.err, "");
        peer.join();
        size_t at = peer.request.find("\r\n\r\n");
        // Must stop here if the header's end is missing: npos + 4 wraps around to 3, and the
        // comparison would run on a piece of the header.
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(peer.request.substr(at + 4), c.body);
    }
}

// ---- round trip through the store ----

TEST(StoreRoundTrip, EverySeriesTagValueAndTimestampLands)
{
    Store store;
    influx_port = store.port;
    influx_token = "";

    s_voltage v{230.1f, 229.9f, 231.0f};
    s_current i{1.23f, 2.0f, 0.8f};
    // The three phases differ here, unlike in the batch test, so values stored under the wrong
    // phase would be noticed.
    s_power p{1.368f, 0.456f, 0.5f, 0.412f};
    s_energy w{3703.5f, 1234.5f, 1234.0f, 1235.0f};
    s_frequency f{49.98f};
    influx_send_orno_batch(&v, 1, &i, 1, &p, 1, &w, 1, &f, 1, 1700000000);

    // The event is stamped from the clock in whole seconds. The times taken on both sides of the
    // call bound what the store may report.
    time_t before = time(nullptr);
    influx_send_voltage_event(1);
    time_t after = time(nullptr);

    static influx_batch batch;
    // 100 s later than the meter's batch, so a timestamp mixed up between the two batches shows.
    influx_batch_init(&batch, 1700000100);
    const float u[3] = {231.4f, 230.8f, 232.1f};
    influx_add_phase_values(&batch, "voltage", "sun2k", "", u);
    // Start, Shutdown and Time share the high word 25939 and differ in the low one, giving
    // 1699990000, 1699950000 and 1700000000. The three must land in three separate series.
    struct Row {
        const char *id;
        uint16_t r0, r1;
    } rows[] = {{"Start", 25939, 51696}, {"Shutdown", 25939, 11696}, {"Time", 25939, 61696}, {"State1", 512, 0},
                {"Alarm1", 0, 0},        {"Status", 512, 0},         {"Fault", 0, 0},        {"PV_P", 0, 1234},
                {"P_peak", 0, 3000},     {"P_active", 65535, 65416}, {"P_reactive", 0, 50},  {"Frequency", 5001, 0},
                {"Temp", 65526, 0},      {"P_accum", 18, 54919},     {"P_daily", 0, 1523}};
    for (const Row &r : rows) {
        const uint16_t reg[2] = {r.r0, r.r1};
        influx_add_sun_register(&batch, r.id, reg);
    }
    ASSERT_EQ(influx_send_batch(&batch), 0);

    // The store names a series after measurement and field, joined by an underscore: the field
    // value of voltage is read back as voltage_value, and start_time of device_info as
    // device_info_start_time.
    struct Expect {
        std::string name;
        std::map<std::string, std::string> tags;
        double value;
        long long ts; // seconds; 0: the event's own clock
    } expected[] = {
        {"voltage_value", {{"device", "orno"}, {"phase", "L1"}}, 230.100006, 1700000000},
        {"voltage_value", {{"device", "orno"}, {"phase", "L2"}}, 229.899994, 1700000000},
        {"voltage_value", {{"device", "orno"}, {"phase", "L3"}}, 231, 1700000000},
        {"current_value", {{"device", "orno"}, {"phase", "L1"}}, 1.23000002, 1700000000},
        {"current_value", {{"device", "orno"}, {"phase", "L2"}}, 2, 1700000000},
        {"current_value", {{"device", "orno"}, {"phase", "L3"}}, 0.800000012, 1700000000},
        {"power_value", {{"device", "orno"}, {"phase", "L1"}, {"kind", "active"}}, 0.456, 1700000000},
        {"power_value", {{"device", "orno"}, {"phase", "L2"}, {"kind", "active"}}, 0.5, 1700000000},
        {"power_value", {{"device", "orno"}, {"phase", "L3"}, {"kind", "active"}}, 0.412, 1700000000},
        {"power_value", {{"device", "orno"}, {"phase", "total"}, {"kind", "active"}}, 1.36800003, 1700000000},
        {"energy_value", {{"device", "orno"}, {"phase", "L1"}, {"kind", "active_total"}}, 1234.5, 1700000000},
        {"energy_value", {{"device", "orno"}, {"phase", "L2"}, {"kind", "active_total"}}, 1234, 1700000000},
        {"energy_value", {{"device", "orno"}, {"phase", "L3"}, {"kind", "active_total"}}, 1235, 1700000000},
        {"energy_value", {{"device", "orno"}, {"phase", "total"}, {"kind", "active_total"}}, 3703.5, 1700000000},
        {"frequency_value", {{"device", "orno"}}, 49.9799995, 1700000000},
        {"voltage_event_active", {{"device", "orno"}, {"event", "fluctuation"}}, 1, 0},
        {"voltage_value", {{"device", "sun2k"}, {"phase", "L1"}}, 231.399994, 1700000100},
        {"voltage_value", {{"device", "sun2k"}, {"phase", "L2"}}, 230.800003, 1700000100},
        {"voltage_value", {{"device", "sun2k"}, {"phase", "L3"}}, 232.100006, 1700000100},
        {"device_info_start_time", {{"device", "sun2k"}}, 1699990000, 1700000100},
        {"device_info_shutdown_time", {{"device", "sun2k"}}, 1699950000, 1700000100},
        {"device_info_device_time", {{"device", "sun2k"}}, 1700000000, 1700000100},
        {"inverter_status_state1", {{"device", "sun2k"}}, 512, 1700000100},
        {"inverter_status_alarm1", {{"device", "sun2k"}}, 0, 1700000100},
        {"inverter_status_status", {{"device", "sun2k"}}, 512, 1700000100},
        {"inverter_status_fault", {{"device", "sun2k"}}, 0, 1700000100},
        {"power_value", {{"device", "sun2k"}, {"phase", "total"}, {"kind", "dc_input"}}, 1.234, 1700000100},
        {"power_value", {{"device", "sun2k"}, {"phase", "total"}, {"kind", "active_peak_day"}}, 3, 1700000100},
        {"power_value", {{"device", "sun2k"}, {"phase", "total"}, {"kind", "active"}}, -0.12, 1700000100},
        {"power_value", {{"device", "sun2k"}, {"phase", "total"}, {"kind", "reactive"}}, 0.05, 1700000100},
        {"frequency_value", {{"device", "sun2k"}}, 50.01, 1700000100},
        {"temperature_value", {{"device", "sun2k"}, {"sensor", "internal"}}, -1, 1700000100},
        {"energy_value", {{"device", "sun2k"}, {"phase", "total"}, {"kind", "yield_total"}}, 12345.67, 1700000100},
        {"energy_value", {{"device", "sun2k"}, {"phase", "total"}, {"kind", "yield_daily"}}, 15.23, 1700000100},
    };
    // The pattern matches any non-empty series name, so this fetches all the store holds. Written
    // data may take a while to become visible, hence the wait of up to 15 s for 34 series: 15 from
    // the meter, 1 event and 18 from the inverter.
    std::vector<Sample> got = store.wait_series("{__name__=~\".+\"}", std::size(expected), 15000ms);
    // The exact count also catches series that nobody expects, which the search below would not
    // notice.
    EXPECT_EQ(got.size(), std::size(expected));
    for (const Expect &e : expected) {
        SCOPED_TRACE(e.name);
        // The name is added as a label and the whole map compared, so a missing, extra or misspelt
        // tag leaves the series without a match.
        std::map<std::string, std::string> labels = e.tags;
        labels["__name__"] = e.name;
        const Sample *match = nullptr;
        for (const Sample &s : got)
            if (s.labels == labels)
                match = &s;
        // Ends the test when no series matches, since the lines below dereference the pointer.
        ASSERT_NE(match, nullptr);
        ASSERT_EQ(match->values.size(), 1u);
        // The expected numbers are the decimal texts that were sent, such as 230.100006, not the
        // float's full expansion; the store keeps what it parsed from the text.
        EXPECT_DOUBLE_EQ(match->values[0], e.value);
        if (e.ts != 0) {
            // The store reports milliseconds, while the batches were written in seconds.
            EXPECT_EQ(match->timestamps_ms[0], e.ts * 1000);
        } else {
            EXPECT_GE(match->timestamps_ms[0], (long long)before * 1000);
            EXPECT_LE(match->timestamps_ms[0], (long long)after * 1000);
        }
    }
}

} // namespace
