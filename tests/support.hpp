// Real peers for the tests: the device simulator on a pseudo terminal, a
// mosquitto broker and a victoria-metrics store on loopback, a scripted HTTP
// peer, and capture of the daemon's console output.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/types.h>

struct mosquitto;

namespace kwtest
{

using clock_type = std::chrono::steady_clock;

std::string temp_dir(const std::string &tag);
// Removes a folder that temp_dir made, with all it holds.
void remove_tree(const std::string &path);

// A temp_dir folder that goes with its owner: declare it before whatever
// lives in it.
struct TempDir {
    std::string path;
    explicit TempDir(const std::string &tag) : path(temp_dir(tag)) {}
    ~TempDir() { remove_tree(path); }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
};
int free_port();
int count_open_fds();
bool wait_for_port(int port, std::chrono::milliseconds limit);
std::vector<std::string> lines_of(const std::string &text);
size_t count_of(const std::string &text, const std::string &needle);
std::string slurp(const std::string &path);
// The names in a folder, sorted.
std::vector<std::string> files_in(const std::string &dir);
// The voltage record's week files in a folder (voltage-...csv...), sorted.
std::vector<std::string> voltage_record_files(const std::string &dir);
void write_all(int fd, const std::string &text);
// 127.0.0.1, or another loopback address (127.0.0.2, ...), and the port.
sockaddr_in loopback_address(int port, const std::string &address = "127.0.0.1");
// A listening socket on 127.0.0.1 (port 0: any free one, filled in), with a
// receive buffer of that size when it is not 0.
int listen_loopback(int &port, int receive_buffer = 0, const std::string &address = "127.0.0.1");

// A child process with its standard input and output as pipes.
struct Child {
    pid_t pid = -1;
    int in_fd = -1;  // writes go to the child's standard input
    int out_fd = -1; // the child's standard output
    ~Child();
    void spawn(const std::vector<std::string> &argv, const std::string &stderr_path = "",
               const std::vector<std::string> &extra_env = {});
    // The program on a terminal: its output (both streams) line by line in out_fd.
    void spawn_on_terminal(const std::vector<std::string> &argv, const std::vector<std::string> &extra_env);
    std::string read_line(std::chrono::milliseconds limit);
    void stop();
    // Waits for the exit; -1 when it did not end in time (it is then killed).
    int wait_exit(std::chrono::milliseconds limit);
};

// A request as the simulator logged it.
struct LoggedRequest {
    int slave, addr, nb;
    double at;                  // seconds since the epoch, wall clock
    std::string outcome;        // "ok", "silent", "exception", ...
    std::vector<uint16_t> regs; // the registers served, when it answered with values
};

struct Simulator {
    Child child;
    std::string link;
    std::string log_path;
    explicit Simulator(const std::string &link_path, const std::vector<std::string> &options = {});
    ~Simulator();
    // Every request logged so far, oldest first.
    std::vector<LoggedRequest> logged();
    // Runs one command and returns its reply ("ok ...").
    std::string cmd(const std::string &line);
    void set_float(int slave, int addr, float value);
    // How many requests the block of that slave and first address has seen.
    long requests(int slave, int addr);
};

// A server's certificate and key, as PEM files.
struct TlsFiles {
    std::string cert, key;
    bool on() const { return !cert.empty(); }
};

// Certificates made with openssl for one test. The daemon is given `ca`; each
// server certificate but `unknown_ca` comes from it.
struct TestPki {
    TempDir dir{"pki"};
    std::string ca;
    std::string ca_dir;  // ca in a hashed folder, as the system's store keeps its certificates
    TlsFiles good;       // localhost and 127.0.0.1
    TlsFiles wrong_host; // other.example only
    TlsFiles expired;    // localhost and 127.0.0.1, expired in 2020
    TlsFiles unknown_ca; // localhost and 127.0.0.1, from a CA the daemon does not know
    TestPki();
};

struct Broker {
    int port;
    std::string dir;
    Child child;
    std::string users; // "user:password" lines: anonymous access off
    TlsFiles tls;      // set: `port` speaks TLS only, `plain_port` plain MQTT
    int plain_port = 0;
    explicit Broker(int port_ = 0, std::string users_ = "", TlsFiles tls_ = {});
    ~Broker();
    void start();
    void stop();
};

struct Message {
    std::string topic;
    std::string payload;
};

// A libmosquitto subscriber that keeps every message of its topics (by
// default "/energy/#"; the availability topics (/energy/status,
// /energy/orno/status, ...) and /energy/health only when they are named
// among them).
struct Subscriber {
    ::mosquitto *client = nullptr;
    std::vector<std::string> topics;
    std::mutex lock;
    std::vector<Message> messages;
    std::atomic<int> subscribed{0};
    explicit Subscriber(int port, std::vector<std::string> topics_ = {"/energy/#"}, const std::string &user = "",
                        const std::string &password = "");
    ~Subscriber();
    std::vector<Message> snapshot();
    std::vector<Message> on_topic(const std::string &topic);
    bool wait_for(size_t count, std::chrono::milliseconds limit);
    bool wait_for_topic(const std::string &topic, size_t count, std::chrono::milliseconds limit);
};

struct Sample {
    std::map<std::string, std::string> labels; // __name__ included
    std::vector<double> values;
    std::vector<long long> timestamps_ms;
};

struct Store {
    int port;
    std::string dir;
    Child child;
    std::string ca; // set: the store speaks HTTPS only, its certificate from this CA
    explicit Store(int port_ = 0, const TlsFiles &tls = {}, std::string ca_ = "");
    ~Store();
    void start();
    void stop();
    // Over HTTPS: serves these files from now on (victoria-metrics reads its
    // certificate anew every second).
    void use_certificate(const TlsFiles &tls);
    // The body of a GET of path.
    std::string get(const std::string &path);
    // Every series matching the selector, e.g. {__name__=~"voltage_.*"}.
    std::vector<Sample> export_series(const std::string &selector);
    // Waits until at least `count` series match.
    std::vector<Sample> wait_series(const std::string &selector, size_t count, std::chrono::milliseconds limit);
};

std::string http_request(int port, const std::string &request);

// How many held batches a daemon's output says it replayed.
size_t replayed_batches(const std::string &text);
// Every point of every series: one per pass of its device, and no timestamp
// repeated.
void expect_every_point(Store &store, size_t meter_points, size_t inverter_points);

// A one-connection-at-a-time TCP peer with a scripted answer.
struct HttpPeer {
    // reply: the pieces with a short pause between them; close_early: closes
    // unanswered; trickle: the pieces one byte every 300 ms; slow_reader: a
    // small receive buffer read 128 bytes every 200 ms, below the least rate
    // a write is waited for (for at most 10 s), then the pieces; link_32k:
    // read as a 32 kbit/s uplink carries it (400 bytes every 100 ms), then the
    // pieces. (A peer that never answers: SilentServer.)
    enum Mode { reply, close_early, trickle, slow_reader, link_32k };
    int port = 0;
    int listen_fd = -1;
    Mode mode = reply;
    std::vector<std::string> pieces; // sent one after another with a pause
    std::string request;             // everything received before answering
    std::thread worker;
    std::atomic<bool> done{false};
    HttpPeer(Mode mode_, std::vector<std::string> pieces_ = {});
    ~HttpPeer();
    void join();
};

// Answers each connection in turn with the next of its replies (the last one
// for every later connection; ok_reply takes the write, "" closes unanswered,
// hang_reply never answers and waits for the client to give up,
// late_close_reply closes unanswered 1.5 s after the request), and keeps
// every request it read.
inline const std::string ok_reply = "HTTP/1.1 204 No Content\r\n\r\n";
extern const std::string hang_reply;
extern const std::string late_close_reply;
struct ScriptedStore {
    int port = 0;
    int listen_fd = -1;
    std::vector<std::string> replies;
    std::mutex lock;
    std::vector<std::string> requests; // header and body
    std::vector<double> arrivals;      // when each was read in full, seconds since the epoch
    std::thread worker;
    std::atomic<bool> stopping{false};
    // address: where it listens (a loopback address other than the daemon's
    // default proves that the host setting is used); port: 0 for any free one.
    explicit ScriptedStore(std::vector<std::string> replies_, const std::string &address = "127.0.0.1", int port_ = 0);
    ~ScriptedStore();
    std::vector<std::string> received(); // the bodies
    std::vector<std::string> all_requests();
};

// Captures what the code under test writes to standard output and error.
struct Capture {
    std::string out, err;
    Capture();
    ~Capture();
    Capture(const Capture &) = delete;
    Capture &operator=(const Capture &) = delete;
    void finish();

