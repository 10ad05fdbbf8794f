// The real daemon binary, built for the tests, against the simulator,
// mosquitto and victoria-metrics for several passes, with faults between
// and during passes: nothing the daemon keeps is lost, nothing is invented.

#include <csignal>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support.hpp"

using namespace kwtest;
using namespace std::chrono_literals;

namespace
{

const char *const pass_end_line = "SUN2K: Waiting 1000 ms before the next ORNO cycle";

std::string daemon_binary()
{
    return daemon_command(KWHARVEST_TESTD);
}

class E2E : public ::testing::Test
{
  protected:
    DaemonPlace place;
    Broker broker{place.mqtt_port};
    Store store{place.influx_port};
    std::unique_ptr<Subscriber> sub = std::make_unique<Subscriber>(place.mqtt_port);
    std::unique_ptr<Simulator> sim;

    void SetUp() override { sim = std::make_unique<Simulator>(place.device); }

    std::vector<std::string> payloads(const std::string &topic)
    {
        std::vector<std::string> out;
        for (const Message &m : sub->on_topic(topic))
            out.push_back(m.payload);
        return out;
    }

    std::vector<double> values_of(const std::string &selector)
    {
        std::vector<Sample> s = store.export_series(selector);
        return s.size() == 1 ? s[0].values : std::vector<double>{};
    }
};

TEST_F(E2E, EveryPassArrivesAsServed)
{
    // New values for the second and the third pass.
    sim->cmd("after 2 14 1 float 2 14 231.5 230.5 229.5");
    sim->cmd("after 2 14 2 float 2 14 232 231 230");
    sim->cmd("after 2 256 1 float 2 256 3704 1234.7 1234.2 1235.1");
    sim->cmd("after 2 256 2 float 2 256 3704.5 1234.9 1234.4 1235.2");
    sim->cmd("after 3 32064 1 u32 3 32064 2000");
    sim->cmd("after 3 32064 2 u32 3 32064 2500");

    DaemonRun run(daemon_binary(), place.env({"INFLUX_TOKEN=t"}));
    ASSERT_TRUE(run.wait_for(pass_end_line, 3, 40000ms)) << run.text;
    std::this_thread::sleep_for(1500ms); // the inverter batch is posted a second after the wait line
    run.finish(100ms);
    EXPECT_FALSE(sanitizer_report_in(run.text)) << run.text;

    EXPECT_EQ(payloads("/energy/orno/U"),
              (std::vector<std::string>{"{\"U1\":231.500000,\"U2\":230.500000,\"U3\":229.500000}",
                                        "{\"U1\":232.000000,\"U2\":231.000000,\"U3\":230.000000}"}));
    EXPECT_EQ(
        payloads("/energy/orno/W"),
        (std::vector<std::string>{"{\"W_Tot\":3704.000000,\"W1\":1234.699951,\"W2\":1234.199951,\"W3\":1235.099976}",
                                  "{\"W_Tot\":3704.500000,\"W1\":1234.900024,\"W2\":1234.400024,\"W3\":1235.199951}"}));
    EXPECT_EQ(payloads("/energy/orno/Hz"), (std::vector<std::string>{"50.000000", "50.000000"}));
    EXPECT_EQ(payloads("/energy/orno/I").size(), 2u);
    EXPECT_EQ(payloads("/energy/orno/P").size(), 2u);
    EXPECT_EQ(payloads("/energy/sun2k/U").size(), 3u);
    EXPECT_EQ(payloads("/energy/orno/fluct").size(), 0u);
    std::vector<std::string> sun = payloads("/energy/SUN2K");
    EXPECT_EQ(sun.size(), 45u);
    std::vector<std::string> pv;
    for (const std::string &p : sun)
        if (p.rfind("{\"PV_P\":", 0) == 0)
            pv.push_back(p);
    EXPECT_EQ(pv, (std::vector<std::string>{"{\"PV_P\":1.234000}", "{\"PV_P\":2.000000}", "{\"PV_P\":2.500000}"}));

    EXPECT_EQ(values_of("voltage_value{device=\"orno\",phase=\"L1\"}"), (std::vector<double>{231.5, 232}));
    EXPECT_EQ(values_of("energy_value{device=\"orno\",phase=\"total\"}"), (std::vector<double>{3704, 3704.5}));
    EXPECT_EQ(values_of("power_value{device=\"sun2k\",kind=\"dc_input\"}"), (std::vector<double>{1.234, 2, 2.5}));
    std::vector<Sample> all = store.export_series("{__name__=~\".+\"}");
    EXPECT_EQ(all.size(), 15u + 18u);
    for (const Sample &s : all) {
        SCOPED_TRACE(s.labels.at("__name__"));
        bool meter = s.labels.at("device") == "orno";
        ASSERT_EQ(s.values.size(), meter ? 2u : 3u);
        for (size_t n = 1; n < s.timestamps_ms.size(); n++)
            EXPECT_GT(s.timestamps_ms[n], s.timestamps_ms[n - 1]);
    }
}

TEST_F(E2E, FaultsStayLocalAndTheLoopGoesOn)
{
    // Second pass: a silent meter and an inverter that answers exceptions only.
    sim->cmd("after 2 14 1 fault silent 5 2");
    sim->cmd("after 3 32069 1 fault exception 176 3");

    DaemonRun run(daemon_binary(), place.env({"INFLUX_TOKEN=t"}));
    ASSERT_TRUE(run.wait_for(pass_end_line, 2, 40000ms)) << run.text;
    EXPECT_EQ(count_of(run.text, "ORNO: Failed to read"), 5u);
    EXPECT_EQ(count_of(run.text, "read failed after 11 attempts; not publishing"), 16u);
    EXPECT_EQ(payloads("/energy/orno/U").size(), 0u) << "a silent meter publishes nothing";
    size_t sun_before = payloads("/energy/SUN2K").size();
    EXPECT_EQ(sun_before, 15u) << "only the first pass's inverter rows";

    // Between the second and the third pass: the broker restarts, the store goes away.
    broker.stop();
    broker.start();
    sub = std::make_unique<Subscriber>(place.mqtt_port);
    store.stop();
    ASSERT_TRUE(run.wait_for(pass_end_line, 3, 20000ms)) << run.text;
    ASSERT_TRUE(run.wait_for("INFLUX: Connect to InfluxDB failed: Connection refused", 2, 5000ms)) << run.text;
    EXPECT_TRUE(sub->wait_for_topic("/energy/orno/U", 1, 5000ms)) << "publishing resumed after the restart";
    EXPECT_TRUE(sub->wait_for_topic("/energy/SUN2K", 15, 5000ms));

    // Fourth pass: a store that accepts and never answers costs 2 s a batch.
    SilentServer hanging(place.influx_port);
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(run.wait_for("INFLUX: Receive response failed: ", 2, 25000ms)) << run.text;
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 20s) << "a rest, a pass and two 2 s waits at most";
    EXPECT_TRUE(run.wait_for(pass_end_line, 4, 1000ms));

