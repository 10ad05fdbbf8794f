// The test support's own rules that the tests running side by side rely on.

#include <set>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support.hpp"

using namespace kwtest;
using namespace std::chrono_literals;

namespace
{

// The ports free_port() hands out in a child process, read back here.
std::vector<int> ports_of_a_child(int count, const int hold[2])
{
    int pipe_fds[2];
    EXPECT_EQ(pipe(pipe_fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(pipe_fds[0]);
        close(hold[1]);
        for (int n = 0; n < count; n++) {
            int port = free_port();
            if (write(pipe_fds[1], &port, sizeof port) != sizeof port)
                _exit(1);
        }
        close(pipe_fds[1]);
        // Keeps its claims until told to end.
        char c;
        if (read(hold[0], &c, 1) < 0)
            _exit(1);
        _exit(0);
    }
    close(pipe_fds[1]);
    std::vector<int> ports;
    int port;
    while (ports.size() < (size_t)count && read(pipe_fds[0], &port, sizeof port) == sizeof port)
        ports.push_back(port);
    close(pipe_fds[0]);
    return ports;
}

} // namespace

// Two test processes never get the same port, even one that nothing listens
// on yet, and no port lies in the kernel's ephemeral range, where an
// outgoing connection could take it as its local port.
TEST(FreePort, IsNeverHandedToTwoProcessesAtOnce)
{
    int hold[2];
    ASSERT_EQ(pipe(hold), 0);
    std::vector<int> child = ports_of_a_child(300, hold);
    ASSERT_EQ(child.size(), 300u);
    std::set<int> mine;
    for (int n = 0; n < 300; n++)
        mine.insert(free_port());
    EXPECT_EQ(mine.size(), 300u) << "one process is never given a port twice";
    for (int port : child)
        EXPECT_EQ(mine.count(port), 0u) << port;

    int low = 0, high = 0;
    FILE *range = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r");
    ASSERT_NE(range, nullptr);
    ASSERT_EQ(fscanf(range, "%d %d", &low, &high), 2);
    fclose(range);
    for (int port : mine)
        EXPECT_TRUE(port < low || port > high) << port;

    close(hold[1]);
    close(hold[0]);
    int status = 0;
    wait(&status);
    EXPECT_EQ(status, 0);
}

// The claims are not descriptors a test counts for leaks.
TEST(FreePort, ClaimsAreNotCountedAsOpenDescriptors)
{
    int before = count_open_fds();
    for (int n = 0; n < 5; n++)
        free_port();
    EXPECT_EQ(count_open_fds(), before);
}

// A program the tests start (the daemon, the broker, the store) gets the
// standard streams alone, as a service manager starts the daemon: a socket
// the test holds without close-on-exec (the MQTT library opens its own so)
// is not kept open in it, where it would stay connected after the test
// closed it.
TEST(Child, StartsWithTheStandardStreamsAlone)
{
    int held = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(held, 3);
    RunResult r = run_program({"ls", "-l", "/proc/self/fd"}, {}, 5000ms);
    close(held);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("socket:"), std::string::npos) << r.out;
    for (const char *stream : {" 0 -> ", " 1 -> ", " 2 -> "})
        EXPECT_NE(r.out.find(stream), std::string::npos) << stream << r.out;
}
