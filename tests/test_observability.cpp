// The daemon watched from outside for a long run: how much it logs in each
// mode, the availability of each device, the health object, and what the
// service manager hears (a datagram socket stands in for systemd).

#include <csignal>
#include <cstddef>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support.hpp"

using namespace kwtest;
using namespace std::chrono_literals;

namespace
{

const char *const pass_end_line = "SUN2K: Waiting 1000 ms before the next ORNO cycle";

class Observability : public ::testing::Test
{
  protected:
    DaemonPlace place;
    Broker broker{place.mqtt_port};
    std::unique_ptr<Simulator> sim;
    void SetUp() override { sim = std::make_unique<Simulator>(place.device); }

    // The lines a run printed after its banner.
    static std::vector<std::string> after_banner(const std::string &text)
    {
        std::vector<std::string> lines = lines_of(text);
        size_t rules = 0, at = 0;
        while (at < lines.size() && rules < 3)
            rules += lines[at++].rfind("=====", 0) == 0;
        return std::vector<std::string>(lines.begin() + (long)at, lines.end());
    }
};

// All mode prints every line as before; events mode only changes of state
// and a fault's first line: a store outage of several passes shows once,
// its end once, and a fast episode by its two lines.
TEST_F(Observability, EventsModeLogsChangesNotPasses)
{
    struct Case {
        const char *mode;
        bool events;
    } cases[] = {{"all", false}, {"events", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        sim->cmd("clear");
        sim->cmd("float 2 14 230 230 230");
        std::unique_ptr<Store> store;
        DaemonRun run(
            daemon_command(KWHARVEST_TESTD),
            place.env({"INFLUX_TOKEN=t", std::string("KWHARVEST_LOG=") + c.mode, "KWHARVEST_LOG_SUMMARY_S=10"}));
        // Three passes with the store away, then it comes back, then a voltage step.
        ASSERT_TRUE(run.wait_for(c.events ? "INFLUX: Connect to InfluxDB failed" : pass_end_line, 1, 40000ms))
            << run.text;
        std::this_thread::sleep_for(13s);
        store = std::make_unique<Store>(place.influx_port);
        ASSERT_TRUE(run.wait_for("INFLUX: Replayed ", 1, 20000ms)) << run.text;
        sim->cmd("float 2 14 255 255 255");
        ASSERT_TRUE(run.wait_for("ORNO: High frequency mode ended", 1, 40000ms)) << run.text;
        run.child.stop();
        run.finish(5000ms);
        std::vector<std::string> lines = after_banner(run.text);
        size_t connect_failed = 0, mbus = 0;
        for (const std::string &line : lines) {
            connect_failed += line.rfind("INFLUX: Connect to InfluxDB failed", 0) == 0;
            mbus += line.rfind("MBUS: ", 0) == 0;
        }
        EXPECT_NE(run.text.find("ORNO: Voltage fluctuation detected!"), std::string::npos);
        if (c.events) {
            EXPECT_EQ(connect_failed, 1u) << run.text;
            EXPECT_EQ(mbus, 0u);
            EXPECT_NE(run.text.find("INFLUX: The store takes writes again after "), std::string::npos) << run.text;
            EXPECT_NE(run.text.find("SUMMARY: "), std::string::npos) << run.text;
            EXPECT_LE(lines.size(), 20u) << run.text;
        } else {
            EXPECT_GE(connect_failed, 3u);
            EXPECT_GE(mbus, 20u);
            EXPECT_EQ(run.text.find("SUMMARY: "), std::string::npos);
            EXPECT_EQ(run.text.find("INFLUX: The store takes writes again"), std::string::npos)
                << "all mode prints what it always printed";
        }
    }
}

// Each device's availability follows its answers, retained, and is said
// again after the broker comes back; a stop publishes "offline" for all.
TEST_F(Observability, DeviceTopicsFollowTheDevicesAndTheStop)
{
    Subscriber sub(place.mqtt_port, {"/energy/orno/status", "/energy/sun2k/status", "/energy/status"});
    // Quiet: nothing reads the daemon's output while the test waits on the broker.
    DaemonRun run(daemon_command(KWHARVEST_TESTD), place.env({"INFLUX_TOKEN=t", "KWHARVEST_LOG=events"}));
    ASSERT_TRUE(sub.wait_for_topic("/energy/sun2k/status", 1, 40000ms)) << run.text;
    ASSERT_TRUE(sub.wait_for_topic("/energy/orno/status", 1, 40000ms)) << run.text;
    EXPECT_EQ(sub.on_topic("/energy/sun2k/status")[0].payload, "online");
    EXPECT_EQ(sub.on_topic("/energy/orno/status")[0].payload, "online");

    // The inverter falls silent for a while (a night), the meter for a few cycles.
    sim->cmd("fault silent 1000 3 32069");
    ASSERT_TRUE(sub.wait_for_topic("/energy/sun2k/status", 2, 40000ms)) << (run.finish(100ms), run.text);
    EXPECT_EQ(sub.on_topic("/energy/sun2k/status")[1].payload, "offline");
    sim->cmd("clear");
    ASSERT_TRUE(sub.wait_for_topic("/energy/sun2k/status", 3, 40000ms)) << run.text;
    EXPECT_EQ(sub.on_topic("/energy/sun2k/status")[2].payload, "online");
    sim->cmd("fault silent 15 2");
    ASSERT_TRUE(sub.wait_for_topic("/energy/orno/status", 3, 60000ms)) << run.text;
    EXPECT_EQ(sub.on_topic("/energy/orno/status")[1].payload, "offline");
    EXPECT_EQ(sub.on_topic("/energy/orno/status")[2].payload, "online");

    // A broker restart loses what it kept; the daemon says it again.
    broker.stop();
    broker.start();
    Subscriber again(place.mqtt_port, {"/energy/orno/status", "/energy/sun2k/status"});
    ASSERT_TRUE(again.wait_for(2, 20000ms)) << run.text;

    kill(run.child.pid, SIGTERM);
    EXPECT_EQ(run.finish(10000ms), 0) << run.text;
    Subscriber late(place.mqtt_port, {"/energy/orno/status", "/energy/sun2k/status", "/energy/status"});
    ASSERT_TRUE(late.wait_for(3, 5000ms));
    for (const Message &m : late.snapshot())
        EXPECT_EQ(m.payload, "offline") << m.topic;
}

// The health object, after the first pass: the store away, then back.
TEST_F(Observability, HealthTellsWhatTheStoreGot)
{
    Subscriber sub(place.mqtt_port, {"/energy/health"});
    DaemonRun run(daemon_command(KWHARVEST_TESTD), place.env({"INFLUX_TOKEN=t", "KWHARVEST_LOG=events"}));
    ASSERT_TRUE(sub.wait_for(1, 40000ms)) << run.text;
    nlohmann::json first = nlohmann::json::parse(sub.snapshot()[0].payload);
    EXPECT_EQ(first.at("passes"), 1);
    EXPECT_EQ(first.at("meter").at("state"), "online");
    EXPECT_EQ(first.at("inverter").at("state"), "online");
    EXPECT_GT(first.at("meter").at("reads_done").get<long>(), 0);
    EXPECT_GT(first.at("inverter").at("last_good_read").get<long>(), 1700000000);
    EXPECT_EQ(first.at("store").at("last_write"), 0) << "the store is away";
    EXPECT_GE(first.at("store").at("held_batches").get<long>(), 1);
    EXPECT_EQ(first.at("store").at("held_batches"), first.at("store").at("held_total"));
    EXPECT_EQ(first.at("broker").at("connections"), 1);

    Store store(place.influx_port);
    ASSERT_TRUE(sub.wait_for(2, 90000ms)) << "at most once a minute";
    run.finish(100ms);
    nlohmann::json later = nlohmann::json::parse(sub.snapshot()[1].payload);
    EXPECT_GE(later.at("time").get<long>() - first.at("time").get<long>(), 60);
    EXPECT_EQ(later.at("store").at("held_batches"), 0);
    EXPECT_EQ(later.at("store").at("replayed_total"), later.at("store").at("held_total"));
    EXPECT_GT(later.at("store").at("last_write").get<long>(), 1700000000);
    EXPECT_EQ(later.at("store").at("dropped_total"), 0);
}

// A datagram socket in systemd's place: READY once started, WATCHDOG at
// every pass, a status line, and STOPPING on SIGTERM; the socket named by a
// path or by an abstract name ("@name", the first byte NUL on the wire).
TEST_F(Observability, ServiceManagerHearsReadinessWatchdogAndStop)
{
    Store store(place.influx_port);
    struct Case {
        const char *name;
        bool abstract;
    } cases[] = {{"a path", false}, {"an abstract name", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string name = c.abstract
                               ? "kwharvest-test-" + std::to_string(getpid()) + "-" + std::to_string(place.mqtt_port)
                               : place.dir + "/notify";
        int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        memcpy(addr.sun_path + (c.abstract ? 1 : 0), name.data(), name.size());
        socklen_t length = (socklen_t)(offsetof(sockaddr_un, sun_path) + (c.abstract ? 1 : 0) + name.size());
        ASSERT_EQ(bind(fd, (sockaddr *)&addr, length), 0);
        sim.reset(); // each run gets a fresh line
        sim = std::make_unique<Simulator>(place.device);
        DaemonRun run(daemon_command(KWHARVEST_TESTD),
                      place.env({"INFLUX_TOKEN=t", "NOTIFY_SOCKET=" + (c.abstract ? "@" + name : name)}));
        ASSERT_TRUE(run.wait_for(pass_end_line, 2, 40000ms)) << run.text;
        kill(run.child.pid, SIGTERM);
        EXPECT_EQ(run.finish(10000ms), 0) << run.text;

        std::vector<std::string> got;
        char buf[512];
        for (ssize_t n; (n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
            got.emplace_back(buf, (size_t)n);
        close(fd);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got[0], "READY=1");
        EXPECT_GE(std::count(got.begin(), got.end(), "WATCHDOG=1"), 2);
        EXPECT_NE(std::find(got.begin(), got.end(), "STATUS=meter online, inverter online, store backlog 0"),
                  got.end());
        EXPECT_EQ(got.back(), "STOPPING=1");
    }
}

} // namespace
