// The outage spool: what a failed post leaves held, how it is replayed, and
// what survives in a spool directory, damage and full disks included.

#include <fcntl.h>
#include <fstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "influx_schema.hpp"
#include "influx_spool.hpp"
#include "settings.hpp"
#include "spool_ring.hpp"
#include "support.hpp"

using namespace kwtest;
using namespace std::chrono_literals;

namespace
{

const std::string ok_reply = "HTTP/1.1 204 No Content\r\n\r\n";

// A batch body of about `size` bytes whose first line names it.
std::string body_of(int n, size_t size = 120)
{
    std::string line = "spool_test,batch=" + std::to_string(n) + " value=1 1700000000\n";
    std::string pad = "spool_pad,batch=" + std::to_string(n) + " text=\"";
    size_t fill = size > line.size() + pad.size() + 13 ? size - line.size() - pad.size() - 13 : 0;
    return line + pad + std::string(fill, 'x') + "\" 1700000000\n";
}

int send_body(const std::string &body)
{
    influx_batch batch;
    influx_batch_init(&batch, 1700000000);
    influx_batch_append(&batch, "%s", body.c_str());
    return influx_send_batch(&batch);
}

size_t file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (size_t)st.st_size : 0;
}

class SpoolFixture : public ::testing::Test
{
  protected:
    TempDir spool_dir{"spool"};
    std::string dir = spool_dir.path;

    void SetUp() override
    {
        influx_token = "t";
        log_influx_data = 0;
        influx_port = free_port(); // nothing listens: every post fails to connect
    }
    void TearDown() override { spool_shutdown(); }

    // Holds batches first to last while the store is away.
    void hold(int first, int last, size_t size = 120)
    {
        Capture quiet;
        for (int n = first; n <= last; n++)
            send_body(body_of(n, size));
    }

    // One successful post (a new batch) and the replay after it; the
    // replayed body.
    std::string post_and_replay(int n)
    {
        ScriptedStore store({ok_reply});
        influx_port = store.port;
        Capture quiet;
        EXPECT_EQ(send_body(body_of(n)), 0);
        quiet.finish();
        std::vector<std::string> got = store.received();
        influx_port = free_port();
        EXPECT_GE(got.size(), 1u);
        return got.size() == 2 ? got[1] : "";
    }

    static std::string joined(int first, int last, size_t size = 120)
    {
        std::string all;
        for (int n = first; n <= last; n++)
            all += body_of(n, size);
        return all;
    }
};