  private:
    int saved_out = -1, saved_err = -1;
    std::string out_path, err_path;
};

// Runs a program to its end (or the limit) and returns its output.
struct RunResult {
    int status = -1; // exit status, or -1
    std::string out, err;
};
RunResult run_program(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                      std::chrono::milliseconds limit);

// Where a test daemon finds its peers: a serial device path in a folder of
// its own and free loopback ports, handed to it in the environment, so that
// test runs can share a machine. The clock setting is the daemon's default,
// trust (points stamped by the clock as it is), unless a test gives
// KWHARVEST_CLOCK: this machine has no real-time clock and its kernel may
// call its clock unsynchronized.
struct DaemonPlace {
    std::string dir = temp_dir("testd");
    std::string device = dir + "/ttyUSB0";
    int mqtt_port = free_port();
    int influx_port = free_port();
    ~DaemonPlace();
    // The daemon's environment: its device and ports, then `more`.
    std::vector<std::string> env(std::vector<std::string> more = {}) const;
};

// The daemon the end-to-end tests run: the test build's own, or the one
// KWHARVEST_E2E_DAEMON names (a command, e.g. "qemu-aarch64-static path").
std::string daemon_command(const std::string &default_binary);
// Whether a sanitizer reported anything in a daemon's output.
bool sanitizer_report_in(const std::string &output);

// A daemon run whose merged, line-buffered output is read as it comes, so a
// test can act between passes. The command is split at blanks.
struct DaemonRun {
    Child child;
    std::string text;
    DaemonRun(const std::string &command, const std::vector<std::string> &env);
    // Reads on until `needle` has shown `times` times; false at the limit.
    bool wait_for(const std::string &needle, size_t times, std::chrono::milliseconds limit);
    // Reads whatever is left until the daemon ends or the limit; its exit status or -1.
    int finish(std::chrono::milliseconds limit);
};

// A listening port whose accept queue is full: a connection's TCP handshake
// is never answered, as behind a firewall that drops it.
struct UnansweredPort {
    int port = 0;
    int listen_fd = -1;
    std::vector<int> fillers;
    explicit UnansweredPort(int port_ = 0);
    ~UnansweredPort();
};

// tests/tls_peer.py on a port of its own: a scripted TLS peer ("http",
// "mqtt", "reset" or "trickle:SECONDS") that reports each connection as a
// line "reused=0|1 sni=<name or ->". With a front name it presents `tls` only
// to a client that names it (SNI), `other` to any other.
struct TlsScriptPeer {
    int port;
    Child child;
    TlsScriptPeer(int port_, const TlsFiles &tls, const std::string &mode, const std::string &max_version = "1.3",
                  const std::string &front_name = "", const TlsFiles &other = {});
    // The next connection's line, or "" at the limit.
    std::string next_connection(std::chrono::milliseconds limit);
};

// Accepts connections and never answers, like a store that hangs.
struct SilentServer {
    int port; // 0 given: any free one, filled in
    int listen_fd = -1;
    std::vector<int> held;
    std::thread worker;
    std::atomic<bool> stopping{false};
    explicit SilentServer(int port_ = 0);
    ~SilentServer();
};

} // namespace kwtest
