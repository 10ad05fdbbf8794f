// The test daemon over TLS to mosquitto and victoria-metrics with a private
// CA made for the test: data arrives, every certificate that does not verify
// is refused and reported once, nothing waits without end, and publishing
// and writing resume by themselves once the certificates verify again.

#include <csignal>
#include <cstring>

#include <gtest/gtest.h>

#include "influx_client.hpp"
#include "settings.hpp"
#include "support.hpp"
#include "tls_client.hpp"

using namespace kwtest;
using namespace std::chrono_literals;

namespace
{

const char *const pass_end_line = "SUN2K: Waiting 1000 ms before the next ORNO cycle";

class Tls : public ::testing::Test
{
  protected:
    TestPki pki;
    DaemonPlace place;
    std::unique_ptr<Simulator> sim;

    void SetUp() override { sim = std::make_unique<Simulator>(place.device); }

    // The daemon's settings: both peers by name, TLS towards those asked.
    std::vector<std::string> env(bool mqtt_tls, bool influx_tls)
    {
        std::vector<std::string> more{"INFLUX_TOKEN=t", "KWHARVEST_MQTT_HOST=localhost",
                                      "KWHARVEST_INFLUX_HOST=localhost"};
        if (mqtt_tls)
            more.insert(more.end(), {"KWHARVEST_MQTT_TLS=1", "KWHARVEST_MQTT_CAFILE=" + pki.ca});
        if (influx_tls)
            more.insert(more.end(), {"KWHARVEST_INFLUX_TLS=1", "KWHARVEST_INFLUX_CAFILE=" + pki.ca});
        return place.env(more);
    }
};

TEST_F(Tls, ReadingsArriveAtBothPeersOverTls)
{
    Broker broker(place.mqtt_port, "", pki.good);
    Store store(place.influx_port, pki.good, pki.ca);
    Subscriber sub(broker.plain_port);

    // The store's certificate is checked against the system's store (here the
    // test CA's folder, by OpenSSL's own variable), the broker's against a CA file.
    std::vector<std::string> settings = env(true, false);
    settings.insert(settings.end(), {"KWHARVEST_INFLUX_TLS=1", "SSL_CERT_DIR=" + pki.ca_dir});
    DaemonRun run(daemon_command(KWHARVEST_TESTD), settings);
    ASSERT_TRUE(run.wait_for(pass_end_line, 2, 40000ms)) << run.text;
    std::this_thread::sleep_for(1500ms); // the inverter batch follows the wait line
    run.finish(100ms);
    EXPECT_FALSE(sanitizer_report_in(run.text)) << run.text;

    EXPECT_NE(run.text.find("CFG:   MQTT TLS: certificates from " + pki.ca + "\n"), std::string::npos);
    EXPECT_NE(run.text.find("CFG:   InfluxDB TLS: certificates from the system\n"), std::string::npos);
    EXPECT_EQ(run.text.find("TLS with the"), std::string::npos) << run.text;
    EXPECT_EQ(run.text.find("INFLUX: Held"), std::string::npos) << run.text;
    size_t meter_passes = count_of(run.text, "ORNO: MQTT: Published voltages\n");
    size_t inverter_passes = count_of(run.text, "SUN2K: MQTT: Published voltages\n");
    ASSERT_GE(meter_passes, 1u);
    EXPECT_EQ(sub.on_topic("/energy/orno/U").size(), meter_passes);
    EXPECT_EQ(sub.on_topic("/energy/sun2k/U").size(), inverter_passes);
    expect_every_point(store, meter_passes, inverter_passes);
}

// What the daemon's start meets on the broker's port, and the lines it ends
// with: the fault, then, after "MQTT: Unable to connect.", the broker's
// address and port with the reason.
enum broker_peer { tls_broker, plain_broker, silent_peer, unanswered_port, nothing_listens };
struct BrokerCase {
    const char *name;
    broker_peer peer;
    TlsFiles TestPki::*certificate; // with tls_broker
    const char *fault;
    const char *reason; // after "MQTT: Broker localhost port <port>: "
};

TEST_F(Tls, BrokerThatCannotBeTrustedEndsTheStartWithItsReason)
{
    const BrokerCase cases[] = {
        {"unknown CA", tls_broker, &TestPki::unknown_ca,
         "MQTT: The broker's certificate does not verify: unable to get local issuer certificate\n",
         "The broker's certificate does not verify: unable to get local issuer certificate\n"},
        {"wrong host", tls_broker, &TestPki::wrong_host,
         "MQTT: The broker's certificate does not verify: hostname mismatch\n",
         "The broker's certificate does not verify: hostname mismatch\n"},
        {"expired", tls_broker, &TestPki::expired, "MQTT: The broker's certificate does not verify: certificate has expired\n",
         "The broker's certificate does not verify: certificate has expired\n"},
        {"stalled handshake", silent_peer, nullptr, "MQTT: TLS with the broker failed: the handshake did not finish in time\n",
         "TLS with the broker failed: the handshake did not finish in time\n"},
        {"plain broker", plain_broker, nullptr, "MQTT: TLS with the broker failed: ", "TLS with the broker failed: "},
        {"TCP handshake never answered", unanswered_port, nullptr, "MQTT: Cannot reach the broker: Connection timed out\n",
         "Connection timed out\n"},
        {"nothing listens", nothing_listens, nullptr, "MQTT: Cannot reach the broker: ", ""},
    };
    for (const BrokerCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Broker> broker;
        std::unique_ptr<SilentServer> silent;
        std::unique_ptr<UnansweredPort> unanswered;
        if (c.peer == tls_broker)
            broker = std::make_unique<Broker>(place.mqtt_port, "", pki.*c.certificate);
        else if (c.peer == plain_broker)
            broker = std::make_unique<Broker>(place.mqtt_port);
        else if (c.peer == unanswered_port)
            unanswered = std::make_unique<UnansweredPort>(place.mqtt_port);
        else if (c.peer == silent_peer)
            silent = std::make_unique<SilentServer>(place.mqtt_port);

        // Bounded by the connection time-out: a hang would be killed (-1).
        RunResult r = run_program({KWHARVEST_TESTD}, env(true, false), 30000ms);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        std::vector<std::string> lines = lines_of(r.err);
        ASSERT_EQ(lines.size(), 3u) << r.err;
        EXPECT_EQ((lines[0] + "\n").rfind(c.fault, 0), 0u) << r.err;
        EXPECT_EQ(lines[1], "MQTT: Unable to connect.");
        std::string broker_line = "MQTT: Broker localhost port " + std::to_string(place.mqtt_port) + ": ";
        EXPECT_EQ((lines[2] + "\n").rfind(broker_line + c.reason, 0), 0u) << r.err;
        EXPECT_GT(lines[2].size(), broker_line.size()) << "a reason is given";
    }
}

// What the daemon's posts meet on the store's port, and the one line that
// reports it.
struct StoreCase {
    const char *name;
    TlsFiles TestPki::*certificate; // null: a plain store, or a peer that never answers
    bool plain;
    bool daemon_tls;
    const char *fault;
};

TEST_F(Tls, StoreThatCannotBeTrustedIsReportedOnceAndItsBatchesHeld)
{
    Broker broker(place.mqtt_port);
    const StoreCase cases[] = {
        {"unknown CA", &TestPki::unknown_ca, false, true,
         "INFLUX: The store's certificate does not verify: unable to get local issuer certificate\n"},
        {"wrong host", &TestPki::wrong_host, false, true,
         "INFLUX: The store's certificate does not verify: hostname mismatch\n"},
        {"expired", &TestPki::expired, false, true,
         "INFLUX: The store's certificate does not verify: certificate has expired\n"},
        {"stalled handshake", nullptr, false, true,
         "INFLUX: TLS with the store failed: the handshake did not finish in time\n"},
        {"TLS to a plain store", nullptr, true, true, "INFLUX: TLS with the store failed: "},
        {"plain HTTP to a TLS store", &TestPki::good, false, false, nullptr},
    };
    for (const StoreCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Store> store;
        std::unique_ptr<SilentServer> silent;
        if (c.certificate != nullptr)
            store = std::make_unique<Store>(place.influx_port, pki.*c.certificate, pki.ca);
        else if (c.plain)
            store = std::make_unique<Store>(place.influx_port);
        else
            silent = std::make_unique<SilentServer>(place.influx_port);

        DaemonRun run(daemon_command(KWHARVEST_TESTD), env(false, c.daemon_tls));
        ASSERT_TRUE(run.wait_for(pass_end_line, 2, 60000ms)) << run.text;
        ASSERT_TRUE(run.wait_for("INFLUX: Held 1 batch for a later write", 3, 10000ms)) << run.text;
        run.finish(100ms);

        if (c.fault != nullptr) {
            EXPECT_EQ(count_of(run.text, c.fault), 1u) << run.text;
        }
        EXPECT_EQ(count_of(run.text, "TLS with the store failed") + count_of(run.text, "certificate does not verify"),
                  c.fault != nullptr ? 1u : 0u)
            << run.text;
        EXPECT_EQ(run.text.find("INFLUX: Dropped"), std::string::npos) << run.text;
        EXPECT_EQ(run.text.find("INFLUX: Replayed"), std::string::npos) << run.text;
        if (store != nullptr) {
            EXPECT_TRUE(store->export_series("{__name__=~\".+\"}").empty());
        }
    }
}

TEST_F(Tls, CertificatesThatStopVerifyingAreReportedOnceAndBothPeersRecover)
{
    Broker broker(place.mqtt_port, "", pki.good);
    Store store(place.influx_port, pki.good, pki.ca);
    Subscriber sub(broker.plain_port);

    DaemonRun run(daemon_command(KWHARVEST_TESTD), env(true, true));
    ASSERT_TRUE(run.wait_for(pass_end_line, 1, 40000ms)) << run.text;

    // Both peers turn to an expired certificate.
    store.use_certificate(pki.expired);
    broker.stop();
    broker.tls = pki.expired;
    broker.start();
    ASSERT_TRUE(run.wait_for("INFLUX: Held 1 batch for a later write", 4, 60000ms)) << run.text;
    ASSERT_TRUE(run.wait_for(pass_end_line, 3, 20000ms)) << run.text;
    size_t published_before = sub.on_topic("/energy/orno/U").size();

    // And back: the daemon finds them again by itself.
    store.use_certificate(pki.good);
    broker.stop();
    broker.tls = pki.good;
    broker.start();
    ASSERT_TRUE(run.wait_for("MQTT: TLS with the broker works again", 1, 30000ms)) << run.text;
    ASSERT_TRUE(run.wait_for("INFLUX: Replayed ", 1, 30000ms)) << run.text;
    ASSERT_TRUE(run.wait_for(pass_end_line, count_of(run.text, pass_end_line) + 1, 20000ms)) << run.text;
    std::this_thread::sleep_for(1500ms);
    run.finish(100ms);
    EXPECT_FALSE(sanitizer_report_in(run.text)) << run.text;

    EXPECT_EQ(count_of(run.text, "MQTT: The broker's certificate does not verify: certificate has expired\n"), 1u)
        << run.text;
    EXPECT_EQ(count_of(run.text, "INFLUX: The store's certificate does not verify: certificate has expired\n"), 1u)
        << run.text;
    EXPECT_EQ(count_of(run.text, "INFLUX: TLS with the store works again\n"), 1u) << run.text;
    EXPECT_EQ(count_of(run.text, "MQTT: TLS with the broker works again\n"), 1u) << run.text;
    EXPECT_GT(sub.on_topic("/energy/orno/U").size(), published_before) << "publishing resumed";
    EXPECT_EQ(replayed_batches(run.text), count_of(run.text, "INFLUX: Held 1 batch for a later write"));
    expect_every_point(store, count_of(run.text, "ORNO: MQTT: Published voltages\n"),
                       count_of(run.text, "SUN2K: MQTT: Published voltages\n"));
}

// The broker is named by its address: no server name goes in the TLS
// handshake (RFC 6066 allows names only); named by a name, it does.
TEST_F(Tls, NoServerNameForABrokerNamedByItsAddress)
{
    for (const char *host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        TlsScriptPeer broker(place.mqtt_port, pki.good, "mqtt");
        std::vector<std::string> settings = env(true, false);
        settings.push_back(std::string("KWHARVEST_MQTT_HOST=") + host);
        DaemonRun run(daemon_command(KWHARVEST_TESTD), settings);
        std::string seen = broker.next_connection(20000ms);
        run.finish(100ms);
        EXPECT_EQ(seen, std::string("reused=0 sni=") + (strcmp(host, "localhost") == 0 ? "localhost" : "-"))
            << run.text;
    }
}

// In-process: the store's client against a scripted TLS store.
class TlsStore : public ::testing::Test
{
  protected:
    TestPki pki;
    void SetUp() override
    {
        char why[tls_fault_size];
        influx_host = "127.0.0.1";
        influx_token = "t";
        influx_tls = 1;
        ASSERT_EQ(tls_peer_setup(&influx_tls_peer, pki.ca.c_str(), influx_host, why, sizeof why), 0) << why;
    }
    void TearDown() override { influx_tls = 0; }
};

// Within a pass the second write resumes the first one's session, whether
// the store speaks TLS 1.2 (the session comes in the handshake) or 1.3 (it
// comes after it).
TEST_F(TlsStore, SessionIsResumedWithTls12AsWith13)
{
    for (const char *version : {"1.2", "1.3"}) {
        SCOPED_TRACE(version);
        TlsScriptPeer store(0, pki.good, "http", version);
        influx_port = store.port;
        unsigned long resumed = influx_tls_peer.resumed;
        char body[] = "frequency,device=orno value=50 1700000000\n";
        Capture quiet;
        EXPECT_EQ(influx_send_post(body), 0);
        EXPECT_EQ(influx_send_post(body), 0);
        quiet.finish();
        EXPECT_EQ(store.next_connection(5000ms), "reused=0 sni=-");
        EXPECT_EQ(store.next_connection(5000ms), "reused=1 sni=-");
        EXPECT_EQ(influx_tls_peer.resumed, resumed + 1);
    }
}

// A store behind a front that picks the certificate by the server name (one
// address, many names): the store's name goes in every handshake, the full
// one and the resumed one, exactly as it is set, so the front presents the
// store's certificate and not another one that does not verify.
TEST_F(TlsStore, StoreNamedByANameIsToldItInEveryHandshake)
{
    char why[tls_fault_size];
    influx_host = "localhost";
    ASSERT_EQ(tls_peer_setup(&influx_tls_peer, pki.ca.c_str(), influx_host, why, sizeof why), 0) << why;
    for (const char *version : {"1.2", "1.3"}) {
        SCOPED_TRACE(version);
        TlsScriptPeer store(0, pki.good, "http", version, "localhost", pki.wrong_host);
        influx_port = store.port;
        char body[] = "frequency,device=orno value=50 1700000000\n";
        Capture cap;
        EXPECT_EQ(influx_send_post(body), 0);
        EXPECT_EQ(influx_send_post(body), 0);
        cap.finish();
        EXPECT_EQ(cap.err, "");
        EXPECT_EQ(store.next_connection(5000ms), "reused=0 sni=localhost");
        EXPECT_EQ(store.next_connection(5000ms), "reused=1 sni=localhost");
    }
    influx_host = "127.0.0.1";
}

// The store's answer has 2 s from the request's end (a short request's bytes
// take a few ms more at the least rate) for all of it, not for each of its
// pieces: over TLS too, an answer that comes a record at a time is taken
// while it ends in time, and given up at the deadline when it does not.
TEST_F(TlsStore, AnswerTrickledOverTlsHasItsTimeForTheWhole)
{
    struct Case {
        const char *mode;
        int result;
        const char *err_start;
    } cases[] = {
        // The answer's 27 bytes in 0.8 s, and in 13.5 s.
        {"trickle:0.03", 0, ""},
        {"trickle:0.5", -1, "INFLUX: Receive response failed: Resource temporarily unavailable\n"},
    };
    // Connect, handshake, request and answer: 2 s each, and the request's
    // bytes at the least rate.
    char body[] = "frequency,device=orno value=50 1700000000\n";
    const auto bound = 8000ms + std::chrono::milliseconds(1024 * 1000 / influx_min_rate);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        TlsScriptPeer store(0, pki.good, c.mode);
        influx_port = store.port;
        auto start = std::chrono::steady_clock::now();
        Capture cap;
        EXPECT_EQ(influx_send_post(body), c.result);
        cap.finish();
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(cap.err.rfind(c.err_start, 0), 0u) << cap.err;
        EXPECT_LT(took, bound);
    }
}

// A store that resets the connection while a write goes out gives a failed
// post, never a SIGPIPE, whatever the process did with that signal.
TEST_F(TlsStore, ResetWhileSendingRaisesNoSigpipe)
{
    TlsScriptPeer store(0, pki.good, "reset");
    influx_port = store.port;
    struct sigaction old_action, plain{};
    plain.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &plain, &old_action);
    std::string body(256 * 1024, 'x');
    Capture quiet;
    for (int n = 0; n < 3; n++)
        EXPECT_EQ(influx_send_post(body.data()), -1);
    quiet.finish();
    sigaction(SIGPIPE, &old_action, nullptr);
}

} // namespace
