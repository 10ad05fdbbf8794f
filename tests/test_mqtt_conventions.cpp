// The daemon on a broker as Home Assistant's users run one: a login, the
// availability topic and its will, and discovery configs whose templates
// hold on every payload the daemon publishes.

#include <algorithm>
#include <csignal>
#include <set>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support.hpp"

using namespace kwtest;
using namespace std::chrono_literals;

namespace
{

// Runs the daemon as a separate process against a live broker and judges it from outside, by its
// log text and by the messages subscribers collect. The fixture supplies the simulated device
// line, a scripted store and the environment; each test then starts a broker, launches the daemon
// and waits for a log line or a message count before it compares anything. Counts grow over the
// life of a subscriber, so a later wait names the total, not the increase. A subscriber that joins
// late is first handed what the broker retained, which is how retention is told from live
// delivery.
const char *const pass_end_line = "SUN2K: Waiting 1000 ms before the next ORNO cycle";

class Conventions : public ::testing::Test
{
  protected:
    // Comes before sim, whose initialiser reads place.device: members are built in this order and
    // destroyed in reverse, so the place outlives the simulator.
    DaemonPlace place;
    std::unique_ptr<Simulator> sim = std::make_unique<Simulator>(place.device);
    ScriptedStore store{{ok_reply}};

