// The daemon at its slow moments: the inverter falling silent after its
// voltage block, a store that takes a large replay and never answers, a name
// lookup that hangs. The watchdog must go on hearing from it, and a stop must
// end it within moments, with every status topic "offline" and every held
// batch whole. A datagram socket stands in for systemd.

#include <atomic>
#include <csignal>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "clock.hpp"
#include "influx_spool.hpp"
#include "resolver.hpp"
#include "settings.hpp"
#include "stop.hpp"
#include "support.hpp"

using namespace kwtest;
using namespace std::chrono_literals;

namespace
{

// The first row the inverter is asked after its voltages (Start, 32091).
const char *const start_row_failed = "MBUS: modbus_read_registers addr=0x7D5B nb=2 -> ERR";
const char *const fall_silent_after_voltages = "after 3 32091 0 fault silent 100000 3";

// What the unit file states: two watchdog pings are never further apart.
constexpr auto longest_ping_gap = 5s;
// A hang guard far above the bound the README states for a stop (2 s, and
// up to 2 s more for a broker slow to take the last "offline"), far below
// the unit's TimeoutStopSec=20s.
constexpr auto stop_guard = 10s;
constexpr size_t spool_cap = 32u * 1024 * 1024;

double seconds(clock_type::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// systemd's end of the notification socket: every datagram with the time it
// came.
struct NotifySocket {
    std::string path;
    int fd = -1;
    std::thread worker;
    std::atomic<bool> stopping{false};
    std::mutex lock;
    std::vector<std::pair<clock_type::time_point, std::string>> got;

    explicit NotifySocket(const std::string &path_) : path(path_)
    {
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        if (bind(fd, (sockaddr *)&addr, sizeof addr) != 0)
            throw std::runtime_error("cannot bind " + path);
        worker = std::thread([this] {
            char buf[512];
            while (!stopping) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0)
                    continue;
                ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n > 0) {
                    std::lock_guard<std::mutex> guard(lock);
                    got.emplace_back(clock_type::now(), std::string(buf, (size_t)n));
                }
            }
        });
    }
    ~NotifySocket()
    {
        stopping = true;
        worker.join();
        close(fd);
    }
    // The longest time without a WATCHDOG=1 from the first one until `until`.
    clock_type::duration longest_gap(clock_type::time_point until)
    {
        std::lock_guard<std::mutex> guard(lock);
        clock_type::duration longest{};
        std::optional<clock_type::time_point> last;
        for (const auto &[at, text] : got) {
            if (text != "WATCHDOG=1" || at > until)
                continue;
            if (last)
                longest = std::max(longest, at - *last);
            last = at;
        }
        if (last)
            longest = std::max(longest, until - *last);
        return longest;
    }
};

// Batches an earlier run held in dir, written by the spool itself; their
// bodies, oldest first.
std::string held_by_an_earlier_run(const std::string &dir, int count, size_t size)
{
    std::string all;
    Capture quiet;
    spool_setup(dir.c_str(), spool_cap);
    for (int n = 0; n < count; n++) {
        std::string body = "stop_test,batch=" + std::to_string(n) + " value=1 1700000000\n";
        body += "stop_pad,batch=" + std::to_string(n) + " text=\"" + std::string(size, 'x') + "\" 1700000000\n";
        spool_after_failure(body.c_str(), body.size(), 0);
        all += body;
    }
    spool_shutdown();
    return all;
}

// What dir holds, oldest first, as the next run's replay sends it; `said`
// gets what the spool printed on the way (a damaged record would show there).
std::string held_in(const std::string &dir, std::string &said)
{
    ScriptedStore store({ok_reply});
    influx_token = "t";
    influx_port = store.port;
    Capture cap;
    spool_setup(dir.c_str(), spool_cap);
    spool_replay();
    spool_shutdown();
    cap.finish();
    said = cap.out + cap.err;
    std::vector<std::string> got = store.received();
    return got.empty() ? "" : got[0];
}

