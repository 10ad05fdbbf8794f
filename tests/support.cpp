#include "support.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <mosquitto.h>
#include <nlohmann/json.hpp>

using namespace std::chrono_literals;

namespace kwtest
{

namespace
{

using clock_type = std::chrono::steady_clock;

std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_all(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::runtime_error("write failed");
        done += (size_t)n;
    }
}

struct ignore_sigpipe {
    ignore_sigpipe() { signal(SIGPIPE, SIG_IGN); }
} ignore_sigpipe_once;

} // namespace

void remove_tree(const std::string &path)
{
    if (path.rfind("/tmp/kwharvest-", 0) == 0)
        run_program({"rm", "-rf", path}, {}, 10000ms);
}

std::string temp_dir(const std::string &tag)
{
    std::string pattern = "/tmp/kwharvest-" + tag + "-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    return buf.data();
}

int free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    bind(fd, (sockaddr *)&addr, sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, (sockaddr *)&addr, &len);
    int port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

int count_open_fds()
{
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    while (dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.')
            count++;
    closedir(dir);
    return count - 1; // the directory's own descriptor
}

bool wait_for_port(int port, std::chrono::milliseconds limit)
{
    auto end = clock_type::now() + limit;
    while (clock_type::now() < end) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons((uint16_t)port);
        int rc = connect(fd, (sockaddr *)&addr, sizeof addr);
        close(fd);
        if (rc == 0)
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

size_t count_of(const std::string &text, const std::string &needle)
{
    size_t count = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size()))
        count++;
    return count;
}

// ---- Child ----

Child::~Child()
{
    stop();
}

void Child::spawn(const std::vector<std::string> &argv, const std::string &stderr_path,
                  const std::vector<std::string> &extra_env)
{
    int to_child[2], from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    pid = fork();
    if (pid == 0) {
        dup2(to_child[0], STDIN_FILENO);
        dup2(from_child[1], STDOUT_FILENO);
        if (stderr_path == "&1") {
            dup2(from_child[1], STDERR_FILENO);
        } else if (!stderr_path.empty()) {
            int err = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(err, STDERR_FILENO);
        }
        // "NAME=value" sets a variable, a bare "NAME" removes it.
        for (const std::string &e : extra_env) {
            if (e.find('=') == std::string::npos)
                unsetenv(e.c_str());
            else
                putenv(strdup(e.c_str()));
        }
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    in_fd = to_child[1];
    out_fd = from_child[0];
}

std::string Child::read_line(std::chrono::milliseconds limit)
{
    std::string line;
    auto end = clock_type::now() + limit;
    while (clock_type::now() < end) {
        pollfd p{out_fd, POLLIN, 0};
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - clock_type::now()).count();
        if (poll(&p, 1, left < 0 ? 0 : left) <= 0)
            break;
        char c;
        ssize_t n = read(out_fd, &c, 1);
        if (n <= 0)
            break;
        if (c == '\n')
            return line;
        line += c;
    }
    throw std::runtime_error("no line from child in time (got '" + line + "')");
}

