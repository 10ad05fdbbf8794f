// Test support shared by the others: temporary folders, loopback ports, text.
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
#include <csignal>
#include <filesystem>
#include <dirent.h>
#include <cstddef>
#include <mutex>
#include <random>
#include <sys/un.h>

using namespace std::chrono_literals;

namespace kwtest
{

// A file that cannot be opened reads as an empty string, the same as an empty file, so a caller
// that must tell them apart has to check separately.
std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> files_in(const std::string &dir)
{
    std::vector<std::string> names;
    std::error_code ignored;
    // With the error code given, a directory that cannot be opened yields no entries instead of an
    // exception.
    for (const auto &entry : std::filesystem::directory_iterator(dir, ignored))
        names.push_back(entry.path().filename());
    // Directory order is unspecified; sorting lets a test compare against a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> voltage_record_files(const std::string &dir)
{
    std::vector<std::string> names;
    for (const std::string &name : files_in(dir))
        if (name.rfind("voltage-", 0) == 0 && name.find(".csv") != std::string::npos)
            names.push_back(name);
    return names;
}

void write_all(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        // A pipe or socket may take only part of the text, so each round sends what is left after
        // done.
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::runtime_error("write failed");
        done += (size_t)n;
    }
}

namespace
{

// The constructor runs during static initialization, ahead of the tests. Writing to a closed pipe
// or socket then fails with EPIPE, which write_all turns into an exception, instead of killing the
// process.
struct ignore_sigpipe {
    ignore_sigpipe() { signal(SIGPIPE, SIG_IGN); }
} ignore_sigpipe_once;

} // namespace

sockaddr_in loopback_address(int port, const std::string &address)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    addr.sin_port = htons((uint16_t)port);
    return addr;
}

void remove_tree(const std::string &path)
{
    std::error_code ignored;
    // Only paths that start with the prefix temp_dir uses are deleted; anything else is silently
    // left alone.
    if (path.rfind("/tmp/kwharvest-", 0) == 0)
        std::filesystem::remove_all(path, ignored);
}

std::string temp_dir(const std::string &tag)
{
    std::string pattern = "/tmp/kwharvest-" + tag + "-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    return buf.data();
}

namespace
{

// The descriptors that hold this process's port claims.
std::vector<int> claim_fds;

// Whether a loopback TCP port can be bound now, also by a server that does
// not reuse addresses (no socket of an earlier test lingers on it).
bool port_bindable(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback_address(port);
    bool ok = bind(fd, (sockaddr *)&addr, sizeof addr) == 0;
    close(fd);
    return ok;
}

// Claims a port for this process until it ends: an abstract socket named
// after it, which every test process of this network namespace sees and
// which the kernel drops when the process exits.
int claim_port(int port)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string name = "kwharvest-test-port-" + std::to_string(port);
    memcpy(addr.sun_path + 1, name.data(), name.size());
    socklen_t len = (socklen_t)(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (bind(fd, (sockaddr *)&addr, len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The ports a test hands out: below the kernel's ephemeral range, so that no
// outgoing connection takes one as its local port while nothing listens on it.
std::pair<int, int> test_port_range()
{
    int low = 32768, high = 60999;
    if (FILE *f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (fscanf(f, "%d %d", &low, &high) != 2)
            low = 32768;
        fclose(f);
    }
    if (low - 10000 >= 1024)
        return {low - 10000, low};
    if (high + 10000 <= 65535)
        return {high + 1, high + 10001};
    return {1024, 65536}; // an ephemeral range of nearly every port
}

} // namespace

int free_port()
{
    // Tests of several processes run side by side: each port is claimed for
    // the process that was given it, so that a port a test keeps free (a
    // store that is not there, a broker stopped and started again) is never
    // given to another test meanwhile.
    static std::mutex claims;
    std::lock_guard<std::mutex> guard(claims);
    auto [low, high] = test_port_range();
    int span = high - low;
    int start = (int)((std::random_device{}() ^ (unsigned)getpid()) % (unsigned)span);
    for (int n = 0; n < span; n++) {
        int port = low + (start + n) % span;
        int claim = claim_port(port);
        if (claim < 0)
            continue; // another test process has it
        if (port_bindable(port)) {
            claim_fds.push_back(claim);
            return port;
        }
        close(claim); // taken by something outside the tests
    }
    throw std::runtime_error("no free loopback port left");
}

int count_open_fds()
{
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    while (dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.')
            count++;
    closedir(dir);
    // Neither the directory's own descriptor nor the port claims.
    return count - 1 - (int)claim_fds.size();
}

bool wait_for_port(int port, std::chrono::milliseconds limit)
{
    auto end = clock_type::now() + limit;
    while (clock_type::now() < end) {
        // Each attempt gets a new socket, since one whose connect failed cannot be portably
        // reused.
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = loopback_address(port);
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
    // A final newline adds no empty line: "a\n\nb\n" gives "a", "" and "b".
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

size_t count_of(const std::string &text, const std::string &needle)
{
    size_t count = 0;
    // Matches do not overlap: "aa" in "aaaa" is found at 0 and 2, giving 2. The needle must not be
    // empty, as its length is what moves the search on.
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size()))
        count++;
    return count;
}

} // namespace kwtest