class SlowMoments : public ::testing::Test
{
  protected:
    DaemonPlace place;
    Broker broker{place.mqtt_port};
    std::unique_ptr<Simulator> sim;
    TempDir spool{"spool"};
    void SetUp() override { sim = std::make_unique<Simulator>(place.device); }

    std::vector<std::string> env(const std::string &notify_path, std::vector<std::string> more = {})
    {
        more.insert(more.begin(), {"INFLUX_TOKEN=t", "NOTIFY_SOCKET=" + notify_path, "KWHARVEST_SPOOL_DIR=" + spool.path});
        return place.env(more);
    }

    // SIGTERM now: the time until the daemon is gone, its status, and every
    // status topic "offline" afterwards.
    double stop_now(DaemonRun &run)
    {
        auto signalled = clock_type::now();
        kill(run.child.pid, SIGTERM);
        int status = run.finish(stop_guard);
        double took = seconds(clock_type::now() - signalled);
        EXPECT_EQ(status, 0) << run.text;
        EXPECT_LT(took, seconds(stop_guard)) << run.text;
        EXPECT_NE(run.text.find("CFG: Stopping on request"), std::string::npos) << run.text;
        Subscriber late(place.mqtt_port, {"/energy/orno/status", "/energy/sun2k/status", "/energy/status"});
        EXPECT_TRUE(late.wait_for(3, 5000ms));
        for (const Message &m : late.snapshot())
            EXPECT_EQ(m.payload, "offline") << m.topic;
        return took;
    }
};

// Reads the daemon's output until ready() or the limit.
bool read_until(DaemonRun &run, const std::function<bool()> &ready, std::chrono::milliseconds limit)
{
    auto end = clock_type::now() + limit;
    while (!ready()) {
        if (clock_type::now() >= end)
            return false;
        run.wait_for("\x01 never printed", 1, 100ms);
    }
    return true;
}