    run.finish(100ms);
    EXPECT_FALSE(sanitizer_report_in(run.text)) << run.text;
    EXPECT_EQ(count_of(run.text, "=============================================="), 3u) << "never restarted";
}

// The exit leaves the broker and the disk as a stop does: every device
// offline and a last health object saying so, retained; the voltage
// quality's open interval and the held batches kept for the next run.
TEST_F(E2E, SerialDeviceGoneBetweenPassesEndsTheProcess)
{
    TempDir spool("spool");
    store.stop();
    DaemonRun run(daemon_binary(), place.env({"INFLUX_TOKEN=t", "KWHARVEST_SPOOL_DIR=" + spool.path,
                                              "KWHARVEST_VOLTAGE_QUALITY=1"}));
    ASSERT_TRUE(run.wait_for(pass_end_line, 1, 20000ms)) << run.text;
    unlink(place.device.c_str());
    int status = run.finish(10000ms);
    EXPECT_EQ(status, 1);
    EXPECT_NE(run.text.find("ORNO: Unable to connect: No such file or directory\n"), std::string::npos) << run.text;

    Subscriber late(place.mqtt_port, {"/energy/orno/status", "/energy/sun2k/status", "/energy/status", "/energy/health"});
    ASSERT_TRUE(late.wait_for(4, 5000ms));
    for (const char *topic : {"/energy/orno/status", "/energy/sun2k/status", "/energy/status"}) {
        std::vector<Message> got = late.on_topic(topic);
        ASSERT_EQ(got.size(), 1u) << topic;
        EXPECT_EQ(got[0].payload, "offline") << topic;
    }
    std::vector<Message> health = late.on_topic("/energy/health");
    ASSERT_EQ(health.size(), 1u);
    nlohmann::json last = nlohmann::json::parse(health[0].payload);
    EXPECT_EQ(last.at("meter").at("state"), "offline") << health[0].payload;
    EXPECT_EQ(last.at("inverter").at("state"), "offline") << health[0].payload;
    EXPECT_GE(last.at("passes").get<long>(), 1) << health[0].payload;
    EXPECT_GE(last.at("store").at("held_batches").get<long>(), 1) << health[0].payload;

    // The first pass's sample is kept: in the interval open at the exit, or,
    // when that interval ended before the exit, counted in the week.
    std::string state = slurp(spool.path + "/voltage-quality.state");
    size_t open = state.find("\nopen ");
    ASSERT_NE(open, std::string::npos) << state;
    size_t week = state.find("\nweek ");
    ASSERT_NE(week, std::string::npos) << state;
    long long start = 0, end = 0;
    unsigned in_week = 0, seen = 0;
    ASSERT_EQ(sscanf(state.c_str() + week, "\nweek %lld %lld %u %u", &start, &end, &in_week, &seen), 4) << state;
    EXPECT_TRUE(state.find("\nopen -1 ") == std::string::npos || seen >= 1) << state;
    // The batches the store did not take wait in the spool for the next run.
    DaemonRun again(daemon_binary(), place.env({"INFLUX_TOKEN=t", "KWHARVEST_SPOOL_DIR=" + spool.path}));
    EXPECT_TRUE(again.wait_for(" from an earlier run in " + spool.path, 1, 10000ms)) << again.text;
    again.finish(100ms);
}

