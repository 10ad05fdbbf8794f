// The daemon watched from outside for a long run: how much it logs in each
// mode, the availability of each device, the health object, and what the
// service manager hears (a datagram socket stands in for systemd).

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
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

// The health objects among a subscriber's messages, in the order they came.
std::vector<nlohmann::json> health_objects(const std::vector<Message> &messages)
{
    std::vector<nlohmann::json> objects;
    for (const Message &m : messages)
        if (m.topic == "/energy/health")
            objects.push_back(nlohmann::json::parse(m.payload));
    return objects;
}

// A fast episode polls nothing but voltages for its whole window: the health
// object is renewed all the same, once a period. The test daemon with the long
// window has a short period: its window holds eight of them.
TEST_F(Observability, HealthIsRenewedEveryPeriodDuringAFastEpisode)
{
    const int window_s = KWHARVEST_TESTD_LONG_WINDOW_S, period_s = KWHARVEST_TESTD_HEALTH_PERIOD_S;
    sim->cmd("float 2 14 230 230 230");
    Subscriber sub(place.mqtt_port, {"/energy/health", "/energy/orno/fluct"});
    DaemonRun run(daemon_command(KWHARVEST_TESTD_LONG_WINDOW), place.env({"INFLUX_TOKEN=t", "KWHARVEST_LOG=events"}));
    ASSERT_TRUE(sub.wait_for_topic("/energy/health", 1, 40000ms)) << (run.finish(100ms), run.text);
    sim->cmd("float 2 14 255 255 255");
    ASSERT_TRUE(sub.wait_for_topic("/energy/orno/fluct", 2, std::chrono::seconds(window_s + 40)))
        << (run.finish(100ms), run.text);
    std::vector<Message> got = sub.snapshot();
    run.finish(100ms);

    // The health objects between "on" and "off": the detecting pass's, then
    // one a period from the fast cycles. The rest of the detecting pass and
    // the closing pass may take up to two periods of the window.
    size_t renewals = 0;
    bool in_episode = false;
    for (const Message &m : got) {
        if (m.topic == "/energy/orno/fluct")
            in_episode = m.payload == "on";
        else if (in_episode)
            renewals++;
    }
    EXPECT_GE(renewals, (size_t)(window_s / period_s - 2)) << run.text;
    std::vector<nlohmann::json> health = health_objects(got);
    for (size_t n = 1; n < health.size(); n++)
        EXPECT_GE(health[n].at("time").get<long>() - health[n - 1].at("time").get<long>(), period_s)
            << "at most once a period";
}