// The watchdog hears from the daemon all through its slowest passes: the
// inverter falling silent after its voltage block (a row that times out
// 11 times, where every later row once did too), and a write whose replay
// the store takes and never answers (20 s of waiting for a 40 KB replay).
TEST_F(SlowMoments, WatchdogHearsFromEveryStepThatWaits)
{
    struct Case {
        const char *name;
        const char *sim_script;
        int held_before; // batches an earlier run left in the spool
        std::vector<std::string> replies;
        const char *slow_step_over; // shows once the slow step is done; the next pass follows
    } cases[] = {
        {"inverter silent after its voltage block", fall_silent_after_voltages, 0, {ok_reply},
         "SUN2K: No answer from the inverter"},
        {"write and replay to a store that hangs", "ping", 20, {ok_reply, hang_reply}, "INFLUX: Replay failed; "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim->cmd("clear");
        sim->cmd(c.sim_script);
        TempDir notify_dir("notify");
        NotifySocket notify(notify_dir.path + "/notify");
        if (c.held_before > 0)
            held_by_an_earlier_run(spool.path, c.held_before, 2000);
        ScriptedStore store(c.replies, "127.0.0.1", place.influx_port);
        DaemonRun run(daemon_command(KWHARVEST_TESTD), env(notify.path));
        // Today's code would take minutes here: the gap is measured up to the
        // limit all the same.
        bool over = run.wait_for(c.slow_step_over, 1, 60000ms) &&
                    run.wait_for("SUN2K: === SUN2K Reading Started", 2, 20000ms);
        clock_type::duration gap = notify.longest_gap(clock_type::now());
        printf("[ figure ] %s: longest gap between watchdog pings %.2f s\n", c.name, seconds(gap));
        EXPECT_TRUE(over) << run.text;
        EXPECT_LT(gap, longest_ping_gap) << run.text;
        run.child.stop();
        run.finish(5000ms);
        remove_tree(spool.path);
        mkdir(spool.path.c_str(), 0700);
    }
}

// SIGTERM while the store sits on a large replay, and while the inverter's
// first row after its voltages times out attempt after attempt: the daemon
// is gone within moments, the replayed batches stay held, whole and in
// order, and the inverter's batch in flight is held for the next run.
TEST_F(SlowMoments, StopIsHonouredWhileAStepWaits)
{
    struct Case {
        const char *name;
        const char *sim_script;
        int held_before;
        std::vector<std::string> replies;
        size_t moment_requests;  // the store has read this many requests (0: not this moment)
        const char *moment_line; // or the daemon printed this twice (null: not this moment)
        const char *also_held;   // a line the batch in flight holds (null: none in flight)
    } cases[] = {
        {"store sits on a large replay", "ping", 30, {ok_reply, hang_reply}, 2, nullptr, nullptr},
        {"inverter silent after its voltage block", fall_silent_after_voltages, 0, {ok_reply}, 0, start_row_failed,
         "voltage,device=sun2k,phase=L1 value="},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim->cmd("clear");
        sim->cmd(c.sim_script);
        TempDir notify_dir("notify");
        NotifySocket notify(notify_dir.path + "/notify");
        std::string earlier = c.held_before > 0 ? held_by_an_earlier_run(spool.path, c.held_before, 2000) : "";
        ScriptedStore store(c.replies, "127.0.0.1", place.influx_port);
        DaemonRun run(daemon_command(KWHARVEST_TESTD), env(notify.path));
        bool at_moment = c.moment_line != nullptr
                             ? run.wait_for(c.moment_line, 2, 40000ms)
                             : read_until(run, [&] { return store.all_requests().size() >= c.moment_requests; }, 40000ms);
        ASSERT_TRUE(at_moment) << run.text;
        if (c.held_before > 0) {
            ASSERT_EQ(store.received().back(), earlier) << "the replay is on its way";
        }
        double took = stop_now(run);
        printf("[ figure ] %s: gone %.2f s after SIGTERM\n", c.name, took);

        std::string said;
        std::string held = held_in(spool.path, said);
        EXPECT_EQ(said.find("damaged"), std::string::npos) << said;
        EXPECT_EQ(held.rfind(earlier, 0), 0u) << "every batch held before, whole and first";
        if (c.also_held != nullptr) {
            EXPECT_NE(held.find(c.also_held, earlier.size()), std::string::npos) << held;
        }
        remove_tree(spool.path);
        mkdir(spool.path.c_str(), 0700);
    }
}

// ---- A name server that never answers ----

// Port 53 of a loopback address of the test's own: takes queries and never
// answers them.
struct SilentNameServer {
    std::string address;
    int fd = -1;
    // A resolv.conf names a server by its address alone, on port 53: each
    // test that runs one takes a loopback address of its own, the first
    // whose port 53 is free, so that such tests can run side by side.
    SilentNameServer()
    {
        for (int n = 1; n < 255 && fd < 0; n++) {
            address = "127.0.9." + std::to_string(n);
            fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr = loopback_address(53, address);
            if (bind(fd, (sockaddr *)&addr, sizeof addr) != 0) {
                close(fd);
                fd = -1;
            }
        }
    }
    ~SilentNameServer()
    {
        if (fd >= 0)
            close(fd);
    }
    // Forgets the queries so far.
    void drain()
    {
        char buf[512];
        while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
    }
    bool wait_query(std::chrono::milliseconds limit)
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, (int)limit.count()) <= 0)
            return false;
        drain();
        return true;
    }
};

// A resolv.conf naming only that server: a lookup it takes waits 30 s.
std::string silent_resolv_conf(const SilentNameServer &dns, int timeout_s = 30)
{
    return "nameserver " + dns.address + "\noptions timeout:" + std::to_string(timeout_s) + " attempts:1\n";
}

bool can_own_names()
{
    return geteuid() == 0 && system("unshare --mount --propagation private true >/dev/null 2>&1") == 0;
}

void on_wake(int) {}

