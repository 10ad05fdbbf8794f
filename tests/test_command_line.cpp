// The daemon's command line by the conventions: --help and --version answer
// and end before anything is read or opened, and the help's settings are
// those the daemon reads and its man page names, with the same defaults.

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support.hpp"

using namespace kwtest;
using namespace std::chrono_literals;

namespace
{

// Whether a client connected to the listening socket since it was made.
bool someone_connected(int listen_fd)
{
    fcntl(listen_fd, F_SETFL, O_NONBLOCK);
    int fd = accept(listen_fd, nullptr, nullptr);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

// NAME=default pairs of the settings, one a line as `pattern` finds them.
std::map<std::string, std::string> setting_pairs(const std::string &text, const std::regex &pattern)
{
    std::map<std::string, std::string> pairs;
    for (const std::string &line : lines_of(text)) {
        std::smatch m;
        if (std::regex_match(line, m, pattern))
            pairs[m[1]] = m[2];
    }
    return pairs;
}

// With no serial device and listeners where the broker and the store would
// be, --help and --version answer on standard output, exit 0 and leave the
// line, both ports and the spool folder alone, whatever else the command
// line holds and however bad the settings; an argument that is not exactly
// one of them is ignored, and the daemon starts as it always did.
TEST(CommandLine, HelpAndVersionAnswerWithoutTouchingTheLineOrTheNetwork)
{
    enum answer { help, version, starts };
    struct Case {
        std::vector<std::string> args;
        answer expected;
    } cases[] = {
        {{"--help"}, help},
        {{"--version"}, version},
        {{"--log", "--help"}, help},
        {{"x", "--version", "--log"}, version},
        {{"--version", "--help"}, version},
        {{"--help", "--version"}, help},
        {{"-h", "--HELP", "--help=1", "help", "-V", "--versions", " --version"}, starts},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " ... (" + std::to_string(c.args.size()) + " arguments)");
        DaemonPlace place;
        TempDir spool("spool");
        int mqtt_fd = listen_loopback(place.mqtt_port);
        int influx_fd = listen_loopback(place.influx_port);
        std::vector<std::string> argv{KWHARVEST_TESTD};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // Settings the daemon would refuse: --help reads none of them.
        std::vector<std::string> env = {"KWHARVEST_SPOOL_DIR=" + spool.path, "KWHARVEST_VOLTAGE_QUALITY=1"};
        if (c.expected != starts)
            env.push_back("KWHARVEST_CLOCK=sometimes");
        RunResult r = run_program(argv, place.env(env), 10000ms);

        if (c.expected == starts) {
            EXPECT_EQ(r.status, 1) << "the first pass finds no serial device";
            EXPECT_EQ(r.out.rfind("CFG: INFLUX_TOKEN", 0), 0u) << r.out;
            EXPECT_NE(r.out.find("CFG:   Program: kwharvest " KWHARVEST_VERSION "\n"), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find("Usage:"), std::string::npos);
            EXPECT_NE(r.err.find("ORNO: Unable to connect: "), std::string::npos) << r.err;
            EXPECT_TRUE(someone_connected(mqtt_fd)) << "the start reached the broker";
        } else {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "");
            if (c.expected == version)
                EXPECT_EQ(r.out, "kwharvest " KWHARVEST_VERSION "\n");
            else
                EXPECT_EQ(r.out.rfind("Usage: kwharvest [--log]\n", 0), 0u) << r.out;
            EXPECT_EQ(r.out.find("CFG:"), std::string::npos) << "nothing of the start-up";
            EXPECT_FALSE(someone_connected(mqtt_fd));
            EXPECT_FALSE(someone_connected(influx_fd));
            EXPECT_TRUE(files_in(spool.path).empty());
        }
        close(mqtt_fd);
        close(influx_fd);
    }
}

// --help names exactly the variables the daemon reads, wherever in its
// sources it reads them, and --help and kwharvest(8) name the same settings
// with the same defaults (the build's, where it is a build setting). The help
// names its man page.
TEST(CommandLine, HelpListsEverySettingAsTheManPageDoes)
{
    std::set<std::string> read;
    std::regex quoted("\"(KWHARVEST_[A-Z0-9_]+|INFLUX_TOKEN)\"");
    for (const auto &entry : std::filesystem::directory_iterator(KWHARVEST_SOURCE_DIR "/src")) {
        // The help's own table is what is checked, not a source of names.
        if (entry.path().filename() == "usage.cpp")
            continue;
        std::string source = slurp(entry.path().string());
        for (auto it = std::sregex_iterator(source.begin(), source.end(), quoted); it != std::sregex_iterator(); ++it)
            read.insert((*it)[1]);
    }
    ASSERT_GE(read.size(), 20u) << "the settings' names were not found";

    RunResult r = run_program({KWHARVEST_BIN, "--help"}, {}, 10000ms);
    ASSERT_EQ(r.status, 0);
    std::map<std::string, std::string> help =
        setting_pairs(r.out, std::regex("  ((?:KWHARVEST_|INFLUX_)[A-Z0-9_]+)=(.*)"));
    std::map<std::string, std::string> man =
        setting_pairs(slurp(KWHARVEST_MAN_SOURCE), std::regex("`((?:KWHARVEST_|INFLUX_)[A-Z0-9_]+)=(.*)`"));
    for (const std::string &name : read)
        EXPECT_EQ(help.count(name), 1u) << name << " is read but not in --help";
    for (const auto &[name, value] : help)
        EXPECT_EQ(read.count(name), 1u) << name << " is in --help but the daemon never reads it";
    EXPECT_EQ(help, man) << "--help and kwharvest(8) differ";
    EXPECT_NE(r.out.find("kwharvest(8)"), std::string::npos);
    EXPECT_NE(r.out.find("KWHARVEST_SERIAL_DEVICE=" KWHARVEST_DEFAULT_DEVICE "\n"), std::string::npos)
        << "the build's default";
}

} // namespace