void Child::stop()
{
    if (pid > 0) {
        kill(pid, SIGTERM);
        if (wait_exit(3000ms) == -1 && pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
    if (in_fd >= 0)
        close(in_fd);
    if (out_fd >= 0)
        close(out_fd);
    in_fd = out_fd = -1;
}

int Child::wait_exit(std::chrono::milliseconds limit)
{
    auto end = clock_type::now() + limit;
    while (clock_type::now() < end) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            pid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(10ms);
    }
    return -1;
}

// ---- Simulator ----

Simulator::Simulator(const std::string &link_path, const std::vector<std::string> &options) : link(link_path)
{
    log_path = link + ".log";
    std::vector<std::string> argv{KWHARVEST_SIM, "--link", link, "--log", log_path};
    argv.insert(argv.end(), options.begin(), options.end());
    child.spawn(argv);
    std::string ready = child.read_line(5000ms);
    if (ready.rfind("ready ", 0) != 0)
        throw std::runtime_error("simulator did not start: " + ready);
}

std::string Simulator::cmd(const std::string &line)
{
    write_all(child.in_fd, line + "\n");
    std::string reply = child.read_line(5000ms);
    if (reply.rfind("ok", 0) != 0)
        throw std::runtime_error("simulator refused '" + line + "': " + reply);
    return reply;
}

void Simulator::set_float(int slave, int addr, float value)
{
    char text[64];
    snprintf(text, sizeof text, "float %d %d %.9g", slave, addr, (double)value);
    cmd(text);
}

// ---- Broker ----

Broker::Broker(int port_, std::string users_)
    : port(port_ == 0 ? free_port() : port_), dir(temp_dir("broker")), users(std::move(users_))
{
    start();
}

Broker::~Broker()
{
    child.stop();
    remove_tree(dir);
}

void Broker::start()
{
    std::string conf = dir + "/mosquitto.conf";
    std::ofstream out(conf);
    out << "listener " << port << " 127.0.0.1\npersistence false\n";
    if (users.empty()) {
        out << "allow_anonymous true\n";
    } else {
        std::string passwd = dir + "/passwd";
        std::ofstream(passwd) << users;
        if (run_program({"mosquitto_passwd", "-U", passwd}, {}, 10000ms).status != 0)
            throw std::runtime_error("mosquitto_passwd failed");
        // Started as root, mosquitto reads it as its own user.
        chmod(dir.c_str(), 0711);
        chmod(passwd.c_str(), 0644);
        out << "allow_anonymous false\npassword_file " << passwd << "\n";
    }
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
    auto *sub = static_cast<Subscriber *>(obj);
    bool status_asked = std::find(sub->topics.begin(), sub->topics.end(), "/energy/status") != sub->topics.end();
    if (strcmp(msg->topic, "/energy/status") == 0 && !status_asked)
        return;
    std::lock_guard<std::mutex> guard(sub->lock);
    sub->messages.push_back({msg->topic, std::string((const char *)msg->payload, (size_t)msg->payloadlen)});
}

void on_subscribe(mosquitto *, void *obj, int, int, const int *)
{
    static_cast<Subscriber *>(obj)->subscribed++;
}

void on_connect(mosquitto *client, void *obj, int rc)
{
    if (rc == 0)
        for (const std::string &topic : static_cast<Subscriber *>(obj)->topics)
            mosquitto_subscribe(client, nullptr, topic.c_str(), 0);
}

} // namespace