// A line whose every transfer fails with the adapter's own error is no
// answer, as a silent device is: both devices offline from the first pass,
// on their topics and in health, one line each in the quiet log and none in
// the passes after it, the inverter asked once a pass; so is noise, frames
// from no device asked. A device that answers with an exception answers.
TEST_F(Observability, FailedTransfersAreNoAnswerAndTheQuietLogHolds)
{
    struct Case {
        const char *name;
        int err;                  // every transfer fails with it; 0: the line works
        const char *device_fault; // the simulator's, for every request
        const char *state;
    } cases[] = {
        {"EIO", EIO, nullptr, "offline"},
        {"ENXIO", ENXIO, nullptr, "offline"},
        {"EBADF", EBADF, nullptr, "offline"},
        {"exception", 0, "fault exception:2 100000", "online"},
        // Noise on a bus that nothing answers on: frames, but none from the
        // address asked.
        {"noise", 0, "fault garbage 100000", "offline"},
    };
    constexpr long passes = 4;
    TempDir files("line");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        broker.stop(); // nothing retained from the case before
        broker.start();
        sim->cmd("clear");
        if (c.device_fault != nullptr)
            sim->cmd(c.device_fault);
        std::ofstream(files.path + "/fault") << c.err;
        Subscriber sub(place.mqtt_port, {"/energy/orno/status", "/energy/sun2k/status", "/energy/health"});
        DaemonRun run(daemon_command(KWHARVEST_TESTD_LONG_WINDOW),
                      place.env({"INFLUX_TOKEN=t", "KWHARVEST_LOG=events",
                                 std::string("LD_PRELOAD=") + KWHARVEST_LINE_FAULT_SHIM,
                                 "KWHARVEST_LINE_FAULT=" + files.path + "/fault"}));
        nlohmann::json health;
        for (int wait = 0; wait < 600; wait++) {
            std::vector<nlohmann::json> got = health_objects(sub.snapshot());
            if (!got.empty() && got.back().at("passes").get<long>() >= passes) {
                health = got.back();
                break;
            }
            run.wait_for("never printed", 1, 100ms);
        }
        ASSERT_FALSE(health.is_null()) << run.text;
        kill(run.child.pid, SIGTERM);
        EXPECT_EQ(run.finish(10000ms), 0) << run.text;

        for (const char *topic : {"/energy/orno/status", "/energy/sun2k/status"}) {
            std::vector<Message> got = sub.on_topic(topic);
            ASSERT_FALSE(got.empty()) << topic;
            EXPECT_EQ(got[0].payload, c.state) << topic << " in the first pass";
        }
        EXPECT_EQ(health.at("meter").at("state"), c.state) << health.dump();
        EXPECT_EQ(health.at("inverter").at("state"), c.state) << health.dump();
        if (strcmp(c.state, "online") == 0)
            continue;
        long done = health.at("passes").get<long>();
        // Each of the meter's five blocks once a pass; the inverter's voltage
        // block with all its attempts in the first pass, then once a pass.
        EXPECT_EQ(health.at("meter").at("reads_failed").get<long>(), 5 * done) << health.dump();
        EXPECT_EQ(health.at("inverter").at("reads_failed").get<long>(), 11 + (done - 1)) << health.dump();
        EXPECT_EQ(count_of(run.text, "ORNO: No answer from the meter\n"), 1u) << run.text;
        EXPECT_EQ(count_of(run.text, "SUN2K: No answer from the inverter; skipping its registers until it answers\n"),
                  1u)
            << run.text;
        // After the first pass, nothing until the stop.
        std::vector<std::string> lines = after_banner(run.text);
        size_t last_of_first = 0, stop = 0;
        for (size_t n = 0; n < lines.size(); n++) {
            if (lines[n].find("No answer from the") != std::string::npos)
                last_of_first = n;
            if (lines[n] == "CFG: Stopping on request")
                stop = n;
        }
        EXPECT_EQ(stop, last_of_first + 1) << run.text;
        EXPECT_LE(last_of_first, 8u) << run.text;
    }
}

// At a stop the last health object goes out before "offline": what stays
// retained is as old as the stop, not as the last pass.
TEST_F(Observability, HealthAtAStopIsAsOldAsTheStop)
{
    Subscriber sub(place.mqtt_port, {"/energy/health", "/energy/status"});
    DaemonRun run(daemon_command(KWHARVEST_TESTD), place.env({"INFLUX_TOKEN=t", "KWHARVEST_LOG=events"}));
    ASSERT_TRUE(sub.wait_for_topic("/energy/health", 1, 40000ms)) << (run.finish(100ms), run.text);
    // Well into the 5 s rest after the first pass: its health object is 3 s old.
    std::this_thread::sleep_for(3s);
    long stopped = (long)time(nullptr);
    kill(run.child.pid, SIGTERM);
    EXPECT_EQ(run.finish(10000ms), 0) << run.text;

    Subscriber late(place.mqtt_port, {"/energy/health"});
    ASSERT_TRUE(late.wait_for(1, 5000ms));
    nlohmann::json last = nlohmann::json::parse(late.snapshot()[0].payload);
    EXPECT_GE(last.at("time").get<long>(), stopped);
    EXPECT_LE(last.at("time").get<long>(), (long)time(nullptr));
    EXPECT_EQ(last.at("passes"), 1);

    std::vector<Message> got = sub.snapshot();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().topic, "/energy/status");
    EXPECT_EQ(got.back().payload, "offline");
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[got.size() - 2].topic, "/energy/health") << "the last health object comes before \"offline\"";
}

// How many held batches the spool files' lines say were lost.
size_t lost_batches(const std::string &text)
{
    size_t total = 0;
    for (const std::string &line : lines_of(text)) {
        if (line.rfind("INFLUX: Spool file ", 0) != 0)
            continue;
        for (const char *said : {" is damaged: ", " is gone: "}) {
            size_t at = line.find(said);
            if (at != std::string::npos && line.find(" lost") != std::string::npos)
                total += std::stoul(line.substr(at + strlen(said)));
        }
    }
    return total;
}