// ---- the outage spool ----

TEST_F(E2E, StoreOutageOfSeveralPassesLosesNoPoint)
{
    DaemonRun run(daemon_binary(), place.env({"INFLUX_TOKEN=t"}));
    ASSERT_TRUE(run.wait_for(pass_end_line, 2, 40000ms)) << run.text;
    store.stop();
    ASSERT_TRUE(run.wait_for(pass_end_line, 5, 40000ms)) << run.text;
    ASSERT_TRUE(run.wait_for("INFLUX: Held 1 batch for a later write", 6, 5000ms)) << run.text;
    store.start();
    // The first post after the outage brings the oldest batches back; a few
    // passes drain the rest.
    ASSERT_TRUE(run.wait_for("INFLUX: Replayed ", 1, 20000ms)) << run.text;
    ASSERT_TRUE(run.wait_for(pass_end_line, 8, 40000ms)) << run.text;
    std::this_thread::sleep_for(1500ms); // the last inverter batch
    run.finish(100ms);
    EXPECT_FALSE(sanitizer_report_in(run.text)) << run.text;

    size_t held = count_of(run.text, "INFLUX: Held 1 batch for a later write");
    EXPECT_EQ(replayed_batches(run.text), held) << "the spool is empty again";
    size_t meter_passes = count_of(run.text, "ORNO: MQTT: Published voltages\n");
    size_t inverter_passes = count_of(run.text, "SUN2K: MQTT: Published voltages\n");
    expect_every_point(store, meter_passes, inverter_passes);
}

