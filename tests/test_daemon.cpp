// The daemon binary from the outside: start-up, its settings and its exits.

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "support.hpp"

using namespace kwtest;
using namespace std::chrono_literals;

namespace
{

// The line of equals signs that frames the start-up banner. Tests match it as a whole line, take
// its absence as proof that the daemon ended before the banner, and take it followed by an empty
// line as the banner's end.
const std::string rule = "==============================================";

// What follows "MQTT: Unable to connect." when nothing listens on the port.
std::string refused_line(int port)
{
    return "MQTT: Broker 127.0.0.1 port " + std::to_string(port) + ": Connection refused\n";
}

// GoogleTest builds a new fixture object for each test, so each test gets a DaemonPlace of its
// own, while the cases of a table inside one test share it. Tests that need a broker, store or
// simulator start them on this place's ports and device before the daemon, because the daemon ends
// at once when the broker or the serial line is missing. Declared ahead of the DaemonRun, these
// helpers are also destroyed after it.
class DaemonFixture : public ::testing::Test
{
  protected:
    DaemonPlace place;
};

TEST_F(DaemonFixture, OptionsAndTokenAreReportedBeforeTheBanner)
{
    struct Case {
        std::vector<std::string> args;
        std::string token_env; // "INFLUX_TOKEN" removes it
        int log_lines;
        const char *token_line;
        bool warning;
    } cases[] = {
        {{}, "INFLUX_TOKEN", 0, "CFG: INFLUX_TOKEN env not set, using default from code", true},
        {{"--log"}, "INFLUX_TOKEN=", 1, "CFG: INFLUX_TOKEN env not set, using default from code", true},
        {{"--log", "x", "--log"}, "INFLUX_TOKEN=s3cr3t-token==", 2, "CFG: INFLUX_TOKEN loaded from environment", false},
        {{"--LOG", "--log=1", "-l", "log"}, "INFLUX_TOKEN=   ", 0, "CFG: INFLUX_TOKEN loaded from environment", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.token_env);
        std::vector<std::string> argv{KWHARVEST_TESTD};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // No broker listens on the test port: the daemon ends at its MQTT set-up.
        RunResult r = run_program(argv, place.env({c.token_env}), 10000ms);
        EXPECT_EQ(r.status, 1);

        std::vector<std::string> out = lines_of(r.out);
        ASSERT_GE(out.size(), (size_t)c.log_lines + 14);
        for (int n = 0; n < c.log_lines; n++)
            EXPECT_EQ(out[n], "CFG: InfluxDB data logging enabled (--log)");
        size_t at = (size_t)c.log_lines;
        EXPECT_EQ(out[at++], c.token_line);
        EXPECT_EQ(out[at++], rule);
        EXPECT_EQ(out[at++], "Energy Meter Reader - ORNO & SUN2K");
        EXPECT_EQ(out[at++].rfind("Start: ", 0), 0u);
        EXPECT_EQ(out[at++], rule);
        EXPECT_EQ(out[at++], "CFG: Configuration:");
        EXPECT_EQ(out[at++], "CFG:   Device: " + place.device);
        EXPECT_EQ(out[at++], "CFG:   ORNO slave address: 2");
        EXPECT_EQ(out[at++], "CFG:   SUN2K slave address: 3");
        EXPECT_EQ(out[at++], "CFG:   MQTT: ENABLED");
        EXPECT_EQ(out[at++], "CFG:   MQTT Broker: 127.0.0.1:" + std::to_string(place.mqtt_port));
        EXPECT_EQ(out[at++], "CFG:   InfluxDB: ENABLED (127.0.0.1:" + std::to_string(place.influx_port) + ")");
        EXPECT_EQ(out[at++], "CFG:   Program: kwharvest " KWHARVEST_VERSION);
        EXPECT_EQ(out[at++], rule);
        EXPECT_EQ(out[at++], "");
        EXPECT_EQ(out.size(), at);

        std::string expected_err = c.warning ? "CFG: WARNING: no InfluxDB token set (INFLUX_TOKEN is empty and the "
                                               "build has no default); InfluxDB will refuse the writes\n"
                                             : "";
        EXPECT_EQ(r.err, expected_err + "MQTT: Unable to connect.\n" + refused_line(place.mqtt_port));
        EXPECT_EQ(r.out.find("s3cr3t"), std::string::npos);
        EXPECT_EQ(r.err.find("s3cr3t"), std::string::npos);
    }
}

// A control byte would split or end the Authorization header; anything else
// is sent as it is and judged by the store.
TEST_F(DaemonFixture, TokenWithAControlByteEndsTheStart)
{
    const std::string refused = "CFG: INFLUX_TOKEN holds characters that cannot be sent in an HTTP header\n";
    struct Case {
        const char *name;
        std::string token;
        bool sendable;
    } cases[] = {
        {"CR LF at the end", "s3cr3t\r\n", false},
        {"bare CR", "s3c\rr3t", false},
        {"LF inside", "s3c\nr3t", false},
        {"TAB", "s3cr3t\t", false},
        {"other control byte", "s3cr3t\x01", false},
        {"DEL", "s3cr3t\x7f", false},
        {"spaces", "s3cr3t with spaces", true},
        {"UTF-8", "s3cr3t\xc3\xa4", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = run_program({KWHARVEST_TESTD}, place.env({"INFLUX_TOKEN=" + c.token}), 10000ms);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out.rfind("CFG: INFLUX_TOKEN loaded from environment\n", 0), 0u) << r.out;
        if (c.sendable) {
            EXPECT_EQ(r.err, "MQTT: Unable to connect.\n" + refused_line(place.mqtt_port))
                << "no broker listens: the start went on";
        } else {
            EXPECT_EQ(r.err, refused);
            EXPECT_EQ(r.out.find(rule), std::string::npos) << "ends before the banner";
        }
        EXPECT_EQ((r.out + r.err).find("s3c"), std::string::npos) << "the token is never printed";
    }
}

// A broker that cannot be reached ends the start, without TLS as with it,
// with its address, port and the reason, also when its host never answers the
// TCP handshake (the kernel would retry for about two minutes, longer than the
// service manager waits for a start).
TEST_F(DaemonFixture, UnreachableBrokerIsNamedWithItsPortAndTheReason)
{
    struct Case {
        const char *name;
        bool unanswered; // else nothing listens
        const char *reason;
    } cases[] = {
        {"nothing listens", false, "Connection refused"},
        {"the handshake is never answered", true, "Connection timed out"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<UnansweredPort> unanswered;
        if (c.unanswered)
            unanswered = std::make_unique<UnansweredPort>(place.mqtt_port);
        // Bounded: a start that hangs on the connect would be killed (-1).
        RunResult r = run_program({KWHARVEST_TESTD}, place.env({"INFLUX_TOKEN=t"}), 30000ms);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.err, "MQTT: Unable to connect.\nMQTT: Broker 127.0.0.1 port " + std::to_string(place.mqtt_port) +
                             ": " + c.reason + "\n");
    }
}

// A broker never reached at start-up gets no last words: the goodbye after
// "Unable to connect" has no connection to say them on, and queueing them
// on the client and waiting for its acknowledgements only kept the process
// on, its socket still trying the handshake. The port is opened up once the
// daemon gave up: a handshake the daemon still retries then lands in its
// queue.
TEST_F(DaemonFixture, BrokerNeverReachedGetsNoGoodbye)
{
    struct Case {
        const char *name;
        const char *tls;
    } cases[] = {
        {"plain", "KWHARVEST_MQTT_TLS=0"},
        {"TLS", "KWHARVEST_MQTT_TLS=1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UnansweredPort unanswered(place.mqtt_port);
        DaemonRun run(KWHARVEST_TESTD, place.env({"INFLUX_TOKEN=t", c.tls}));
        ASSERT_TRUE(run.wait_for("MQTT: Unable to connect.\n", 1, 20000ms)) << run.text;
        // A broker that answers from now on, on the same port.
        for (int fd : unanswered.fillers)
            close(fd);
        unanswered.fillers.clear();
        close(unanswered.listen_fd);
        int port = place.mqtt_port;
        unanswered.listen_fd = listen_loopback(port);
        ASSERT_GE(unanswered.listen_fd, 0);
        EXPECT_EQ(run.finish(20000ms), 1) << run.text;
        pollfd p{unanswered.listen_fd, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 0), 0) << "the daemon connected to the broker after it gave up on it";
    }
}

// Hosts, ports, organisation and bucket from the environment: names are
// resolved at start-up, the banner shows what is used, the query is encoded.
TEST_F(DaemonFixture, RuntimeSettingsReplaceTheBuiltInOnes)
{
    Broker broker(place.mqtt_port);
    // Connected before the daemon starts, so that messages from its first passes can reach it.
    Subscriber sub(place.mqtt_port);
    // Not on the compiled-in 127.0.0.1: only a daemon that uses the setting finds it.
    ScriptedStore store({"HTTP/1.1 204 No Content\r\n\r\n"}, "127.0.0.2");
    Simulator sim(place.device);
    DaemonRun run(KWHARVEST_TESTD,
                  place.env({"INFLUX_TOKEN=t", "KWHARVEST_MQTT_HOST=localhost", "KWHARVEST_INFLUX_HOST=127.0.0.2",
                             "KWHARVEST_INFLUX_PORT=" + std::to_string(store.port), "KWHARVEST_INFLUX_ORG=my org",
                             "KWHARVEST_INFLUX_BUCKET=b/\xc3\xa4&x=1"}));
    // Two passes are needed because the meter's first pass is just buffered: its first voltages
    // are published in the second one.
    ASSERT_TRUE(run.wait_for("SUN2K: Waiting 1000 ms before the next ORNO cycle", 2, 40000ms)) << run.text;
    // The inverter's batch is posted about a second after the awaited line appears, so stopping
    // the daemon right away would lose the second pass's request.
    std::this_thread::sleep_for(1500ms);
    run.finish(100ms);

    EXPECT_NE(run.text.find("CFG:   Device: " + place.device + "\n"), std::string::npos) << run.text;
    EXPECT_NE(run.text.find("CFG:   MQTT Broker: localhost:" + std::to_string(place.mqtt_port) + "\n"),
              std::string::npos);
    EXPECT_NE(run.text.find("CFG:   InfluxDB: ENABLED (127.0.0.2:" + std::to_string(store.port) + ")\n"),
              std::string::npos);
    EXPECT_NE(run.text.find("CFG:   InfluxDB organisation: my org, bucket: b/\xc3\xa4&x=1\n"), std::string::npos);
    EXPECT_FALSE(sub.on_topic("/energy/orno/U").empty());
    std::vector<std::string> requests = store.all_requests();
    // Two passes give three batches: the inverter's from both, and the meter's from the second.
    ASSERT_GE(requests.size(), 3u);
    for (const std::string &request : requests) {
        // Reserved characters have to be percent-encoded, and UTF-8 goes byte by byte: the bucket
        // b/ä&x=1 becomes b%2F%C3%A4%26x%3D1. With a raw '&' the bucket would end at "ä" and x=1
        // would be read as a further query parameter. The Host header must carry the configured
        // address and port as well.
        EXPECT_EQ(request.rfind("POST /api/v2/write?org=my%20org&bucket=b%2F%C3%A4%26x%3D1&precision=s HTTP/1.1\r\n"
                                "Host: 127.0.0.2:" +
                                    std::to_string(store.port) + "\r\n",
                                0),
                  0u)
            << request;
    }
}

// The ends of every range are taken: port 1 and port 65535.
TEST_F(DaemonFixture, EdgeValuesOfASettingAreTaken)
{
    Broker broker(place.mqtt_port);
    for (const char *port : {"1", "65535"}) {
        SCOPED_TRACE(port);
        DaemonRun run(KWHARVEST_TESTD, place.env({"INFLUX_TOKEN=t", std::string("KWHARVEST_INFLUX_PORT=") + port}));
        // The banner is enough to show that the value was taken, so this test needs no store on
        // either port.
        EXPECT_TRUE(run.wait_for(std::string("CFG:   InfluxDB: ENABLED (127.0.0.1:") + port + ")\n", 1, 10000ms))
            << run.text;
        run.finish(100ms);
        // The message for a refused port begins with the name of the setting, so its absence shows
        // that the value passed the check.
        EXPECT_EQ(run.text.find("CFG: KWHARVEST_INFLUX_PORT"), std::string::npos) << run.text;
    }
}

TEST_F(DaemonFixture, BadSettingEndsTheStartNamingIt)
{
    struct Case {
        std::string setting;
        std::string err;
        std::string also = ""; // a second setting the case needs
    } cases[] = {
        {"KWHARVEST_MQTT_PORT=0", "CFG: KWHARVEST_MQTT_PORT must be a port number from 1 to 65535\n"},
        {"KWHARVEST_MQTT_PORT=65536", "CFG: KWHARVEST_MQTT_PORT must be a port number from 1 to 65535\n"},
        {"KWHARVEST_INFLUX_PORT=80x", "CFG: KWHARVEST_INFLUX_PORT must be a port number from 1 to 65535\n"},
        {"KWHARVEST_INFLUX_PORT=-1", "CFG: KWHARVEST_INFLUX_PORT must be a port number from 1 to 65535\n"},
        {"KWHARVEST_INFLUX_HOST=no-such-host.invalid",
         "CFG: KWHARVEST_INFLUX_HOST: cannot resolve 'no-such-host.invalid'"},
        {"KWHARVEST_MQTT_HOST=no-such-host.invalid", "CFG: KWHARVEST_MQTT_HOST: cannot resolve 'no-such-host.invalid'"},
        {"KWHARVEST_HA_NODE_ID=two words", "CFG: KWHARVEST_HA_NODE_ID may hold only letters, digits, '_' and '-'\n"},
        {"KWHARVEST_HA_DISCOVERY=home/#", "CFG: KWHARVEST_HA_DISCOVERY may not hold '+' or '#'\n"},
        {"KWHARVEST_HA_NODE_ID=" + std::string(150, 'n'),
         "CFG: KWHARVEST_HA_NODE_ID is too long for the Home Assistant discovery topics and configs\n",
         "KWHARVEST_HA_DISCOVERY=homeassistant"},
        {"KWHARVEST_HA_DISCOVERY=" + std::string(170, 'p'),
         "CFG: KWHARVEST_HA_DISCOVERY is too long for the Home Assistant discovery topics and configs\n"},
        {"KWHARVEST_MQTT_PASSWORD=s3cr3t", "CFG: KWHARVEST_MQTT_PASSWORD is set without KWHARVEST_MQTT_USERNAME\n"},
        {"KWHARVEST_SPOOL_MAX_MB=0", "CFG: KWHARVEST_SPOOL_MAX_MB must be a whole number of MiB from 1 to 1048576\n"},
        {"KWHARVEST_MQTT_TLS=yes", "CFG: KWHARVEST_MQTT_TLS must be 0 or 1\n"},
        {"KWHARVEST_INFLUX_TAGS=device=x",
         "CFG: KWHARVEST_INFLUX_TAGS may not use the key 'device': the lines use it already\n"},
        {"KWHARVEST_INFLUX_TAGS=house=h1,_site=north",
         "CFG: KWHARVEST_INFLUX_TAGS may not use the key '_site': the store reserves keys that begin with '_'\n"},
        {"KWHARVEST_INFLUX_TAGS=house",
         "CFG: KWHARVEST_INFLUX_TAGS must be a list of key=value pairs separated by commas\n"},
        {"KWHARVEST_INFLUX_TAGS=house=", "CFG: KWHARVEST_INFLUX_TAGS may not hold an empty key or value\n"},
        {"KWHARVEST_INFLUX_CAFILE=/etc/hostname",
         "CFG: KWHARVEST_INFLUX_CAFILE is set without KWHARVEST_INFLUX_TLS=1\n"},
        {"KWHARVEST_MQTT_CAFILE=/nonexistent/ca.pem",
         "CFG: KWHARVEST_MQTT_CAFILE cannot load the certificates of '/nonexistent/ca.pem': ", "KWHARVEST_MQTT_TLS=1"},
        {"KWHARVEST_INFLUX_CAFILE=/etc/hostname",
         "CFG: KWHARVEST_INFLUX_CAFILE cannot load the certificates of '/etc/hostname': ", "KWHARVEST_INFLUX_TLS=1"},
        {"KWHARVEST_VOLTAGE_QUALITY=on", "CFG: KWHARVEST_VOLTAGE_QUALITY must be 0 or 1\n"},
        {"KWHARVEST_NOMINAL_VOLTAGE=240", "CFG: KWHARVEST_NOMINAL_VOLTAGE is set without KWHARVEST_VOLTAGE_QUALITY=1\n"},
        {"KWHARVEST_NOMINAL_VOLTAGE=23O", "CFG: KWHARVEST_NOMINAL_VOLTAGE must be volts from 100 to 400 (at most one decimal)\n",
         "KWHARVEST_VOLTAGE_QUALITY=1"},
        {"KWHARVEST_NOMINAL_VOLTAGE=2300", "CFG: KWHARVEST_NOMINAL_VOLTAGE must be volts from 100 to 400 (at most one decimal)\n",
         "KWHARVEST_VOLTAGE_QUALITY=1"},
        {"KWHARVEST_NOMINAL_VOLTAGE=230.05", "CFG: KWHARVEST_NOMINAL_VOLTAGE must be volts from 100 to 400 (at most one decimal)\n",
         "KWHARVEST_VOLTAGE_QUALITY=1"},
        {"KWHARVEST_QUALITY_KEEP_WEEKS=8", "CFG: KWHARVEST_QUALITY_KEEP_WEEKS is set without KWHARVEST_VOLTAGE_QUALITY=1\n"},
        {"KWHARVEST_QUALITY_KEEP_WEEKS=0", "CFG: KWHARVEST_QUALITY_KEEP_WEEKS must be a whole number of weeks from 1 to 520\n",
         "KWHARVEST_VOLTAGE_QUALITY=1"},
        {"KWHARVEST_QUALITY_KEEP_WEEKS=521", "CFG: KWHARVEST_QUALITY_KEEP_WEEKS must be a whole number of weeks from 1 to 520\n",
         "KWHARVEST_VOLTAGE_QUALITY=1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.setting);
        std::vector<std::string> settings{"INFLUX_TOKEN=t", c.setting};
        if (!c.also.empty())
            settings.push_back(c.also);
        RunResult r = run_program({KWHARVEST_TESTD}, place.env(settings), 20000ms);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
        EXPECT_EQ(count_of(r.err, "\n"), 1u) << "one line";
        EXPECT_EQ(r.out.find(rule), std::string::npos) << "ends before the banner";
        EXPECT_EQ((r.out + r.err).find("s3cr3t"), std::string::npos);
    }
}

TEST_F(DaemonFixture, BadSerialDeviceEndsTheProcessInTheFirstPass)
{
    // With a broker in place the daemon gets past its MQTT set-up and goes on to open the serial
    // device, which is the step under test.
    Broker broker(place.mqtt_port);
    struct Case {
        const char *name;
        const char *target; // what the device path links to; null: nothing there
        const char *err;
    } cases[] = {
        {"missing", nullptr, "ORNO: Unable to connect: No such file or directory\n"},
        {"not a serial line", "/dev/null", "ORNO: Unable to connect: Inappropriate ioctl for device\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Clears whatever an earlier case left, since symlink fails when the path exists. The
        // result is ignored because there may be nothing to remove.
        unlink(place.device.c_str());
        if (c.target != nullptr) {
            ASSERT_EQ(symlink(c.target, place.device.c_str()), 0);
        }
        RunResult r = run_program({KWHARVEST_TESTD}, place.env({"INFLUX_TOKEN=t"}), 10000ms);
        EXPECT_EQ(r.status, 1);
        // The two rows fail at different steps: a missing path cannot be opened at all, whereas
        // /dev/null opens but rejects the terminal calls, which gives the "Inappropriate ioctl"
        // text.
        EXPECT_EQ(r.err, c.err);
        EXPECT_NE(r.out.find(rule + "\n\n"), std::string::npos) << "the banner comes first";
        // No register read may be reported, since the line was never opened.
        EXPECT_EQ(r.out.find("MBUS:"), std::string::npos);
    }
}

// The one line setting that tells the devices apart: the meter is 8E1, the
// inverter 8N1, both at 9600 baud. The pty cannot show parity, so the calls
// are recorded on their way to it.
TEST_F(DaemonFixture, EachDeviceGetsItsOwnLineSettings)
{
    Broker broker(place.mqtt_port);
    Simulator sim(place.device);
    std::string log = place.dir + "/termios.log";
    DaemonRun run(KWHARVEST_TESTD, place.env({"INFLUX_TOKEN=t", std::string("LD_PRELOAD=") + KWHARVEST_TERMIOS_SHIM,
                                              "KWHARVEST_TERMIOS_LOG=" + log}));
    // One full pass is enough, because it opens the line for the meter and then for the inverter.
    ASSERT_TRUE(run.wait_for("SUN2K: Waiting 1000 ms before the next ORNO cycle", 1, 30000ms)) << run.text;
    run.finish(100ms);
    // libmodbus sets the line at each opening and gives the old settings back
    // at each closing: the 9600 baud calls are the openings.
    std::vector<std::string> openings;
    for (const std::string &line : lines_of(slurp(log)))
        if (line.rfind("speed=9600 ", 0) == 0)
            openings.push_back(line);
    // Guards the two lookups below. The order in the log is the polling order, so entry 0 belongs
    // to the meter and entry 1 to the inverter.
    ASSERT_GE(openings.size(), 2u);
    // parenb=1 with parodd=0 means even parity, cs8=1 eight data bits and cstopb=0 one stop bit,
    // together 8E1. The inverter's line differs in parenb alone, which turns parity off.
    EXPECT_EQ(openings[0], "speed=9600 parenb=1 parodd=0 cs8=1 cstopb=0") << "the meter: even parity";
    EXPECT_EQ(openings[1], "speed=9600 parenb=0 parodd=0 cs8=1 cstopb=0") << "the inverter: no parity";
}

TEST_F(DaemonFixture, CompletesPassesOverBothDevices)
{
    Broker broker(place.mqtt_port);
    Simulator sim(place.device);
    // Line-buffered so that the lines of a killed daemon are not lost.
    RunResult r = run_program({"stdbuf", "-oL", KWHARVEST_TESTD}, place.env({"INFLUX_TOKEN=t"}), 3500ms);
    // The daemon is still running when the 3500 ms are over and is stopped from outside, so there
    // is no exit status of its own to report.
    EXPECT_EQ(r.status, -1) << "the daemon never ends by itself";
    // Address 0xE is 14 and the six 16-bit registers hold three 32-bit floats, one voltage per
    // phase. It is the same address that other tests change through the simulator with "float 2
    // 14".
    EXPECT_NE(r.out.find("MBUS: modbus_read_registers addr=0xE nb=6 -> OK (6)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("ORNO: First run, buffering initial measurements."), std::string::npos);
    EXPECT_NE(r.out.find("MBUS: modbus_read_registers addr=0x7D45 nb=3 -> OK (3)"), std::string::npos);
    EXPECT_NE(r.out.find("MBUS: modbus_read_registers addr=0x7D72 nb=2 -> OK (2)"), std::string::npos);
    EXPECT_NE(r.out.find("SUN2K: Waiting 1000 ms before the next ORNO cycle"), std::string::npos);
    EXPECT_EQ(r.out.find("-> ERR"), std::string::npos);
}

} // namespace

namespace
{

TEST_F(DaemonFixture, VoltageStepRunsAWholeFastEpisode)
{
    Broker broker(place.mqtt_port);
    Store store(place.influx_port);
    Subscriber sub(place.mqtt_port);
    Simulator sim(place.device);
    // The second voltage read steps L1 up by about 11 %.
    sim.cmd("after 2 14 1 float 2 14 255");

    // The test daemon's window is 3 s: first pass, 5 s rest, the detecting
    // pass, the fast passes, then the Closing pass and its "off".
    DaemonRun run(daemon_command(KWHARVEST_TESTD), place.env({"INFLUX_TOKEN=t"}));
    EXPECT_TRUE(run.wait_for("ORNO: High frequency mode ended after 3 seconds.\n", 1, 40000ms));
    // The line about the ended mode can appear before the "off" event has been written to the
    // store, so the daemon gets a moment longer to live.
    std::this_thread::sleep_for(300ms); // the event's post
    run.finish(100ms);
    RunResult r;
    r.out = run.text;
    EXPECT_FALSE(sanitizer_report_in(r.out)) << r.out;

    size_t detect = r.out.find("ORNO: Voltage fluctuation detected! Switching to high frequency polling for 3 "
                               "seconds.\n");
    size_t first_fast = r.out.find("ORNO: Fast voltage reading mode active\n");
    size_t last_fast = r.out.rfind("ORNO: Fast voltage reading mode active\n");
    size_t ended = r.out.find("ORNO: High frequency mode ended after 3 seconds.\n");
    // These must stop the test on failure. npos is the largest size_t, so a missing "ended" line
    // would satisfy the comparison below, and substr with a missing start would throw.
    ASSERT_NE(detect, std::string::npos) << r.out;
    ASSERT_NE(first_fast, std::string::npos);
    ASSERT_NE(ended, std::string::npos);
    EXPECT_LT(detect, first_fast);
    EXPECT_LT(last_fast, ended);
    // The slice runs from the first fast reading to the last, leaving out the normal passes before
    // and after, in which inverter lines are expected.
    EXPECT_EQ(r.out.substr(first_fast, last_fast - first_fast).find("SUN2K:"), std::string::npos)
        << "the inverter is not polled during the window";
    size_t fast_samples = count_of(r.out, "ORNO: MQTT: Published fast voltage readings\n");
    EXPECT_GT(fast_samples, 5u);

    std::vector<Message> fluct = sub.on_topic("/energy/orno/fluct");
    // Exactly one "on" and one "off": the fast passes that follow the step must not announce a
    // second event.
    ASSERT_EQ(fluct.size(), 2u);
    EXPECT_EQ(fluct[0].payload, "on");
    EXPECT_EQ(fluct[1].payload, "off");
    // Fast readings go to the same topic as the normal ones, so the normal passes can only add to
    // the number.
    EXPECT_GE(sub.on_topic("/energy/orno/U").size(), fast_samples);

    // The store may show new points with a delay, hence the wait of up to 5 s. Both edges belong
    // to one series, with 1 for "on" and 0 for "off".
    std::vector<Sample> events = store.wait_series("voltage_event_active", 1, 5000ms);
    ASSERT_EQ(events.size(), 1u);
    ASSERT_EQ(events[0].values.size(), 2u);
    EXPECT_EQ(events[0].values[0], 1.0);
    EXPECT_EQ(events[0].values[1], 0.0);
}

} // namespace

namespace
{

// The wall clock jumps 5 s back at every read, as if NTP stepped it all the
// time. The fast window and the transaction times must not care; the
// timestamps written to the store must still be the wall clock's.
TEST_F(DaemonFixture, WallClockStepsBackDoNotHoldTheFastWindowOpen)
{
    Broker broker(place.mqtt_port);
    Store store(place.influx_port);
    Simulator sim(place.device);
    sim.cmd("after 2 14 1 float 2 14 255");

    // The preloaded library changes the time the daemon reads, by -5 s per read, and leaves the
    // test's own clock alone.
    DaemonRun run(KWHARVEST_TESTD, place.env({"INFLUX_TOKEN=t", std::string("LD_PRELOAD=") + KWHARVEST_CLOCK_SHIM,
                                              "KWHARVEST_CLOCK_STEP_S=-5"}));
    EXPECT_TRUE(run.wait_for("ORNO: High frequency mode ended after 3 seconds.\n", 1, 40000ms)) << run.text;
    std::this_thread::sleep_for(300ms); // the event's post
    run.finish(100ms);

    size_t fast = count_of(run.text, "ORNO: Fast voltage reading mode active\n");
    // The window must not collapse either: going back in time may neither hold it open nor cut it
    // short.
    EXPECT_GT(fast, 5u);
    for (const std::string &line : lines_of(run.text)) {
        size_t at = line.find(" elapsed=");
        // Lines of other kinds, and bus lines without a duration, have nothing to check.
        if (line.rfind("MBUS: ", 0) != 0 || at == std::string::npos)
            continue;
        // The text " elapsed=" is 9 characters long, so the number starts at at + 9; stol stops at
        // the first character that is not part of it.
        long ms = std::stol(line.substr(at + 9));
        // A duration taken from the stepped clock would come out near -5000 ms, so a value from 0
        // up shows that another clock measured it.
        EXPECT_GE(ms, 0) << line;
        EXPECT_LT(ms, 2000) << line;
    }

    std::vector<Sample> events = store.wait_series("voltage_event_active", 1, 5000ms);
    ASSERT_EQ(events.size(), 1u);
    // The reverse of the order in the normal episode: "off" happened later but carries the earlier
    // time, so its 0 comes first.
    ASSERT_EQ(events[0].values, (std::vector<double>{0.0, 1.0})) << "the store orders points by time";
    // The two events are about 3 s apart in real time. Two clock reads between them already move
    // the clock back 10 s, which puts "off" about 7 s before "on"; further reads widen the gap.
    EXPECT_LT(events[0].timestamps_ms[0] + 5000, events[0].timestamps_ms[1])
        << "\"off\" was stamped by a wall clock that went back";
}

} // namespace