Subscriber::Subscriber(int port, std::vector<std::string> topics_, const std::string &user, const std::string &password)
    : topics(std::move(topics_))
{
    mosquitto_lib_init();
    client = mosquitto_new(nullptr, true, this);
    if (!user.empty())
        mosquitto_username_pw_set(client, user.c_str(), password.c_str());
    mosquitto_message_callback_set(client, on_message);
    mosquitto_subscribe_callback_set(client, on_subscribe);
    mosquitto_connect_callback_set(client, on_connect);
    if (mosquitto_connect(client, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS)
        throw std::runtime_error("subscriber cannot connect");
    mosquitto_loop_start(client);
    auto end = clock_type::now() + 5000ms;
    while (subscribed < (int)topics.size() && clock_type::now() < end)
        std::this_thread::sleep_for(10ms);
    if (subscribed < (int)topics.size())
        throw std::runtime_error("subscriber not subscribed");
}

Subscriber::~Subscriber()
{
    mosquitto_disconnect(client);
    mosquitto_loop_stop(client, true);
    mosquitto_destroy(client);
}

std::vector<Message> Subscriber::snapshot()
{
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
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons((uint16_t)port);
    timeval timeout{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (connect(fd, (sockaddr *)&addr, sizeof addr) != 0) {
        close(fd);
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

Store::Store(int port_) : port(port_ == 0 ? free_port() : port_), dir(temp_dir("store"))
{
    start();
}

void Store::stop()
{
    child.stop();
}

void Store::start()
{
    child.spawn({"victoria-metrics", "-httpListenAddr=127.0.0.1:" + std::to_string(port),
                 "-storageDataPath=" + dir + "/data", "-retentionPeriod=100y", "-loggerLevel=ERROR"},
                dir + "/store.log");
    if (!wait_for_port(port, 10000ms))
        throw std::runtime_error("victoria-metrics did not start");
}

std::vector<Sample> Store::export_series(const std::string &selector)
{
    http_request(port, "GET /internal/force_flush HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    std::string response = http_request(port, "GET /api/v1/export?match%5B%5D=" + url_encode(selector) +
                                                  "&start=0 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    std::vector<Sample> samples;
    for (const std::string &line : lines_of(body_of(response))) {
        if (line.empty())
            continue;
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
    return samples;
}

// ---- HttpPeer ----

namespace
{

// A listening socket on 127.0.0.1 (port 0: any free one); fills in the port.
int listen_loopback(int &port, int receive_buffer = 0)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Set before listening, so that accepted sockets advertise a small window.
    if (receive_buffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons((uint16_t)port);
    if (bind(fd, (sockaddr *)&addr, sizeof addr) != 0)
        throw std::runtime_error("cannot listen on port " + std::to_string(port));
    socklen_t len = sizeof addr;
    getsockname(fd, (sockaddr *)&addr, &len);
    port = ntohs(addr.sin_port);
    listen(fd, 8);
    return fd;
}

} // namespace

HttpPeer::HttpPeer(Mode mode_, std::vector<std::string> pieces_) : mode(mode_), pieces(std::move(pieces_))
{
    listen_fd = listen_loopback(port, mode == slow_reader ? 1024 : 0);

    worker = std::thread([this] {
        pollfd p{listen_fd, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0)
            return;
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        // Read the header, then as many body bytes as Content-Length says.
        char buf[4096];
        size_t want = SIZE_MAX;
        auto slow_end = clock_type::now() + 4s;
        while (request.size() < want) {
            if (mode == slow_reader) {
                if (clock_type::now() > slow_end)
                    break;
                std::this_thread::sleep_for(200ms);
            }
            pollfd q{fd, POLLIN, 0};
            if (poll(&q, 1, 3000) <= 0)
                break;
            ssize_t n = recv(fd, buf, mode == slow_reader ? 512 : sizeof buf, 0);
            if (n <= 0)
                break;
            request.append(buf, (size_t)n);
            size_t end = request.find("\r\n\r\n");
            size_t cl = request.find("Content-Length: ");
            if (end != std::string::npos && cl != std::string::npos && want == SIZE_MAX)
                want = end + 4 + std::stoul(request.substr(cl + 16));
        }
        if (mode == hang) {
            // Accepts and never answers until the client gives up.
            pollfd q{fd, POLLIN, 0};
            poll(&q, 1, 6000);
        } else if (mode == reply || mode == slow_reader) {
            for (const std::string &piece : pieces) {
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
    if (worker.joinable())
        worker.join();
}

HttpPeer::~HttpPeer()
{
    join();
    close(listen_fd);
}

// ---- ScriptedStore ----

namespace
{

// Reads one request: the header, then Content-Length bytes of body.
std::string read_request(int fd)
{
    std::string request;
    char buf[65536];
    size_t want = SIZE_MAX;
    while (request.size() < want) {
        pollfd q{fd, POLLIN, 0};
        if (poll(&q, 1, 3000) <= 0)
            break;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        request.append(buf, (size_t)n);
        size_t end = request.find("\r\n\r\n");
        size_t cl = request.find("Content-Length: ");
        if (end != std::string::npos && cl != std::string::npos && want == SIZE_MAX)
            want = end + 4 + std::stoul(request.substr(cl + 16));
    }
    return request;
}

} // namespace

ScriptedStore::ScriptedStore(std::vector<std::string> replies_) : replies(std::move(replies_))
{
    listen_fd = listen_loopback(port);
    worker = std::thread([this] {
        for (size_t k = 0; !stopping; ) {
            pollfd p{listen_fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            std::string request = read_request(fd);
            {
                std::lock_guard<std::mutex> guard(lock);
                requests.push_back(request);
            }
            const std::string &reply = replies[std::min(k++, replies.size() - 1)];
            if (!reply.empty())
                send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
            close(fd);
        }
    });
}

ScriptedStore::~ScriptedStore()
{
    stopping = true;
    worker.join();
    close(listen_fd);
}

std::vector<std::string> ScriptedStore::received()
{
    std::vector<std::string> bodies;
    for (const std::string &request : all_requests()) {
        size_t end = request.find("\r\n\r\n");
        bodies.push_back(end == std::string::npos ? "" : request.substr(end + 4));
    }
    return bodies;
}

std::vector<std::string> ScriptedStore::all_requests()
{
    std::lock_guard<std::mutex> guard(lock);
    return requests;
}

// ---- Capture ----

Capture::Capture()
{
    std::string dir = temp_dir("capture");
    out_path = dir + "/out";
    err_path = dir + "/err";
    fflush(stdout);
    fflush(stderr);
    saved_out = dup(STDOUT_FILENO);
    saved_err = dup(STDERR_FILENO);
    int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out_fd, STDOUT_FILENO);
    dup2(err_fd, STDERR_FILENO);
    close(out_fd);
    close(err_fd);
}

void Capture::finish()
{
    if (saved_out < 0)
        return;
    fflush(stdout);
    fflush(stderr);
    dup2(saved_out, STDOUT_FILENO);
    dup2(saved_err, STDERR_FILENO);
    close(saved_out);
    close(saved_err);
    saved_out = saved_err = -1;
    out = slurp(out_path);
    err = slurp(err_path);
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    rmdir(out_path.substr(0, out_path.rfind('/')).c_str());
}

Capture::~Capture()
{
    finish();
}

// ---- run_program ----

namespace
{

// Appends what fd yields until it ends or the limit passes.
void drain(int fd, std::string &out, std::chrono::milliseconds limit)
{
    auto end = clock_type::now() + limit;
    char buf[4096];
    while (clock_type::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) > 0) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0)
                break;
            out.append(buf, (size_t)n);
        }
    }
}

} // namespace

RunResult run_program(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                      std::chrono::milliseconds limit)
{
    std::string dir = temp_dir("run");
    Child child;
    child.spawn(argv, dir + "/err", env);
    close(child.in_fd);
    child.in_fd = -1;

    RunResult result;
    drain(child.out_fd, result.out, limit);
    result.status = child.wait_exit(2000ms);
    child.stop();
    result.err = slurp(dir + "/err");
    unlink((dir + "/err").c_str());
    rmdir(dir.c_str());
    return result;
}

DaemonPlace::~DaemonPlace()
{
    remove_tree(dir);
}

std::vector<std::string> DaemonPlace::env(std::vector<std::string> more) const
{
    std::vector<std::string> all{"KWHARVEST_SERIAL_DEVICE=" + device, "KWHARVEST_MQTT_PORT=" + std::to_string(mqtt_port),
                                 "KWHARVEST_INFLUX_PORT=" + std::to_string(influx_port)};
    all.insert(all.end(), more.begin(), more.end());
    return all;
}

std::string daemon_command(const std::string &default_binary)
{
    const char *other = getenv("KWHARVEST_E2E_DAEMON");
    return other != nullptr && other[0] != '\0' ? other : default_binary;
}

bool sanitizer_report_in(const std::string &output)
{
    return output.find("Sanitizer") != std::string::npos || output.find("runtime error:") != std::string::npos;
}

// ---- DaemonRun ----

DaemonRun::DaemonRun(const std::string &command, const std::vector<std::string> &env)
{
    // A terminal makes the C library line-buffer the daemon's output, also
    // for a daemon of another architecture run through qemu.
    termios raw{};
    cfmakeraw(&raw);
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, &raw, nullptr);
    if (pid < 0)
        throw std::runtime_error("forkpty failed");
    if (pid == 0) {
        for (const std::string &e : env) {
            if (e.find('=') == std::string::npos)
                unsetenv(e.c_str());
            else
                putenv(strdup(e.c_str()));
        }
        std::vector<std::string> words;
        std::istringstream in(command);
        for (std::string w; in >> w;)
            words.push_back(w);
        std::vector<char *> args;
        for (std::string &w : words)
            args.push_back(w.data());
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    child.pid = pid;
    child.out_fd = master;
}

bool DaemonRun::wait_for(const std::string &needle, size_t times, std::chrono::milliseconds limit)
{
    auto end = clock_type::now() + limit;
    char buf[4096];
    while (count_of(text, needle) < times) {
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - clock_type::now()).count();
        if (left <= 0)
            return false;
        pollfd p{child.out_fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0)
            return false;
        ssize_t n = read(child.out_fd, buf, sizeof buf);
        if (n <= 0)
            return false;
        text.append(buf, (size_t)n);
    }
    return true;
}

int DaemonRun::finish(std::chrono::milliseconds limit)
{
    drain(child.out_fd, text, limit);
    int status = child.wait_exit(100ms);
    child.stop();
    return status;
}

// ---- SilentServer ----

SilentServer::SilentServer(int port)
{
    listen_fd = listen_loopback(port);
    worker = std::thread([this] {
        while (!stopping) {
            pollfd p{listen_fd, POLLIN, 0};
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
    worker.join();
    for (int fd : held)
        close(fd);
    close(listen_fd);
}

} // namespace kwtest