TEST_F(E2E, BatchesHeldOnDiskOutliveAKilledDaemon)
{
    TempDir spool_dir("spool");
    const std::string &spool = spool_dir.path;
    store.stop();
    std::vector<std::string> env = place.env({"INFLUX_TOKEN=t", "KWHARVEST_SPOOL_DIR=" + spool});
    size_t meter_passes = 0, inverter_passes = 0;
    {
        DaemonRun run(daemon_binary(), env);
        ASSERT_TRUE(run.wait_for("INFLUX: Held 1 batch for a later write (3 held", 1, 40000ms)) << run.text;
        kill(run.child.pid, SIGKILL);
        run.finish(2000ms);
        meter_passes += count_of(run.text, "ORNO: MQTT: Published voltages\n");
        inverter_passes += count_of(run.text, "SUN2K: MQTT: Published voltages\n");
    }
    EXPECT_EQ(inverter_passes, 2u);
    EXPECT_FALSE(files_in(spool).empty());

    store.start();
    sim.reset(); // a killed client leaves the pty set up: a fresh one
    unlink(place.device.c_str());
    sim = std::make_unique<Simulator>(place.device);
    DaemonRun again(daemon_binary(), env);
    ASSERT_TRUE(again.wait_for("INFLUX: Replayed 3 held batches", 1, 40000ms)) << again.text;
    ASSERT_TRUE(again.wait_for(pass_end_line, 2, 40000ms)) << again.text;
    std::this_thread::sleep_for(1500ms);
    again.finish(100ms);
    EXPECT_NE(again.text.find("INFLUX: 3 held batches ("), std::string::npos) << again.text;
    meter_passes += count_of(again.text, "ORNO: MQTT: Published voltages\n");
    inverter_passes += count_of(again.text, "SUN2K: MQTT: Published voltages\n");
    expect_every_point(store, meter_passes, inverter_passes);
    EXPECT_TRUE(files_in(spool).empty()) << "replayed files go";
}