// Batches an earlier run held on disk are counted as such: within one run,
// what was there at the start and what was held since is what was replayed,
// dropped, lost to damage or to a removed file, and what is still held.
TEST_F(Observability, HeldBatchesAddUpWithThoseOfAnEarlierRun)
{
    TempDir earlier("spool");
    {
        DaemonRun run(daemon_command(KWHARVEST_TESTD),
                      place.env({"INFLUX_TOKEN=t", "KWHARVEST_SPOOL_DIR=" + earlier.path}));
        ASSERT_TRUE(run.wait_for("INFLUX: Held 1 batch for a later write (3 held", 1, 40000ms)) << run.text;
        kill(run.child.pid, SIGTERM);
        EXPECT_EQ(run.finish(10000ms), 0) << run.text;
    }
    ASSERT_EQ(files_in(earlier.path).size(), 1u);
    const std::string file = files_in(earlier.path)[0];

    enum Harm { none, damaged_record, records_wiped, file_removed };
    struct Case {
        const char *name;
        Harm harm;
    } cases[] = {{"a plain restart", none},
                 {"a record damaged", damaged_record},
                 {"two records wiped", records_wiped},
                 {"the file removed", file_removed}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir spool("spool");
        std::filesystem::copy_file(earlier.path + "/" + file, spool.path + "/" + file);
        Subscriber sub(place.mqtt_port, {"/energy/health"});
        DaemonRun run(daemon_command(KWHARVEST_TESTD),
                      place.env({"INFLUX_TOKEN=t", "KWHARVEST_SPOOL_DIR=" + spool.path}));
        ASSERT_TRUE(run.wait_for("INFLUX: Held 1 batch for a later write", 1, 40000ms)) << run.text;
        size_t at = run.text.find(" from an earlier run in ");
        ASSERT_NE(at, std::string::npos) << run.text;
        size_t line = run.text.rfind("INFLUX: ", at);
        size_t at_start = std::stoul(run.text.substr(line + 8));
        ASSERT_GE(at_start, 3u);

        // Harm done behind the daemon's back, while the store is still away.
        if (c.harm == damaged_record) {
            std::fstream f(spool.path + "/" + file, std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(16 + 3); // the first record's body
            f.put('#');
        } else if (c.harm == records_wiped) {
            // The first two records zeroed, as an erased block reads: no
            // header is left to count them by.
            std::fstream f(spool.path + "/" + file, std::ios::in | std::ios::out | std::ios::binary);
            off_t end = 0;
            for (int k = 0; k < 2; k++) {
                uint32_t length = 0;
                f.seekg(end + 4);
                f.read((char *)&length, sizeof length);
                end += 16 + length;
            }
            f.seekp(0);
            f << std::string((size_t)end, '\0');
        } else if (c.harm == file_removed) {
            ASSERT_EQ(unlink((spool.path + "/" + file).c_str()), 0);
        }
        Store store(place.influx_port);
        ASSERT_TRUE(run.wait_for(pass_end_line, 3, 40000ms)) << run.text;
        kill(run.child.pid, SIGTERM);
        EXPECT_EQ(run.finish(10000ms), 0) << run.text;

        std::vector<nlohmann::json> health = health_objects(sub.snapshot());
        ASSERT_FALSE(health.empty());
        const nlohmann::json &s = health.back().at("store");
        unsigned long held_at_start = s.at("held_at_start"), held = s.at("held_total"),
                      replayed = s.at("replayed_total"), dropped = s.at("dropped_total"), lost = s.at("lost_total"),
                      backlog = s.at("held_batches");
        EXPECT_EQ(held_at_start, at_start);
        EXPECT_EQ(held, count_of(run.text, "INFLUX: Held 1 batch for a later write"));
        EXPECT_EQ(replayed, replayed_batches(run.text));
        EXPECT_EQ(lost, lost_batches(run.text)) << run.text;
        EXPECT_EQ(held_at_start + held, replayed + dropped + lost + backlog) << health.back().dump();
        // A stop that comes while a pass's batches wait to be written leaves
        // them held, for the next run.
        EXPECT_LE(backlog, 2u) << run.text;
        EXPECT_EQ(dropped, 0u);
        switch (c.harm) {
        case none:
            EXPECT_EQ(lost, 0u);
            break;
        case damaged_record:
            EXPECT_EQ(lost, 1u);
            break;
        case records_wiped:
            EXPECT_EQ(lost, 2u);
            break;
        case file_removed:
            EXPECT_GE(lost, at_start) << "the earlier run's batches went with the file";
            break;
        }
    }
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
