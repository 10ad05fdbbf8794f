// Test support: the real peers (simulator, broker, subscriber, store) and the
// scripted TCP peers for what no real server does on demand.
#include "support.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <climits>

#include <gtest/gtest.h>
#include <mosquitto.h>
#include <nlohmann/json.hpp>

using namespace std::chrono_literals;

namespace kwtest
{

// ---- Simulator ----

Simulator::Simulator(const std::string &link_path, const std::vector<std::string> &options) : link(link_path)
{
    log_path = link + ".log";
    std::vector<std::string> argv{KWHARVEST_SIM, "--link", link, "--log", log_path};
    argv.insert(argv.end(), options.begin(), options.end());
    child.spawn(argv);
    // The constructor returns only after the "ready " line, so a test can use the link and send
    // commands at once.
    std::string ready = child.read_line(5000ms);
    if (ready.rfind("ready ", 0) != 0)
        throw std::runtime_error("simulator did not start: " + ready);
}

Simulator::~Simulator()
{
    child.stop();
    unlink(log_path.c_str());
}

std::vector<LoggedRequest> Simulator::logged()
{
    // The log is read anew from its start on each call. Lines that do not begin with a time and
    // the four numbers are skipped; fn is parsed but not stored, so sscanf counts 4, not 5.
    std::vector<LoggedRequest> out;
    std::ifstream log(log_path);
    for (std::string line; std::getline(log, line);) {
        struct tm when = {};
        int usec = 0;
        LoggedRequest r{};
        const char *rest = strptime(line.c_str(), "%Y-%m-%d %H:%M:%S", &when);
        if (rest == nullptr || sscanf(rest, ".%d slave=%d fn=%*d addr=%d nb=%d", &usec, &r.slave, &r.addr, &r.nb) != 4)
            continue;
        // The logged time is local time; -1 lets mktime work out whether daylight saving applies.
        // The fraction counts as microseconds: ".250000" adds 0.25 s, which relies on six digits
        // in the log.
        when.tm_isdst = -1;
        r.at = (double)mktime(&when) + usec / 1e6;
        size_t arrow = line.find(" -> ");
        if (arrow != std::string::npos) {
            // For " -> ok regs=4366,0000" the outcome is "ok" and regs holds 0x4366 and 0. Without
            // " regs=" the whole rest of the line is the outcome and regs stays empty.
            std::string rest_text = line.substr(arrow + 4);
            size_t regs_at = rest_text.find(" regs=");
            r.outcome = rest_text.substr(0, regs_at);
            if (regs_at != std::string::npos) {
                std::istringstream words(rest_text.substr(regs_at + 6));
                for (std::string word; std::getline(words, word, ',');)
                    r.regs.push_back((uint16_t)std::stoul(word, nullptr, 16));
            }
        }
        out.push_back(r);
    }
    return out;
}

std::string Simulator::cmd(const std::string &line)
{
    // Commands and replies pair up by order alone: one line out, one line back. A reply left
    // unread would be taken for the answer to the next command.
    write_all(child.in_fd, line + "\n");
    std::string reply = child.read_line(5000ms);
    if (reply.rfind("ok", 0) != 0)
        throw std::runtime_error("simulator refused '" + line + "': " + reply);
    return reply;
}

long Simulator::requests(int slave, int addr)
{
    // Drops the leading "ok ": a reply of "ok 12" gives 12.
    return std::stol(cmd("requests " + std::to_string(slave) + " " + std::to_string(addr)).substr(3));
}

void Simulator::set_float(int slave, int addr, float value)
{
    char text[64];
    // Nine significant digits are enough for any float to come back as exactly the same value.
    snprintf(text, sizeof text, "float %d %d %.9g", slave, addr, (double)value);
    cmd(text);
}

// ---- Broker ----

Broker::Broker(int port_, std::string users_, TlsFiles tls_)
    : port(port_ == 0 ? free_port() : port_), dir(temp_dir("broker")), users(std::move(users_)), tls(std::move(tls_))
{
    // Chosen before start(), which writes it into the configuration.
    if (tls.on())
        plain_port = free_port();
    start();
}

Broker::~Broker()
{
    child.stop();
    remove_tree(dir);
}

void Broker::start()
{
    // The configuration is written anew from the same fields at each start, so a broker stopped
    // and started again keeps its ports. Without persistence it forgets retained messages and
    // sessions in between.
    std::string conf = dir + "/mosquitto.conf";
    std::ofstream out(conf);
    out << "listener " << port << " 127.0.0.1\npersistence false\n";
    if (tls.on()) {
        // mosquitto applies these options to the listener named last, so they must stand between
        // the two listener lines: the first port speaks TLS, the second stays plain.
        out << "certfile " << tls.cert << "\nkeyfile " << tls.key << "\n";
        out << "listener " << plain_port << " 127.0.0.1\n";
    }
    if (users.empty()) {
        out << "allow_anonymous true\n";
    } else {
        std::string passwd = dir + "/passwd";
        // The plain passwords are written again at each start because mosquitto_passwd -U replaces
        // them with hashes in place, and must not be given a file it has already hashed.
        std::ofstream(passwd) << users;
        if (run_program({"mosquitto_passwd", "-U", passwd}, {}, 10000ms).status != 0)
            throw std::runtime_error("mosquitto_passwd failed");
        // Started as root, mosquitto reads it as its own user.
        chmod(dir.c_str(), 0711);
        chmod(passwd.c_str(), 0644);
        out << "allow_anonymous false\npassword_file " << passwd << "\n";
    }
    // Closed before the spawn so that mosquitto finds the whole configuration on disk.
    out.close();
    child.spawn({"mosquitto", "-c", conf}, dir + "/broker.log");
    if (!wait_for_port(port, 5000ms))
        throw std::runtime_error("mosquitto did not start on port " + std::to_string(port));
}

void Broker::stop()
{
    child.stop();
}

// ---- Subscriber ----

namespace
{

void on_message(mosquitto *, void *obj, const mosquitto_message *msg)
{
    // Runs on the network thread that mosquitto_loop_start began, while the test reads from its
    // own; hence the lock around messages. The topics list is not changed after the constructor
    // and needs none.
    auto *sub = static_cast<Subscriber *>(obj);
    // The daemon's own state (availability, health) only when it is named.
    std::string topic = msg->topic;
    // The last part matches any topic that ends in "/status" (7 characters) with something before
    // it, such as "/energy/orno/status". A wildcard does not count as naming a topic: under
    // "/energy/#" alone that message is dropped.
    bool own_state = topic == "/energy/status" || topic == "/energy/health" ||
                     (topic.size() > 7 && topic.compare(topic.size() - 7, 7, "/status") == 0);
    if (own_state && std::find(sub->topics.begin(), sub->topics.end(), topic) == sub->topics.end())
        return;
    std::lock_guard<std::mutex> guard(sub->lock);
    // The payload carries no terminating zero, so its length must come from payloadlen.
    sub->messages.push_back({msg->topic, std::string((const char *)msg->payload, (size_t)msg->payloadlen)});
}

void on_subscribe(mosquitto *, void *obj, int, int, const int *)
{
    // Called once for each acknowledged subscription. on_connect asks for one per topic, which is
    // why the constructor waits for topics.size() of them.
    static_cast<Subscriber *>(obj)->subscribed++;
}

void on_connect(mosquitto *client, void *obj, int rc)
{
    // Subscribing on connect, not once in the constructor, also covers a reconnect: with a clean
    // session the broker has then forgotten the subscriptions. On a refused login nothing is
    // subscribed, and the constructor ends in its timeout.
    if (rc == 0)
        for (const std::string &topic : static_cast<Subscriber *>(obj)->topics)
            mosquitto_subscribe(client, nullptr, topic.c_str(), 0);
}

} // namespace

Subscriber::Subscriber(int port, std::vector<std::string> topics_, const std::string &user, const std::string &password)
    : topics(std::move(topics_))
{
    mosquitto_lib_init();
    // Without an id the library makes one up, so several subscribers can share a broker; it
    // demands a clean session (true) for that. `this` comes back as obj in the callbacks.
    client = mosquitto_new(nullptr, true, this);
    if (!user.empty())
        mosquitto_username_pw_set(client, user.c_str(), password.c_str());
    // All callbacks are set before connecting, so the first connect acknowledgement already finds
    // on_connect.
    mosquitto_message_callback_set(client, on_message);
    mosquitto_subscribe_callback_set(client, on_subscribe);
    mosquitto_connect_callback_set(client, on_connect);
    if (mosquitto_connect(client, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS)
        throw std::runtime_error("subscriber cannot connect");
    mosquitto_loop_start(client);
    auto end = clock_type::now() + 5000ms;
    // A message published before the broker has acknowledged the subscription would be lost to the
    // test, so the constructor holds the test back until every topic is confirmed.
    while (subscribed < (int)topics.size() && clock_type::now() < end)
        std::this_thread::sleep_for(10ms);
    if (subscribed < (int)topics.size())
        throw std::runtime_error("subscriber not subscribed");
}

Subscriber::~Subscriber()
{
    mosquitto_disconnect(client);
    // Once the network thread has ended, no callback can reach this object any more; only then may
    // the client and the members go.
    mosquitto_loop_stop(client, true);
    mosquitto_destroy(client);
}

std::vector<Message> Subscriber::snapshot()
{
    // Returns a copy, so the caller can go through it while the network thread adds more.
    std::lock_guard<std::mutex> guard(lock);
    return messages;
}

std::vector<Message> Subscriber::on_topic(const std::string &topic)
{
    std::vector<Message> out;
    for (const Message &m : snapshot())
        if (m.topic == topic)
            out.push_back(m);
    return out;
}

bool Subscriber::wait_for(size_t count, std::chrono::milliseconds limit)
{
    auto end = clock_type::now() + limit;
    while (clock_type::now() < end) {
        if (snapshot().size() >= count)
            return true;
        std::this_thread::sleep_for(10ms);
    }
    // One last look after the limit: a message that came during the final sleep still counts. The
    // count is a minimum, so more messages also satisfy it.
    return snapshot().size() >= count;
}

bool Subscriber::wait_for_topic(const std::string &topic, size_t count, std::chrono::milliseconds limit)
{
    auto end = clock_type::now() + limit;
    while (clock_type::now() < end) {
        if (on_topic(topic).size() >= count)
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return on_topic(topic).size() >= count;
}

// ---- Store ----

std::string http_request(int port, const std::string &request)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback_address(port);
    // The limit holds for each recv, not for the whole answer. If the peer leaves the connection
    // open, reading ends after 5 s of silence with what has come so far, so requests should ask
    // for "Connection: close".
    timeval timeout{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (connect(fd, (sockaddr *)&addr, sizeof addr) != 0) {
        close(fd);
        // An empty answer stands for a refused connection, so callers that poll a peer can simply
        // try again.
        return "";
    }
    write_all(fd, request);
    std::string response;
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0)
        response.append(buf, (size_t)n);
    close(fd);
    return response;
}

namespace
{

std::string url_encode(const std::string &text)
{
    std::string out;
    char hex[4];
    // Taken as unsigned so that bytes from 0x80 up give two hex digits and are valid for isalnum.
    // "{" becomes "%7B", which with its final zero just fills hex.
    for (unsigned char c : text) {
        if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += (char)c;
        } else {
            snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

std::string body_of(const std::string &response)
{
    size_t pos = response.find("\r\n\r\n");
    if (pos == std::string::npos)
        return "";
    std::string body = response.substr(pos + 4);
    if (response.find("Transfer-Encoding: chunked") == std::string::npos)
        return body;
    std::string joined;
    size_t at = 0;
    // Each chunk is its length in hex, a line end, the data and another line end. For
    // "4\r\nabcd\r\n0\r\n" the length line ends at 1, "abcd" is taken from 3, and the next chunk
    // starts at 1 + 2 + 4 + 2 = 9, where the length 0 ends the loop. An answer cut off early
    // yields the chunks it has.
    while (at < body.size()) {
        size_t eol = body.find("\r\n", at);
        if (eol == std::string::npos)
            break;
        size_t len = std::stoul(body.substr(at, eol - at), nullptr, 16);
        if (len == 0)
            break;
        joined += body.substr(eol + 2, len);
        at = eol + 2 + len + 2;
    }
    return joined;
}

} // namespace

Store::Store(int port_, const TlsFiles &tls, std::string ca_)
    : port(port_ == 0 ? free_port() : port_), dir(temp_dir("store")), ca(std::move(ca_))
{
    // The files must be in place before start(), whose arguments name them. Whether HTTPS is used
    // at all depends on ca, so tls and ca_ are to be given together.
    if (tls.on())
        use_certificate(tls);
    start();
}

void Store::use_certificate(const TlsFiles &tls)
{
    // Written under other names first and then renamed, because a rename replaces a file in one
    // step: the running server never reads a half-written one. Each temporary stream closes at the
    // end of its statement, so the data is written out before the renames.
    std::ofstream(dir + "/tls.crt.new") << slurp(tls.cert);
    std::ofstream(dir + "/tls.key.new") << slurp(tls.key);
    rename((dir + "/tls.key.new").c_str(), (dir + "/tls.key").c_str());
    rename((dir + "/tls.crt.new").c_str(), (dir + "/tls.crt").c_str());
}

std::string Store::get(const std::string &path)
{
    if (ca.empty())
        return body_of(http_request(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    // Uses the name localhost, which the certificate has to cover. If curl fails, its output is
    // empty and so is the result.
    return run_program({"curl", "-s", "--cacert", ca, "https://localhost:" + std::to_string(port) + path}, {}, 10000ms)
        .out;
}

Store::~Store()
{
    child.stop();
    remove_tree(dir);
}

void Store::stop()
{
    child.stop();
}

void Store::start()
{
    // The data folder belongs to the Store and outlives the process, so points survive stop() and
    // start(). The long retention keeps points with old timestamps from being dropped.
    std::vector<std::string> argv{"victoria-metrics", "-httpListenAddr=127.0.0.1:" + std::to_string(port),
                                  "-storageDataPath=" + dir + "/data", "-retentionPeriod=100y", "-loggerLevel=ERROR"};
    if (!ca.empty()) {
        argv.insert(argv.end(), {"-tls", "-tlsCertFile=" + dir + "/tls.crt", "-tlsKeyFile=" + dir + "/tls.key"});
    }
    child.spawn(argv, dir + "/store.log");
    if (!wait_for_port(port, 10000ms))
        throw std::runtime_error("victoria-metrics did not start");
}

std::vector<Sample> Store::export_series(const std::string &selector)
{
    get("/internal/force_flush");
    // The flush before this makes points just written visible to the query. The encoded brackets
    // spell "match[]", and start=0 reaches back to the epoch, so points with old timestamps are
    // included.
    std::string body = get("/api/v1/export?match%5B%5D=" + url_encode(selector) + "&start=0");
    std::vector<Sample> samples;
    for (const std::string &line : lines_of(body)) {
        if (line.empty())
            continue;
        // The export holds one JSON object per line, each a block of one series, with values and
        // timestamps in parallel: entry n of one belongs to entry n of the other.
        nlohmann::json j = nlohmann::json::parse(line);
        Sample s;
        for (auto &[k, v] : j["metric"].items())
            s.labels[k] = v.get<std::string>();
        for (auto &v : j["values"])
            s.values.push_back(v.get<double>());
        for (auto &t : j["timestamps"])
            s.timestamps_ms.push_back(t.get<long long>());
        samples.push_back(s);
    }
    return samples;
}

size_t replayed_batches(const std::string &text)
{
    size_t total = 0;
    for (const std::string &line : lines_of(text))
        if (line.rfind("INFLUX: Replayed ", 0) == 0)
            total += std::stoul(line.substr(17));
    return total;
}

void expect_every_point(Store &store, size_t meter_points, size_t inverter_points)
{
    std::vector<Sample> all = store.export_series("{__name__=~\"(voltage|current|power|energy|frequency)_value\"}");
    // Without this an empty export would pass, since the loop would check nothing. ASSERT leaves
    // only this function; the calling test goes on.
    ASSERT_FALSE(all.empty());
    for (const Sample &s : all) {
        SCOPED_TRACE(s.labels.at("__name__") + " " + s.labels.at("device"));
        // The label "orno" marks the meter; any other device is held to the inverter's count.
        bool meter = s.labels.at("device") == "orno";
        EXPECT_EQ(s.values.size(), meter ? meter_points : inverter_points);
        // Starts at 1 to compare each timestamp with the one before. Strictly greater, so two
        // points with the same timestamp fail as well.
        for (size_t n = 1; n < s.timestamps_ms.size(); n++)
            EXPECT_GT(s.timestamps_ms[n], s.timestamps_ms[n - 1]);
    }
}

std::vector<Sample> Store::wait_series(const std::string &selector, size_t count, std::chrono::milliseconds limit)
{
    auto end = clock_type::now() + limit;
    std::vector<Sample> samples;
    while (clock_type::now() < end) {
        samples = export_series(selector);
        if (samples.size() >= count)
            return samples;
        std::this_thread::sleep_for(200ms);
    }
    // At the limit the last result is returned even if it is too short; the caller has to check
    // its size.
    return samples;
}

// ---- HttpPeer ----

int listen_loopback(int &port, int receive_buffer, const std::string &address)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Lets a test listen again on a port it has just used, while old connections on it still
    // linger in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Set before listening, so that accepted sockets advertise a small window.
    if (receive_buffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in addr = loopback_address(port, address);
    if (bind(fd, (sockaddr *)&addr, sizeof addr) != 0)
        throw std::runtime_error("cannot listen on " + address + ":" + std::to_string(port));
    socklen_t len = sizeof addr;
    // For port 0 the kernel picks the port at bind; this reads it back, and the caller's variable
    // is filled in through the reference.
    getsockname(fd, (sockaddr *)&addr, &len);
    port = ntohs(addr.sin_port);
    listen(fd, 8);
    return fd;
}

namespace
{

// Reads one request: the header, then Content-Length bytes of body. A slow
// reader takes `chunk` bytes at a time with a pause before each, and gives
// up after `give_up` (0: never).
std::string read_request(int fd, size_t chunk = 65536, std::chrono::milliseconds pause = 0ms,
                         std::chrono::milliseconds give_up = 0ms)
{
    std::string request;
    std::vector<char> buf(chunk);
    // SIZE_MAX means the length is not known yet. With the blank line at offset 120 and
    // "Content-Length: 50", want becomes 120 + 4 + 50 = 174. It is set once, so text in the body
    // cannot change it.
    size_t want = SIZE_MAX;
    auto end_at = clock_type::now() + give_up;
    while (request.size() < want) {
        if (give_up.count() > 0 && clock_type::now() > end_at)
            break;
        std::this_thread::sleep_for(pause);
        pollfd q{fd, POLLIN, 0};
        // A request without Content-Length ends here, after 3 s of silence, or when the client
        // closes. What has been read so far is returned, so the result may be a partial request.
        if (poll(&q, 1, 3000) <= 0)
            break;
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0)
            break;
        request.append(buf.data(), (size_t)n);
        size_t end = request.find("\r\n\r\n");
        size_t cl = request.find("Content-Length: ");
        if (end != std::string::npos && cl != std::string::npos && want == SIZE_MAX)
            want = end + 4 + std::stoul(request.substr(cl + 16));
    }
    return request;
}

} // namespace

HttpPeer::HttpPeer(Mode mode_, std::vector<std::string> pieces_) : mode(mode_), pieces(std::move(pieces_))
{
    // The slow modes need a small buffer: a normal one would take in much of the request at once,
    // and the client would hardly notice how slowly it is read.
    listen_fd = listen_loopback(port, mode == slow_reader || mode == link_32k ? 1024 : 0);

    // Serves a single connection and then ends. The worker fills request without a lock, so a test
    // should read it only after join() or once done is true. If nobody connects within 10 s, done
    // stays false.
    worker = std::thread([this] {
        pollfd p{listen_fd, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0)
            return;
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        // 128 bytes every 200 ms is 640 bytes a second, so about 6400 bytes at most in the 10 s.
        // link_32k takes 400 bytes every 100 ms: 4000 bytes, or 32 kbit, a second.
        if (mode == slow_reader)
            request = read_request(fd, 128, 200ms, 10s);
        else if (mode == link_32k)
            request = read_request(fd, 400, 100ms, 60s);
        else
            request = read_request(fd, 4096);
        if (mode == reply || mode == slow_reader || mode == link_32k) {
            for (const std::string &piece : pieces) {
                // The client may already have closed; without MSG_NOSIGNAL the resulting SIGPIPE
                // would end the whole test program.
                send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
                std::this_thread::sleep_for(30ms);
            }
        } else if (mode == trickle) {
            for (const std::string &piece : pieces)
                for (char c : piece) {
                    if (send(fd, &c, 1, MSG_NOSIGNAL) != 1)
                        break;
                    std::this_thread::sleep_for(300ms);
                }
        }
        close(fd);
        done = true;
    });
}

void HttpPeer::join()
{
    // Lets a test join early and the destructor join again without harm.
    if (worker.joinable())
        worker.join();
}

HttpPeer::~HttpPeer()
{
    // The worker polls listen_fd, so it must have ended before the descriptor is closed. If no
    // client ever came, this waits out its 10 s.
    join();
    close(listen_fd);
}

// ---- ScriptedStore ----

const std::string hang_reply = "<hang>";
// Like hang_reply, a marker that the worker compares with the whole reply; it is never sent.
const std::string late_close_reply = "<close late>";

ScriptedStore::ScriptedStore(std::vector<std::string> replies_, const std::string &address, int port_)
    : port(port_), replies(std::move(replies_))
{
    listen_fd = listen_loopback(port, 0, address);
    worker = std::thread([this] {
        for (size_t k = 0; !stopping;) {
            pollfd p{listen_fd, POLLIN, 0};
            // The short wait lets the loop notice stopping within about 50 ms when no client
            // connects.
            if (poll(&p, 1, 50) <= 0)
                continue;
            int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            std::string request = read_request(fd);
            {
                // Recorded before the reply goes out, so a client that has its answer can rely on
                // its request being listed. requests and arrivals grow together and share their
                // indexes.
                std::lock_guard<std::mutex> guard(lock);
                requests.push_back(request);
                arrivals.push_back(
                    std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
            }
            // With two replies, connections 0, 1 and 2 get replies 0, 1 and 1. The list must hold
            // at least one: for an empty one, size() - 1 would wrap around.
            const std::string &reply = replies[std::min(k++, replies.size() - 1)];
            if (reply == hang_reply) {
                // Until the client gives up (or the store goes).
                char c;
                pollfd q{fd, POLLIN, 0};
                // A poll result of 0 means the client is still waiting; bytes that still arrive
                // are read and dropped. recv returning 0 or an error means the client has gone,
                // which ends the wait.
                while (!stopping && (poll(&q, 1, 50) == 0 || recv(fd, &c, 1, MSG_DONTWAIT) > 0))
                    q.revents = 0;
            } else if (reply == late_close_reply) {
                // 30 steps of 50 ms make the 1.5 s; waiting in steps lets the destructor cut it
                // short.
                for (int step = 0; step < 30 && !stopping; step++)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
            } else if (!reply.empty()) {
                send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
            }
            close(fd);
        }
    });
}

ScriptedStore::~ScriptedStore()
{
    // The flag comes first, or the join would not return; the socket is closed last because the
    // worker still polls it.
    stopping = true;
    worker.join();
    close(listen_fd);
}

std::vector<std::string> ScriptedStore::received()
{
    std::vector<std::string> bodies;
    for (const std::string &request : all_requests()) {
        size_t end = request.find("\r\n\r\n");
        // A request without a complete header gives an empty body, so the result keeps the same
        // indexes as all_requests().
        bodies.push_back(end == std::string::npos ? "" : request.substr(end + 4));
    }
    return bodies;
}

std::vector<std::string> ScriptedStore::all_requests()
{
    std::lock_guard<std::mutex> guard(lock);
    return requests;
}

// ---- UnansweredPort ----

UnansweredPort::UnansweredPort(int port_) : port(port_)
{
    listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr = loopback_address(port);
    if (bind(listen_fd, (sockaddr *)&addr, sizeof addr) != 0)
        throw std::runtime_error("cannot listen on port " + std::to_string(port));
    socklen_t len = sizeof addr;
    getsockname(listen_fd, (sockaddr *)&addr, &len);
    // addr now holds the real port too, and the fillers below connect to it.
    port = ntohs(addr.sin_port);
    // Even with a backlog of 0, Linux lets a connection into the queue, so the port is only mute
    // once the fillers have taken that room.
    listen(listen_fd, 0);
    // Fill the queue: nothing is ever accepted, later handshakes go unanswered.
    for (int n = 0; n < 4; n++) {
        // Non-blocking, because the fillers that find the queue full would otherwise hang in
        // connect. Its result is ignored: "in progress" is the expected answer. The sockets stay
        // open to keep their places.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        connect(fd, (sockaddr *)&addr, sizeof addr);
        fillers.push_back(fd);
    }
    // Gives the fillers' handshakes time to occupy the queue before the test connects.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

UnansweredPort::~UnansweredPort()
{
    for (int fd : fillers)
        close(fd);
    close(listen_fd);
}

// ---- TlsScriptPeer ----

TlsScriptPeer::TlsScriptPeer(int port_, const TlsFiles &tls, const std::string &mode, const std::string &max_version,
                             const std::string &front_name, const TlsFiles &other)
    : port(port_ == 0 ? free_port() : port_)
{
    std::vector<std::string> argv{
        "python3", KWHARVEST_TESTS_DIR "/tls_peer.py", std::to_string(port), tls.cert, tls.key, mode, max_version};
    // The script takes its arguments by position, so the front name and the second certificate and
    // key are passed together or not at all.
    if (!front_name.empty())
        argv.insert(argv.end(), {front_name, other.cert, other.key});
    child.spawn(argv);
    // "ready" is read here, so the first line next_connection() returns belongs to a connection.
    if (child.read_line(std::chrono::milliseconds(10000)) != "ready")
        throw std::runtime_error("tls_peer.py did not start");
}

std::string TlsScriptPeer::next_connection(std::chrono::milliseconds limit)
{
    // read_line reports failure by throwing; here that becomes an empty string, so a test can
    // check that no further connection came.
    try {
        return child.read_line(limit);
    } catch (const std::runtime_error &) {
        return "";
    }
}

// ---- SilentServer ----

SilentServer::SilentServer(int port_) : port(port_)
{
    listen_fd = listen_loopback(port);
    worker = std::thread([this] {
        while (!stopping) {
            pollfd p{listen_fd, POLLIN, 0};
            // Wakes every 100 ms to look at stopping. Accepted sockets are kept open in held:
            // closing one would tell the client at once that no answer is coming.
            if (poll(&p, 1, 100) > 0) {
                int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0)
                    held.push_back(fd);
            }
        }
    });
}

SilentServer::~SilentServer()
{
    stopping = true;
    // The worker adds to held without a lock, so the list may be read only after it has ended.
    worker.join();
    for (int fd : held)
        close(fd);
    close(listen_fd);
}

} // namespace kwtest
