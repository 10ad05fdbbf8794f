// Test support: child processes, on pipes or on a terminal, and the test daemon's runs.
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
#include <csignal>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>

using namespace std::chrono_literals;

namespace kwtest
{

// ---- Child ----

Child::~Child()
{
    // After an explicit stop() the pid and both descriptors are -1, so this second call does
    // nothing.
    stop();
}

namespace
{

// In the child, after fork and its standard streams: its environment, then the program.
[[noreturn]] void exec_with(const std::vector<std::string> &argv, const std::vector<std::string> &extra_env)
{
    // The program keeps its standard streams alone, as a service manager
    // starts the daemon: the MQTT library opens its sockets without
    // close-on-exec, and a subscriber's connection kept open in the daemon
    // or a peer would outlive the test's own close.
    close_range(3, ~0U, 0);
    // "NAME=value" sets a variable, a bare "NAME" removes it.
    for (const std::string &e : extra_env) {
        // putenv keeps the pointer it is given, hence the strdup; exec replaces the memory, so
        // nothing frees it.
        if (e.find('=') == std::string::npos)
            unsetenv(e.c_str());
        else
            putenv(strdup(e.c_str()));
    }
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    // Searches PATH, so argv[0] may be a bare name; it returns only on failure.
    execvp(args[0], args.data());
    // _exit skips the exit handlers and buffered output copied from the test process; the parent
    // sees status 127.
    _exit(127);
}

} // namespace

// stderr_path: empty leaves the test's own standard error, "&1" merges it into out_fd, anything
// else is a file, emptied first.
void Child::spawn(const std::vector<std::string> &argv, const std::string &stderr_path,
                  const std::vector<std::string> &extra_env)
{
    int to_child[2], from_child[2];
    // dup2 copies lose the close-on-exec flag, so the child's standard streams survive exec while
    // the original pipe ends go.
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
        exec_with(argv, extra_env);
    }
    // The parent must drop the child's ends: holding the write end of from_child itself, it would
    // never see the output end.
    close(to_child[0]);
    close(from_child[1]);
    in_fd = to_child[1];
    out_fd = from_child[0];
}

void Child::spawn_on_terminal(const std::vector<std::string> &argv, const std::vector<std::string> &extra_env)
{
    // A terminal makes the C library line-buffer the program's output, also
    // for a program of another architecture run through qemu.
    termios raw{};
    // Raw mode turns off output processing, so "\n" does not arrive as "\r\n" and needles ending
    // in a newline match.
    cfmakeraw(&raw);
    int master = -1;
    pid = forkpty(&master, nullptr, &raw, nullptr);
    if (pid < 0)
        throw std::runtime_error("forkpty failed");
    if (pid == 0)
        exec_with(argv, extra_env);
    // The master serves as out_fd alone; in_fd stays -1, which stop() skips.
    out_fd = master;
}

// Reads byte by byte so that nothing after the newline is consumed and the next call starts at the
// next line. Returns the line without its newline; the limit, or an end of output before a
// newline, throws.
std::string Child::read_line(std::chrono::milliseconds limit)
{
    std::string line;
    auto end = clock_type::now() + limit;
    while (clock_type::now() < end) {
        pollfd p{out_fd, POLLIN, 0};
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - clock_type::now()).count();
        // A negative timeout would make poll wait forever, so it is cut to 0.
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
        // wait_exit clears pid once it has reaped the child; the pid check keeps kill from getting
        // -1, which signals every process it may reach.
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
    // Descriptor numbers are reused, so a later stop() must not close these again.
    in_fd = out_fd = -1;
}

// Only polls: at the limit the process is left running with pid still set, and stop() does the
// killing. Death by a signal gives 128 plus its number, so SIGKILL (9) gives 137.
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

// ---- run_program ----

// Appends what fd yields until it ends or the limit passes.
void drain(int fd, std::string &out, std::chrono::milliseconds limit)
{
    auto end = clock_type::now() + limit;
    char buf[4096];
    while (clock_type::now() < end) {
        pollfd p{fd, POLLIN, 0};
        // Short waits let the loop look at the limit again, so a silent peer overruns it by about
        // 50 ms at most.
        if (poll(&p, 1, 50) > 0) {
            ssize_t n = read(fd, buf, sizeof buf);
            // A closed pipe reads as 0, a terminal whose program has gone as an error; both mean
            // the end.
            if (n <= 0)
                break;
            out.append(buf, (size_t)n);
        }
    }
}

RunResult run_program(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                      std::chrono::milliseconds limit)
{
    // Standard error goes to a file, so only one pipe needs draining and the child cannot block on
    // a second full one.
    std::string dir = temp_dir("run");
    Child child;
    child.spawn(argv, dir + "/err", env);
    // The program sees the end of its input at once instead of waiting for some.
    close(child.in_fd);
    child.in_fd = -1;

    RunResult result;
    drain(child.out_fd, result.out, limit);
    // limit bounds only the reading of output; the exit gets 2 s more, then status stays -1 and
    // stop() ends the program.
    result.status = child.wait_exit(2000ms);
    child.stop();
    result.err = slurp(dir + "/err");
    remove_tree(dir);
    return result;
}

DaemonPlace::~DaemonPlace()
{
    remove_tree(dir);
}

std::vector<std::string> DaemonPlace::env(std::vector<std::string> more) const
{
    std::vector<std::string> all{"KWHARVEST_SERIAL_DEVICE=" + device,
                                 "KWHARVEST_MQTT_PORT=" + std::to_string(mqtt_port),
                                 "KWHARVEST_INFLUX_PORT=" + std::to_string(influx_port)};
    // Later entries win, since exec_with applies them in order: `more` can replace a default or,
    // as a bare name, remove it.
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
    std::vector<std::string> words;
    std::istringstream in(command);
    for (std::string w; in >> w;)
        words.push_back(w);
    child.spawn_on_terminal(words, env);
}

// Counts over all text since the start, not since the last call: after waiting for 2 passes,
// asking for 3 waits for one more. Recounting the whole text also finds a needle split between two
// reads.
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
    // Taken before stop(), which discards the status. A daemon still running gives -1 and is then
    // stopped; what it prints after the drain is not kept.
    int status = child.wait_exit(100ms);
    child.stop();
    return status;
}

} // namespace kwtest