    // Builds the daemon's environment with the scripted store's port, so writes go to this
    // fixture's store. The caller's entries are appended last.
    std::vector<std::string> env(std::vector<std::string> more)
    {
        std::vector<std::string> all = place.env({"INFLUX_TOKEN=t"});
        all.push_back("KWHARVEST_INFLUX_PORT=" + std::to_string(store.port));
        all.insert(all.end(), more.begin(), more.end());
        return all;
    }
};

// Runs the daemon once with the right password and once with a wrong one, against the same broker
// and store.
TEST_F(Conventions, LoginIsUsedAndARefusalIsReportedOnce)
{
    Broker broker(place.mqtt_port, "kw:s3cret-pass\n");
    struct Case {
        const char *password;
        bool accepted;
    } cases[] = {{"s3cret-pass", true}, {"wrong-pass", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.password);
        // Logs in with the valid password in both cases, so an empty topic means the daemon was
        // kept out, not the subscriber.
        Subscriber sub(place.mqtt_port, {"/energy/#"}, "kw", "s3cret-pass");
        // The store is shared by both runs, so the second is measured from the count the first one
        // left.
        size_t posts_before = store.received().size();
        DaemonRun run(KWHARVEST_TESTD,
                      env({"KWHARVEST_MQTT_USERNAME=kw", std::string("KWHARVEST_MQTT_PASSWORD=") + c.password}));
        ASSERT_TRUE(run.wait_for(pass_end_line, 2, 40000ms)) << run.text;
        // Leaves time for a repeated refusal message to appear, which the exact count below would
        // catch.
        std::this_thread::sleep_for(1500ms);
        run.finish(100ms);
        // Reset comes first because assigning directly would build the new simulator while the old
        // one still held the same device.
        sim.reset(); // the next run gets a fresh line
        sim = std::make_unique<Simulator>(place.device);

        EXPECT_NE(run.text.find("CFG:   MQTT login: kw\n"), std::string::npos) << run.text;
        EXPECT_EQ(run.text.find(c.password), std::string::npos) << "the password is never printed";
        EXPECT_EQ(count_of(run.text, "MQTT: The broker refused the connection: Connection Refused: not authorised."),
                  c.accepted ? 0u : 1u)
            << "once per change of state, not per retry";
        // Works both ways: a voltage must arrive after an accepted login, and none may arrive
        // after a refused one.
        EXPECT_EQ(!sub.on_topic("/energy/orno/U").empty(), c.accepted);
        EXPECT_GE(store.received().size(), posts_before + 3) << "the store gets its data all the same";
    }
}

TEST_F(Conventions, AvailabilityFollowsTheDaemon)
{
    Broker broker(place.mqtt_port);
    // Held by pointer because it is replaced by a new subscriber after the broker restarts.
    auto status = std::make_unique<Subscriber>(place.mqtt_port, std::vector<std::string>{"/energy/status"});
    // In MQTT a bare "#" does not match topics that start with "$", so the broker's own $SYS
    // topics do not upset the prefix check at the end.
    Subscriber everything(place.mqtt_port, {"#"});
    DaemonRun run(KWHARVEST_TESTD, env({}));
    ASSERT_TRUE(status->wait_for(1, 10000ms));
    EXPECT_EQ(status->snapshot()[0].payload, "online");
    {
        Subscriber late(place.mqtt_port, {"/energy/status"});
        ASSERT_TRUE(late.wait_for(1, 5000ms)) << "retained: a Home Assistant that starts later sees it";
        EXPECT_EQ(late.snapshot()[0].payload, "online");
    }

    // A broker restart loses the retained "online" (no persistence); the
    // daemon says it again once it is back.
    broker.stop();
    broker.start();
    // Starts with an empty list, so the message awaited next must come from the restarted broker.
    status = std::make_unique<Subscriber>(place.mqtt_port, std::vector<std::string>{"/energy/status"});
    ASSERT_TRUE(status->wait_for(1, 10000ms)) << run.text;
    EXPECT_EQ(status->snapshot().back().payload, "online");
    ASSERT_TRUE(run.wait_for(pass_end_line, 1, 40000ms)) << run.text;

    // SIGKILL cannot be caught, so the daemon has no chance to say "offline" or to disconnect
    // properly; the message can only be its will.
    kill(run.child.pid, SIGKILL);
    run.finish(2000ms);
    // The first message was the "online" after the restart, so the second is the will.
    ASSERT_TRUE(status->wait_for(2, 10000ms)) << "the broker publishes the will";
    EXPECT_EQ(status->snapshot().back().payload, "offline");
    Subscriber late(place.mqtt_port, {"/energy/status"});
    ASSERT_TRUE(late.wait_for(1, 5000ms));
    EXPECT_EQ(late.snapshot()[0].payload, "offline") << "retained for whoever comes later";

    for (const Message &m : everything.snapshot())
        EXPECT_EQ(m.topic.rfind("/energy/", 0), 0u) << m.topic << ": nothing outside /energy/ without discovery";
}

// Parses the payload of each config topic, in order of arrival and with repeats kept. A topic
// needs both the prefix and the 7-character ending "/config", so "homeassistant/status" is passed
// over. A payload that is not JSON throws, which fails the calling test.
std::vector<nlohmann::json> configs_in(const std::vector<Message> &messages)
{
    std::vector<nlohmann::json> configs;
    for (const Message &m : messages)
        if (m.topic.rfind("homeassistant/", 0) == 0 && m.topic.size() > 7 &&
            m.topic.compare(m.topic.size() - 7, 7, "/config") == 0)
            configs.push_back(nlohmann::json::parse(m.payload));
    return configs;
}

TEST_F(Conventions, DiscoveryConfigsDescribeEveryValueAndTheirTemplatesHold)
{
    Broker broker(place.mqtt_port);
    // Subscribes before the daemon starts, so the capture used for the template check begins with
    // its first messages.
    Subscriber sub(place.mqtt_port, {"homeassistant/#", "/energy/#", "/energy/health"});
    DaemonRun run(KWHARVEST_TESTD, env({"KWHARVEST_HA_DISCOVERY=homeassistant", "KWHARVEST_HA_NODE_ID=house2"}));
    ASSERT_TRUE(run.wait_for(pass_end_line, 2, 40000ms)) << run.text;
    std::this_thread::sleep_for(500ms);

    std::vector<nlohmann::json> configs = configs_in(sub.snapshot());
    // An exact count: a config sent twice by now would fail here as surely as a missing one.
    ASSERT_EQ(configs.size(), 38u);
    std::set<std::string> ids;
    // Lookups with at() throw when a key is absent, so a config lacking a required field fails the
    // test.
    for (const nlohmann::json &c : configs) {
        SCOPED_TRACE(c.dump());
        std::string id = c.at("unique_id");
        EXPECT_EQ(id.rfind("house2_", 0), 0u);
        EXPECT_TRUE(ids.insert(id).second) << "unique ids";
        EXPECT_FALSE(c.at("name").get<std::string>().empty());
        EXPECT_EQ(c.at("state_topic").get<std::string>().rfind("/energy/", 0), 0u);
        std::string device = c.at("device").at("identifiers").at(0);
        EXPECT_TRUE(device == "house2_meter" || device == "house2_inverter") << device;
        // Available while the device and the daemon both are.
        std::string own = device == "house2_meter" ? "/energy/orno/status" : "/energy/sun2k/status";
        EXPECT_EQ(c.at("availability_mode"), "all");
        ASSERT_EQ(c.at("availability").size(), 2u);
        EXPECT_EQ(c.at("availability").at(0).at("topic"), own);
        EXPECT_EQ(c.at("availability").at(1).at("topic"), "/energy/status");
        for (const nlohmann::json &a : c.at("availability")) {
            EXPECT_EQ(a.at("payload_available"), "online");
            EXPECT_EQ(a.at("payload_not_available"), "offline");
        }
        // The manufacturer may be left out; if it is present it must be "ORNO".
        EXPECT_FALSE(c.at("device").contains("manufacturer") && c.at("device").at("manufacturer") != "ORNO")
            << "no maker's name but the label's";
    }

    // A sample of the configs, with the fields expected in each. An empty string stands for a
    // field that is left out.
    struct Case {
        const char *id;
        const char *device_class; // "" for none
        const char *state_class;
        const char *unit;
    } cases[] = {
        {"house2_orno_w_tot", "energy", "total_increasing", "kWh"},
        {"house2_orno_w1", "energy", "total_increasing", "kWh"},
        {"house2_sun2k_p_accum", "energy", "total_increasing", "kWh"},
        {"house2_sun2k_p_daily", "energy", "total_increasing", "kWh"},
        {"house2_orno_p_tot", "power", "measurement", "kW"},
        {"house2_sun2k_pv_p", "power", "measurement", "kW"},
        {"house2_orno_u1", "voltage", "measurement", "V"},
        {"house2_sun2k_u_c", "voltage", "measurement", "V"},
        {"house2_orno_i3", "current", "measurement", "A"},
        {"house2_orno_hz", "frequency", "measurement", "Hz"},
        {"house2_sun2k_frequency", "frequency", "measurement", "Hz"},
        {"house2_sun2k_temp", "temperature", "measurement", "°C"},
        {"house2_sun2k_state1", "", "", ""},
        {"house2_sun2k_fault", "", "", ""},
        {"house2_orno_fluct", "", "", ""},
        {"house2_store_backlog", "", "measurement", "batches"},
        {"house2_store_last_write", "timestamp", "", ""},
        {"house2_orno_last_read", "timestamp", "", ""},
        {"house2_sun2k_last_read", "timestamp", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        auto found = std::find_if(configs.begin(), configs.end(),
                                  [&](const nlohmann::json &j) { return j.at("unique_id") == c.id; });
        // Must stop the test here, as the checks below dereference the iterator.
        ASSERT_NE(found, configs.end());
        // value() returns "" for an absent key, so one comparison covers both a set field and an
        // omitted one.
        EXPECT_EQ(found->value("device_class", ""), c.device_class);
        // Derived from the id: "house2_orno_last_read" and "house2_store_backlog" count as
        // diagnostic, "house2_orno_w_tot" does not.
        bool diagnostic = std::string(c.id).find("_last_") != std::string::npos ||
                          std::string(c.id).find("_store_") != std::string::npos;
        EXPECT_EQ(found->value("entity_category", ""), diagnostic ? "diagnostic" : "");
        EXPECT_EQ(found->value("state_class", ""), c.state_class);
        EXPECT_EQ(found->value("unit_of_measurement", ""), c.unit);
    }

    // Retained: Home Assistant finds them whenever it starts; and they go out
    // again when it announces itself.
    Subscriber late(place.mqtt_port, {"homeassistant/+/house2/+/config"});
    EXPECT_TRUE(late.wait_for(38, 5000ms));
    RunResult announce = run_program(
        {"mosquitto_pub", "-p", std::to_string(place.mqtt_port), "-t", "homeassistant/status", "-m", "online"}, {},
        5000ms);
    ASSERT_EQ(announce.status, 0) << announce.err;
    // 38 retained configs plus the 38 sent again after the announcement make 76.
    EXPECT_TRUE(late.wait_for(76, 5000ms));

    // Another pass completes after the announcement, so its payloads are in the capture too.
    ASSERT_TRUE(run.wait_for(pass_end_line, 3, 40000ms)) << run.text;
    std::this_thread::sleep_for(500ms);
    run.finish(100ms);

    // Every payload the daemon published, through every template.
    nlohmann::json capture;
    // Uses the configs taken before the announcement, so each appears once and not again as a
    // resent copy.
    capture["configs"] = configs;
    capture["messages"] = nlohmann::json::array();
    for (const Message &m : sub.snapshot())
        if (m.topic.rfind("/energy/", 0) == 0)
            capture["messages"].push_back({{"topic", m.topic}, {"payload", m.payload}});
    std::string path = place.dir + "/capture.json";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the script reads it.
    std::ofstream(path) << capture.dump();
    RunResult check =
        run_program({"/usr/bin/python3", KWHARVEST_SOURCE_DIR "/tests/ha_templates.py", path}, {}, 30000ms);
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    std::cout << check.out;
}

// A broker without persistence that restarts has forgotten the retained
// configs and Home Assistant's status subscription: after the reconnection
// the daemon publishes every config again, retained, and subscribes again,
// so that Home Assistant's next announcement brings them once more.
TEST_F(Conventions, DiscoveryConfigsAreSentAgainToABrokerThatRestarted)
{
    Broker broker(place.mqtt_port);
    DaemonRun run(KWHARVEST_TESTD, env({"KWHARVEST_HA_DISCOVERY=homeassistant", "KWHARVEST_HA_NODE_ID=house2"}));
    const std::vector<std::string> configs{"homeassistant/+/house2/+/config"};
    {
        Subscriber first(place.mqtt_port, configs);
        ASSERT_TRUE(first.wait_for(38, 40000ms)) << run.text;
    }
    // The second round shows that recovery works repeatedly, not just after the first
    // reconnection.
    for (int restart = 1; restart <= 2; restart++) {
        SCOPED_TRACE(restart);
        broker.stop();
        broker.start();
        {
            // Whatever comes first, the daemon's reconnection or this subscriber.
            Subscriber live(place.mqtt_port, configs);
            // Once these have arrived the daemon has published again, so the next subscriber can
            // test retention alone.
            ASSERT_TRUE(live.wait_for(38, 30000ms)) << run.text;
        }
        Subscriber late(place.mqtt_port, configs);
        ASSERT_TRUE(late.wait_for(38, 5000ms)) << "retained again";
        // A message count of 38 could hide a repeat and a gap; 38 different topics cannot.
        std::set<std::string> topics;
        for (const Message &m : late.snapshot())
            topics.insert(m.topic);
        EXPECT_EQ(topics.size(), 38u);
        RunResult announce = run_program(
            {"mosquitto_pub", "-p", std::to_string(place.mqtt_port), "-t", "homeassistant/status", "-m", "online"}, {},
            5000ms);
        ASSERT_EQ(announce.status, 0) << announce.err;
        // The same subscriber already holds 38, so 76 is reached only if the daemon heard the
        // announcement and sent the configs again.
        EXPECT_TRUE(late.wait_for(76, 10000ms)) << "Home Assistant's status is heard again";
    }
    run.finish(100ms);
}

} // namespace