TEST_F(SpoolFixture, FailedPostIsHeldOrDroppedByItsReason)
{
    struct Case {
        const char *name;
        std::string reply; // "" closes the connection after reading the body
        bool held;
        std::string err_line;
    } cases[] = {
        {"400", "HTTP/1.1 400 Bad Request\r\n\r\n", false,
         "INFLUX: Dropped the batch: the store refuses its lines for good (HTTP 400)\n"},
        {"422", "HTTP/1.1 422 Unprocessable Entity\r\n\r\n", false,
         "INFLUX: Dropped the batch: the store refuses its lines for good (HTTP 422)\n"},
        {"401", "HTTP/1.1 401 Unauthorized\r\n\r\n", true, ""},
        {"403", "HTTP/1.1 403 Forbidden\r\n\r\n", true, ""},
        {"404", "HTTP/1.1 404 Not Found\r\n\r\n", true, ""},
        {"408", "HTTP/1.1 408 Request Timeout\r\n\r\n", true, ""},
        {"429", "HTTP/1.1 429 Too Many Requests\r\n\r\n", true, ""},
        {"500", "HTTP/1.1 500 Internal Server Error\r\n\r\n", true, ""},
        {"503", "HTTP/1.1 503 Service Unavailable\r\n\r\n", true, ""},
        {"closed after reading the body", "", true, ""},
        {"not HTTP", "hello\r\n", true, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        spool_setup(nullptr, 0);
        ScriptedStore store({c.reply, ok_reply});
        influx_port = store.port;
        Capture cap;
        EXPECT_EQ(send_body(body_of(1)), -1);
        EXPECT_EQ(send_body(body_of(2)), 0);
        cap.finish();
        std::vector<std::string> expected{body_of(1), body_of(2)};
        if (c.held) {
            expected.push_back(body_of(1));
            EXPECT_EQ(cap.out, "INFLUX: Held 1 batch for a later write (1 held, 1 KiB)\n"
                               "INFLUX: Replayed 1 held batch (1 KiB)\n");
        } else {
            EXPECT_EQ(cap.out, "");
            EXPECT_NE(cap.err.find(c.err_line), std::string::npos) << cap.err;
        }
        EXPECT_EQ(store.received(), expected);
        EXPECT_EQ(spool_held_batches(), 0u);
    }
}

TEST_F(SpoolFixture, ReplayIsOneRequestOfWholeBatchesUpTo64KiB)
{
    spool_setup(nullptr, 0);
    hold(1, 40, 3000);
    EXPECT_EQ(spool_held_batches(), 40u);
    EXPECT_EQ(spool_held_bytes(), 40u * 3000);
    // 21 batches of 3000 bytes fit 64 KiB, 22 do not.
    EXPECT_EQ(post_and_replay(100), joined(1, 21, 3000));
    EXPECT_EQ(spool_held_batches(), 19u);
    EXPECT_EQ(post_and_replay(101), joined(22, 40, 3000));
    EXPECT_EQ(spool_held_batches(), 0u);
    EXPECT_EQ(post_and_replay(102), "") << "nothing left to replay";
}

TEST_F(SpoolFixture, FailedReplayKeepsTheBatchesInOrder)
{
    spool_setup(nullptr, 0);
    hold(1, 3);
    ScriptedStore store({ok_reply, "HTTP/1.1 503 Service Unavailable\r\n\r\n", ok_reply, ok_reply});
    influx_port = store.port;
    log_influx_data = 1; // a replayed body is echoed like any other
    Capture cap;
    send_body(body_of(10)); // taken; its replay fails
    send_body(body_of(11)); // taken; its replay goes through
    cap.finish();
    EXPECT_NE(cap.err.find("INFLUX: Replay failed; 3 held batches stay for a later write\n"), std::string::npos);
    EXPECT_EQ(count_of(cap.out, "INFLUX: Sending data: " + joined(1, 3) + "\n"), 2u) << cap.out;
    EXPECT_EQ(store.received(), (std::vector<std::string>{body_of(10), joined(1, 3), body_of(11), joined(1, 3)}));
    EXPECT_EQ(spool_held_batches(), 0u);
}

TEST_F(SpoolFixture, FullMemorySpoolDropsTheOldest)
{
    spool_setup(nullptr, 0);
    Capture cap;
    for (int n = 1; n <= 100; n++)
        send_body(body_of(n, 4000));
    cap.finish();
    size_t held = spool_held_batches();
    EXPECT_EQ(held, spool_memory_size / 4004);
    EXPECT_EQ(count_of(cap.err, "INFLUX: Spool full: dropped the 1 oldest held batch (4 KiB)\n"), 100 - held);
    EXPECT_EQ(post_and_replay(200), joined(101 - (int)held, 101 - (int)held + 15, 4000)) << "the oldest kept first";
}

TEST_F(SpoolFixture, DiskSpoolOutlivesTheProcessAndGoesOnceReplayed)
{
    Capture setup;
    spool_setup(dir.c_str(), 32u << 20);
    setup.finish();
    EXPECT_EQ(setup.out + setup.err, "");
    EXPECT_TRUE(files_in(dir).empty()) << "nothing is written while nothing is held";

    hold(1, 3);
    ASSERT_EQ(files_in(dir), std::vector<std::string>{"spool-00000001.kwb"});
    struct stat st;
    ASSERT_EQ(stat((dir + "/spool-00000001.kwb").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A new run (as after a crash: nothing was closed in order).
    spool_shutdown();
    Capture again;
    spool_setup(dir.c_str(), 32u << 20);
    again.finish();
    EXPECT_EQ(again.out, "INFLUX: 3 held batches (1 KiB) from an earlier run in " + dir + "\n");
    EXPECT_EQ(post_and_replay(10), joined(1, 3));
    EXPECT_TRUE(files_in(dir).empty());

    hold(4, 4); // a new outage, a new file
    EXPECT_EQ(files_in(dir), std::vector<std::string>{"spool-00000002.kwb"});
}

TEST_F(SpoolFixture, DamagedSpoolFileIsCutAndNeverSent)
{
    const std::string file = dir + "/spool-00000001.kwb";
    const size_t record = 12 + 120; // header and body
    struct Case {
        const char *name;
        std::function<void()> damage;
        size_t cut_bytes;
        int intact; // records 1..intact survive
    } cases[] = {
        {"cut inside the last record", [&] { ASSERT_EQ(truncate(file.c_str(), 3 * record - 5), 0); }, record - 5, 2},
        {"cut inside a header", [&] { ASSERT_EQ(truncate(file.c_str(), 2 * record + 7), 0); }, 7, 2},
        {"flipped byte in the second body",
         [&] {
             int fd = open(file.c_str(), O_RDWR);
             char c;
             pread(fd, &c, 1, record + 12 + 40);
             c ^= 0x20;
             pwrite(fd, &c, 1, record + 12 + 40);
             close(fd);
         },
         2 * record, 1},
        {"random bytes after the records",
         [&] { std::ofstream(file, std::ios::app) << std::string("\x13\x37garbage\xff\x00\x01", 12) << "more"; }, 16,
         3},
        {"length field out of range",
         [&] {
             int fd = open(file.c_str(), O_RDWR);
             uint32_t huge = 1u << 30;
             pwrite(fd, &huge, 4, 4);
             close(fd);
         },
         3 * record, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        spool_setup(dir.c_str(), 32u << 20);
        hold(1, 3);
        spool_shutdown();
        c.damage();

        Capture cap;
        spool_setup(dir.c_str(), 32u << 20);
        cap.finish();
        EXPECT_EQ(cap.err, "INFLUX: Spool file " + file + " is damaged: cut away its last " +
                               std::to_string(c.cut_bytes) + " bytes\n");
        EXPECT_EQ(spool_held_batches(), (size_t)c.intact);
        EXPECT_EQ(post_and_replay(10), c.intact > 0 ? joined(1, c.intact) : "");
        EXPECT_TRUE(files_in(dir).empty());
        spool_shutdown();
    }
}

TEST_F(SpoolFixture, FullDiskSpoolDropsTheOldestFile)
{
    const size_t cap_bytes = 4 * (64 * 1024 + 12); // four files of one replay each
    spool_setup(dir.c_str(), cap_bytes);
    Capture cap;
    for (int n = 1; n <= 100; n++)
        send_body(body_of(n, 4000));
    cap.finish();
    size_t on_disk = 0;
    for (const std::string &name : files_in(dir))
        on_disk += file_size(dir + "/" + name);
    EXPECT_LE(on_disk, cap_bytes);
    EXPECT_GT(count_of(cap.err, "INFLUX: Spool full: dropped the "), 0u);
    size_t held = spool_held_batches();
    EXPECT_EQ(held * (4000 + 12), on_disk);
    std::string first = post_and_replay(200);
    EXPECT_EQ(first.substr(0, 4000), body_of(101 - (int)held, 4000)) << "the oldest kept first";
}

TEST_F(SpoolFixture, UnusableDirectoryFallsBackToMemory)
{
    const std::string file_path = dir + "/a-file";
    std::ofstream(file_path) << "x";
    const std::string ro = dir + "/read-only", full = dir + "/full";
    mkdir(ro.c_str(), 0755);
    mkdir(full.c_str(), 0755);
    bool mounted = mount("tmpfs", ro.c_str(), "tmpfs", MS_RDONLY, "size=64k") == 0 &&
                   mount("tmpfs", full.c_str(), "tmpfs", 0, "size=8k") == 0;
    struct Case {
        const char *name;
        std::string path;
        std::string reason; // in the line, after the path
        bool needs_mount;
    } cases[] = {
        {"missing", dir + "/missing", "(stat: No such file or directory)", false},
        {"not a directory", file_path, "(stat: Not a directory)", false},
        {"read-only file system", ro, "(access: Read-only file system)", true},
        {"file system full", full, "(write: No space left on device)", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_mount && !mounted) {
            std::cout << "skipped (no tmpfs mount here): " << c.name << "\n";
            continue;
        }
        Capture cap;
        spool_setup(c.path.c_str(), 32u << 20);
        for (int n = 1; n <= 20; n++)
            send_body(body_of(n, 1000));
        cap.finish();
        EXPECT_EQ(count_of(cap.err, "INFLUX: Spool directory " + c.path + " cannot be used " + c.reason +
                                        "; holding batches in memory\n"),
                  1u)
            << cap.err;
        EXPECT_EQ(spool_held_batches(), 20u) << "nothing lost";
        std::string replayed = post_and_replay(30);
        EXPECT_EQ(replayed.substr(0, body_of(1, 1000).size()), body_of(1, 1000)) << "still the oldest first";
        spool_shutdown();
    }
    if (mounted) {
        umount(ro.c_str());
        umount(full.c_str());
    }
}

} // namespace