// In a child of its own, with the test's hosts and resolv.conf in place of
// /etc's: one lookup of a name only the silent server could answer, while
// `disturb` runs beside it on another thread. The lookup's time in ms, or -1.
long lookup_ms_in_child(const std::string &dir, const std::string &resolv,
                        void (*disturb)(pthread_t lookup_thread))
{
    std::ofstream(dir + "/hosts") << "127.0.0.1 localhost\n";
    std::ofstream(dir + "/resolv.conf") << resolv;
    int out[2];
    if (pipe(out) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount((dir + "/hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0 ||
            mount((dir + "/resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
            _exit(97);
        struct sigaction action {
        };
        action.sa_handler = on_wake; // no SA_RESTART: a wait is woken
        sigaction(SIGUSR1, &action, nullptr);
        pthread_t self = pthread_self();
        std::thread beside([&] { disturb(self); });
        char found[resolved_size], why[128];
        int64_t start = monotonic_ms();
        resolve_ipv4("kwdns.test", found, 2000, why, sizeof why);
        long took = (long)(monotonic_ms() - start);
        beside.detach();
        write(out[1], &took, sizeof took);
        _exit(0);
    }
    close(out[1]);
    long took = -1;
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 30000) <= 0 || read(out[0], &took, sizeof took) != (ssize_t)sizeof took)
        took = -1;
    close(out[0]);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return took;
}

// A lookup's time is one bound in all, however often its wait is woken (a
// signal every 1.5 s against a 2 s bound); a stop ends it at once.
TEST(Lookup, IsBoundedInAllAndEndsAtAStop)
{
    if (!can_own_names())
        GTEST_SKIP() << "needs root and unshare for a private /etc/resolv.conf";
    SilentNameServer dns;
    if (dns.fd < 0)
        GTEST_SKIP() << "port 53 of every address up to " << dns.address << " is taken";
    TempDir dir("names");
    struct Case {
        const char *name;
        void (*disturb)(pthread_t);
        long at_most_ms;
    } cases[] = {
        {"woken every 1.5 s",
         [](pthread_t lookup) {
             for (int n = 0; n < 12; n++) {
                 std::this_thread::sleep_for(1500ms);
                 pthread_kill(lookup, SIGUSR1);
             }
         },
         2000 + 500},
        {"a stop after 0.5 s",
         [](pthread_t lookup) {
             std::this_thread::sleep_for(500ms);
             request_stop();
             pthread_kill(lookup, SIGUSR1); // the signal the stop came with
         },
         500 + 500},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        long took = lookup_ms_in_child(dir.path, silent_resolv_conf(dns), c.disturb);
        printf("[ figure ] lookup %s: %ld ms\n", c.name, took);
        ASSERT_GE(took, 0);
        EXPECT_LE(took, c.at_most_ms);
    }
}

// SIGTERM while the store's name is being looked up and the name server
// never answers: the lookup ends, the meter's batch is held, and nothing
// more is asked of the line (the inverter's table is not begun).
TEST_F(SlowMoments, StopIsHonouredDuringALookupThatHangs)
{
    if (!can_own_names())
        GTEST_SKIP() << "needs root and unshare for a private /etc/hosts and /etc/resolv.conf";
    SilentNameServer dns;
    if (dns.fd < 0)
        GTEST_SKIP() << "port 53 of every address up to " << dns.address << " is taken";
    const std::string hosts = place.dir + "/hosts", resolv = place.dir + "/resolv.conf",
                      wrapper = place.dir + "/own-names";
    std::ofstream(hosts) << "127.0.0.1 localhost\n127.0.0.2 kwstore.test\n";
    // The daemon's own lookup gives up after 2 s; the server's silence lasts
    // 3 s, so that every pass asks again.
    std::ofstream(resolv) << silent_resolv_conf(dns, 3);
    std::ofstream(wrapper) << "#!/bin/sh\nmount --bind \"$KWTEST_HOSTS\" /etc/hosts && "
                              "mount --bind \"$KWTEST_RESOLV\" /etc/resolv.conf || exit 97\nexec \"$@\"\n";
    chmod(wrapper.c_str(), 0755);
    TempDir notify_dir("notify");
    NotifySocket notify(notify_dir.path + "/notify");
    // Nothing listens at the store's address: every post fails to connect
    // and looks the name up again.
    DaemonRun run("unshare --mount --propagation private " + wrapper + " " + daemon_command(KWHARVEST_TESTD),
                  env(notify.path, {"KWHARVEST_INFLUX_HOST=kwstore.test", "KWTEST_HOSTS=" + hosts,
                                    "KWTEST_RESOLV=" + resolv}));
    ASSERT_TRUE(run.wait_for("SUN2K: === SUN2K Reading Started", 1, 40000ms)) << run.text;
    {
        std::ofstream rewrite(hosts, std::ios::trunc); // in place: the bind mount shows this file
        rewrite << "127.0.0.1 localhost\n";
    }
    // The second pass's meter batch: its post fails, and its lookup hangs.
    ASSERT_TRUE(run.wait_for("ORNO: MQTT: Published frequency", 1, 40000ms)) << run.text;
    dns.drain();
    ASSERT_TRUE(dns.wait_query(10000ms)) << run.text;
    size_t requests_before = sim->logged().size();
    double took = stop_now(run);
    printf("[ figure ] lookup that hangs: gone %.2f s after SIGTERM\n", took);
    EXPECT_EQ(sim->logged().size(), requests_before) << "nothing is asked of the line after a stop";
    EXPECT_NE(run.text.find("INFLUX: Cannot resolve 'kwstore.test': the lookup was cut short by a stop"),
              std::string::npos)
        << run.text;
    std::string said;
    std::string held = held_in(spool.path, said);
    EXPECT_EQ(said.find("damaged"), std::string::npos) << said;
    EXPECT_NE(held.find("voltage,device=orno,phase=L1 value="), std::string::npos) << "the meter's batch is held";
}

} // namespace

namespace
{

// SIGTERM while the first connection to the broker waits on a handshake that
// is never answered: a stop asked for is a stop (status 0, the stop said),
// not a broker that cannot be set up (status 1, which the unit's
// Restart=on-failure would take for a crash).
TEST(StopAtStartUp, DuringTheFirstBrokerConnectIsAStop)
{
    DaemonPlace place;
    Simulator sim(place.device);
    UnansweredPort broker;
    DaemonRun run(daemon_command(KWHARVEST_TESTD),
                  place.env({"INFLUX_TOKEN=t", "KWHARVEST_MQTT_PORT=" + std::to_string(broker.port)}));
    std::this_thread::sleep_for(1500ms); // inside the connect
    kill(run.child.pid, SIGTERM);
    int status = run.finish(10000ms);
    EXPECT_EQ(status, 0) << run.text;
    EXPECT_NE(run.text.find("CFG: Stopping on request"), std::string::npos) << run.text;
}

} // namespace

namespace
{

// SIGTERM after the broker's host went quiet (its handshakes dropped, as
// behind a firewall or a router whose peer is gone): the client's
// reconnection sits in a connect the kernel gives up on only after about
// 2 minutes. The stop must not wait for it: the unit kills the daemon after
// TimeoutStopSec=20s, before the spool and the clock are saved.
TEST(StopAfterBrokerLoss, IsNotHeldByAReconnectionThatHangs)
{
    DaemonPlace place;
    Simulator sim(place.device);
    std::optional<Broker> broker(std::in_place, place.mqtt_port);
    ScriptedStore store({ok_reply}, "127.0.0.1", place.influx_port);
    DaemonRun run(daemon_command(KWHARVEST_TESTD), place.env({"INFLUX_TOKEN=t"}));
    ASSERT_TRUE(run.wait_for("SUN2K: === SUN2K Reading Started", 1, 40000ms)) << run.text;
    broker.reset();
    UnansweredPort quiet(place.mqtt_port);
    run.wait_for("\x01 never printed", 1, 6000ms); // the client notices and tries again
    auto signalled = clock_type::now();
    kill(run.child.pid, SIGTERM);
    int status = run.finish(stop_guard);
    double took = seconds(clock_type::now() - signalled);
    printf("[ figure ] broker's host quiet: gone %.2f s after SIGTERM\n", took);
    EXPECT_EQ(status, 0) << run.text;
    EXPECT_LT(took, seconds(stop_guard)) << run.text;
}

} // namespace

namespace
{

// The held count the daemon's last "Held" line gave, or -1.
long last_held_count(const std::string &text)
{
    const std::string held = "INFLUX: Held 1 batch for a later write (";
    size_t at = text.rfind(held);
    return at == std::string::npos ? -1 : atol(text.c_str() + at + held.size());
}

// A stop with batches held while the store is away: without a spool
// directory they go with the process, and one line says how many; with one
// they stay on disk, and nothing is said. In the quiet log the line about
// them shows too, and every kind of fault held back is counted out.
TEST(StopWithHeldBatches, SaysWhatOnlyMemoryHeld)
{
    struct Case {
        const char *name;
        bool spool_dir;
        bool quiet_log;
        bool drop_told;
    } cases[] = {
        {"memory spool", false, false, true},
        {"spool directory", true, false, false},
        {"memory spool, quiet log", false, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DaemonPlace place;
        Simulator sim(place.device);
        Broker broker(place.mqtt_port);
        TempDir spool("stop-spool");
        std::vector<std::string> more{"INFLUX_TOKEN=t"}; // nothing listens on the store's port
        if (c.spool_dir)
            more.push_back("KWHARVEST_SPOOL_DIR=" + spool.path);
        if (c.quiet_log)
            more.push_back("KWHARVEST_LOG=events");
        DaemonRun run(daemon_command(KWHARVEST_TESTD), place.env(more));
        // A pass's batches held (the meter's and the inverter's), the store's
        // failure told once and then held back.
        if (c.quiet_log) {
            run.wait_for("\x01 never printed", 1, 9000ms);
        } else {
            ASSERT_TRUE(run.wait_for("INFLUX: Held 1 batch for a later write (", 2, 40000ms)) << run.text;
        }
        kill(run.child.pid, SIGTERM);
        int status = run.finish(stop_guard);
        EXPECT_EQ(status, 0) << run.text;
        size_t stop_at = run.text.find("CFG: Stopping on request");
        ASSERT_NE(stop_at, std::string::npos) << run.text;
        std::string after_stop = run.text.substr(stop_at);
        const std::string dropped = "INFLUX: Dropped ";
        size_t told = after_stop.find(dropped);
        EXPECT_EQ(told != std::string::npos, c.drop_told) << run.text;
        if (told != std::string::npos) {
            long count = atol(after_stop.c_str() + told + dropped.size());
            EXPECT_GE(count, 2) << run.text;
            std::string line = dropped + std::to_string(count) + " held batches at the stop (no spool directory)\n";
            EXPECT_NE(after_stop.find(line), std::string::npos) << run.text;
            if (c.quiet_log) {
                // Each batch held came with one failed connect: the first shown, the rest held back.
                std::string counted_out = "INFLUX: " + std::to_string(count - 1) + " more like it not shown\n";
                EXPECT_NE(after_stop.find(counted_out), std::string::npos) << run.text;
            } else {
                EXPECT_EQ(count, last_held_count(run.text)) << run.text;
            }
        }
        // The last health object, retained, is the one the broker keeps for
        // good: batches that went with the process are dropped in it, not
        // still held; batches on disk are still held.
        Subscriber last(place.mqtt_port, {"/energy/health"});
        ASSERT_TRUE(last.wait_for_topic("/energy/health", 1, 5000ms));
        nlohmann::json health = nlohmann::json::parse(last.on_topic("/energy/health").back().payload);
        const nlohmann::json &store = health.at("store");
        long held_now = store.at("held_batches"), dropped_total = store.at("dropped_total");
        if (c.drop_told) {
            long count = told != std::string::npos ? atol(after_stop.c_str() + told + dropped.size()) : -1;
            EXPECT_EQ(held_now, 0) << health.dump();
            EXPECT_EQ(dropped_total, count) << health.dump();
        } else {
            EXPECT_GE(held_now, 2) << health.dump();
            EXPECT_EQ(dropped_total, 0) << health.dump();
        }
    }
}

} // namespace