// A spool record as a daemon of either format writes it.
std::string spool_record(int format, const std::string &body)
{
    auto le32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    auto crc = [](const std::string &s) {
        uint32_t c = 0xFFFFFFFFu;
        for (unsigned char b : s) {
            c ^= b;
            for (int k = 0; k < 8; k++)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        return c ^ 0xFFFFFFFFu;
    };
    std::string h = std::string(format == 1 ? "KWB1" : "KWB2") + le32((uint32_t)body.size()) + le32(crc(body));
    if (format == 2)
        h += le32(crc(h));
    return h + body;
}

// Held batches of an earlier run, in a file of each format, damaged where a
// card fails (a length flipped, magics gone, whole records zeroed as an
// unwritten block reads): every sound batch arrives once, no damaged one
// does, and the lines count every batch a header tells and say the wiped
// records' bytes.
TEST_F(E2E, DamagedHeldBatchesCostThemselvesAndAreCounted)
{
    TempDir spool("spool");
    long when = (long)time(nullptr) - 600;
    auto body = [when](int file, int n) {
        return "spooled,file=" + std::to_string(file) + ",batch=" + std::to_string(n) + " value=" + std::to_string(n) +
               " " + std::to_string(when) + "\nspooled_pad,batch=" + std::to_string(n) + " text=\"" +
               std::string(60, 'x') + "\" " + std::to_string(when) + "\n";
    };
    std::set<std::pair<int, int>> lost;
    // Batches 3, 6 and 7 of each file keep a header that can be found; 9 and
    // 10 are wiped whole, wide enough to hide more records: their bytes are
    // told, not a count.
    size_t counted = 0;
    std::vector<size_t> wiped_bytes;
    for (int format = 1; format <= 2; format++) {
        std::vector<std::string> recs;
        for (int n = 1; n <= 12; n++)
            recs.push_back(spool_record(format, body(format, n)));
        recs[2][5] ^= 0x04; // batch 3: its length
        recs[5][0] = 0;     // batches 6 and 7: their magics
        recs[6][1] = 0;
        for (int n : {9, 10})
            recs[n - 1] = std::string(recs[n - 1].size(), '\0');
        for (int n : {3, 6, 7, 9, 10})
            lost.insert({format, n});
        counted += 3;
        wiped_bytes.push_back(recs[8].size() + recs[9].size());
        std::string all;
        for (const std::string &r : recs)
            all += r;
        std::ofstream(spool.path + "/spool-0000000" + std::to_string(format) + ".kwb", std::ios::binary) << all;
    }
    DaemonRun run(daemon_binary(), place.env({"INFLUX_TOKEN=t", "KWHARVEST_SPOOL_DIR=" + spool.path}));
    ASSERT_TRUE(run.wait_for("INFLUX: Replayed ", 1, 40000ms)) << run.text;
    std::this_thread::sleep_for(1500ms);
    run.finish(100ms);
    EXPECT_FALSE(sanitizer_report_in(run.text)) << run.text;

    std::vector<Sample> got = store.wait_series("{__name__=\"spooled_value\"}", 24 - lost.size(), 10000ms);
    std::set<std::pair<int, int>> arrived;
    for (const Sample &s : got) {
        int file = std::stoi(s.labels.at("file")), n = std::stoi(s.labels.at("batch"));
        EXPECT_EQ(s.values, std::vector<double>{double(n)});
        arrived.insert({file, n});
    }
    for (int file = 1; file <= 2; file++)
        for (int n = 1; n <= 12; n++)
            EXPECT_EQ(arrived.count({file, n}), 1 - lost.count({file, n})) << "file " << file << " batch " << n;
    size_t said = 0;
    std::vector<size_t> said_bytes;
    for (size_t at = 0; (at = run.text.find(" is damaged: ", at)) != std::string::npos; at++) {
        said += std::stoul(run.text.substr(at + strlen(" is damaged: ")));
        const std::string uncounted = "), and ";
        size_t in = run.text.find(uncounted, at), end = run.text.find('\n', at);
        if (in < end)
            said_bytes.push_back(std::stoul(run.text.substr(in + uncounted.size())));
    }
    EXPECT_EQ(said, counted) << run.text;
    EXPECT_EQ(said_bytes, wiped_bytes) << run.text;
}

// Two houses write to one store and one broker; their tags keep every series
// of each apart, and the banner shows each house its own.
TEST(Houses, TwoOnOneStoreKeepTheirSeriesApart)
{
    DaemonPlace a, b;
    Broker broker(a.mqtt_port);
    Store store(a.influx_port);
    Simulator sim_a(a.device), sim_b(b.device);
    sim_b.cmd("float 2 14 240 241 242");
    std::vector<std::string> shared{"INFLUX_TOKEN=t", "KWHARVEST_MQTT_PORT=" + std::to_string(a.mqtt_port),
                                    "KWHARVEST_INFLUX_PORT=" + std::to_string(a.influx_port)};
    auto with = [&](std::vector<std::string> env, const std::string &tags) {
        env.insert(env.end(), shared.begin(), shared.end());
        env.push_back("KWHARVEST_INFLUX_TAGS=" + tags);
        return env;
    };
    DaemonRun run_a(daemon_binary(), with(a.env(), "house=h001,site=north"));
    DaemonRun run_b(daemon_binary(), with(b.env(), "house=h002,site=north"));
    ASSERT_TRUE(run_a.wait_for(pass_end_line, 2, 40000ms)) << run_a.text;
    ASSERT_TRUE(run_b.wait_for(pass_end_line, 2, 40000ms)) << run_b.text;
    std::this_thread::sleep_for(1500ms);
    run_a.finish(100ms);
    run_b.finish(100ms);
    EXPECT_NE(run_a.text.find("CFG:   InfluxDB tags: house=h001,site=north\n"), std::string::npos) << run_a.text;

    std::vector<Sample> all = store.wait_series("{__name__=~\".+\"}", 2 * (15 + 18), 10000ms);
    EXPECT_EQ(all.size(), 2u * (15 + 18));
    for (const Sample &s : all) {
        std::string name;
        for (const auto &[key, value] : s.labels)
            name += key + "=" + value + " ";
        SCOPED_TRACE(name);
        EXPECT_EQ(s.labels.count("house"), 1u);
        EXPECT_EQ(s.labels.at("site"), "north");
        // The meter's first pass is not written: two passes give one point.
        EXPECT_GE(s.values.size(), s.labels.at("device") == "orno" ? 1u : 2u);
        for (size_t n = 1; n < s.timestamps_ms.size(); n++)
            EXPECT_GT(s.timestamps_ms[n], s.timestamps_ms[n - 1]) << "one house's points, never two at one time";
    }
    std::vector<Sample> l1_a = store.export_series("voltage_value{device=\"orno\",phase=\"L1\",house=\"h001\"}");
    std::vector<Sample> l1_b = store.export_series("voltage_value{device=\"orno\",phase=\"L1\",house=\"h002\"}");
    ASSERT_EQ(l1_a.size(), 1u);
    ASSERT_EQ(l1_b.size(), 1u);
    for (double v : l1_b[0].values)
        EXPECT_EQ(v, 240);
    for (double v : l1_a[0].values)
        EXPECT_NE(v, 240);
}

// A store reached by a name that moves to another address while the daemon
// runs (a cloud store behind a load balancer): the name is looked up again
// when a connection fails, and what was held meanwhile arrives at the new
// address. The daemon runs in a mount namespace of its own, where a hosts
// file of the test's takes the place of /etc/hosts.
TEST(StoreName, MovesAndIsFoundAgain)
{
    if (geteuid() != 0 || system("unshare --mount --propagation private true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "needs root and unshare for a private /etc/hosts";
    DaemonPlace place;
    Broker broker(place.mqtt_port);
    Simulator sim(place.device);
    const std::string hosts = place.dir + "/hosts", wrapper = place.dir + "/own-hosts";
    std::ofstream(hosts) << "127.0.0.2 kwstore.test\n";
    std::ofstream(wrapper) << "#!/bin/sh\nmount --bind \"$KWTEST_HOSTS\" /etc/hosts || exit 97\nexec \"$@\"\n";
    chmod(wrapper.c_str(), 0755);
    int port = free_port();
    auto first =
        std::make_unique<ScriptedStore>(std::vector<std::string>{"HTTP/1.1 204 No Content\r\n\r\n"}, "127.0.0.2", port);
    ScriptedStore second({"HTTP/1.1 204 No Content\r\n\r\n"}, "127.0.0.3", port);
    DaemonRun run("unshare --mount --propagation private " + wrapper + " " + daemon_binary(),
                  place.env({"INFLUX_TOKEN=t", "KWHARVEST_INFLUX_HOST=kwstore.test",
                             "KWHARVEST_INFLUX_PORT=" + std::to_string(port), "KWTEST_HOSTS=" + hosts}));
    ASSERT_TRUE(run.wait_for(pass_end_line, 1, 40000ms)) << run.text;
    std::this_thread::sleep_for(1500ms);
    size_t at_first = first->received().size();
    EXPECT_GE(at_first, 1u) << run.text;

    // The store moves: the old address refuses, the name says the new one.
    first.reset();
    {
        std::ofstream rewrite(hosts, std::ios::trunc); // in place: the bind mount shows this file
        rewrite << "127.0.0.3 kwstore.test\n";
    }
    ASSERT_TRUE(run.wait_for("INFLUX: kwstore.test now resolves to 127.0.0.3\n", 1, 30000ms)) << run.text;
    ASSERT_TRUE(run.wait_for("INFLUX: Replayed ", 1, 30000ms)) << run.text;
    run.finish(100ms);
    EXPECT_EQ(count_of(run.text, "INFLUX: Connect to InfluxDB failed"), 1u) << "one failure, then the new address";
    std::vector<std::string> got = second.received();
    EXPECT_GE(got.size(), 2u);
}

} // namespace
