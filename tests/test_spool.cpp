// The outage spool: what a failed post leaves held, how it is replayed, and
// what survives in a spool directory, damage and full disks included.

#include <atomic>
#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "influx_schema.hpp"
#include "influx_spool.hpp"
#include "spool_disk.hpp"
#include "settings.hpp"
#include "spool_ring.hpp"
#include "support.hpp"

using namespace kwtest;
using namespace std::chrono_literals;

// Syncs of directories, counted on their way to the C library: a power cut
// can only be shown by what reached the card.
static std::atomic<int> directory_syncs{0};
extern "C" int fsync(int fd)
{
    static auto real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode))
        directory_syncs++;
    return real(fd);
}

// Reads of spool files over [unreadable_from, unreadable_to) fail with EIO,
// as a card's bad block does; -1: every read goes through.
static std::atomic<long> unreadable_from{-1}, unreadable_to{-1};
// Every byte read with pread, for the work a check of a file takes.
static std::atomic<long long> bytes_read{0};
extern "C" ssize_t pread(int fd, void *buf, size_t n, off_t at)
{
    static auto real = (ssize_t(*)(int, void *, size_t, off_t))dlsym(RTLD_NEXT, "pread");
    long from = unreadable_from, to = unreadable_to;
    struct stat st;
    if (from >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        if (at >= from && at < to) {
            errno = EIO;
            return -1;
        }
        if (at < from && at + (off_t)n > from)
            n = (size_t)(from - at); // the kernel hands over what it read before the bad block
    }
    ssize_t got = real(fd, buf, n, at);
    if (got > 0)
        bytes_read += got;
    return got;
}

namespace
{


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

void flip_bits(const std::string &path, off_t at, unsigned char mask)
{
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << path;
    unsigned char c = 0;
    ASSERT_EQ(pread(fd, &c, 1, at), 1);
    c ^= mask;
    ASSERT_EQ(pwrite(fd, &c, 1, at), 1);
    close(fd);
}

std::string damaged_line(const std::string &file, size_t lost, size_t bytes)
{
    return "INFLUX: Spool file " + file + " is damaged: " + std::to_string(lost) + " held " +
           (lost == 1 ? "batch" : "batches") + " lost (" + std::to_string(bytes) + " bytes)\n";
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
    // replayed body. What they printed on standard error lands in *err.
    std::string post_and_replay(int n, std::string *err = nullptr)
    {
        ScriptedStore store({ok_reply});
        influx_port = store.port;
        Capture quiet;
        EXPECT_EQ(send_body(body_of(n)), 0);
        quiet.finish();
        if (err != nullptr)
            *err += quiet.err;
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
        {"400 about the lines",
         "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\n\r\n"
         "{\"code\":\"invalid\",\"message\":\"unable to parse 'spool_test': missing fields\"}",
         false, "INFLUX: Dropped the batch: the store refuses its lines for good (HTTP 400)\n"},
        // A TLS port answering the plain request: nothing about the lines.
        {"400 from Go's TLS server",
         "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n", true,
         "expects TLS: set KWHARVEST_INFLUX_TLS=1\n"},
        {"400 from nginx's TLS port",
         "HTTP/1.1 400 Bad Request\r\nServer: nginx\r\nContent-Type: text/html\r\nContent-Length: 248\r\n"
         "Connection: close\r\n\r\n<html>\r\n<head><title>400 The plain HTTP request was sent to HTTPS port</title>"
         "</head>\r\n<body>\r\n<center><h1>400 Bad Request</h1></center>\r\n<center>The plain HTTP request was sent to "
         "HTTPS port</center>\r\n<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n",
         true, "expects TLS: set KWHARVEST_INFLUX_TLS=1\n"},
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
            if (!c.err_line.empty()) {
                EXPECT_EQ(count_of(cap.err, c.err_line), 1u) << cap.err;
            }
            EXPECT_EQ(cap.err.find("Dropped"), std::string::npos) << cap.err;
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
    EXPECT_EQ(held, 256u * 1024 / 4004) << "256 KiB of memory, records included";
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

// A damaged record costs itself alone: one whose header holds is skipped,
// after a damaged header reading goes on at the next sound record, and a
// damaged end is cut away. What is left is sent, in order, once.
TEST_F(SpoolFixture, DamagedRecordCostsOnlyItself)
{
    const std::string file = dir + "/spool-00000001.kwb";
    const size_t record = disk_record_overhead + 120; // header and body
    auto flip = [&](off_t at) {
        int fd = open(file.c_str(), O_RDWR);
        char c;
        ASSERT_EQ(pread(fd, &c, 1, at), 1);
        c ^= 0x20;
        ASSERT_EQ(pwrite(fd, &c, 1, at), 1);
        close(fd);
    };
    struct Case {
        const char *name;
        std::function<void()> damage;
        size_t lost_bytes;
        std::vector<int> kept; // the batches that survive, in order
        bool headed;           // a header is left to count what went; else it is said in bytes
    } cases[] = {
        {"cut inside the last record",
         [&] { ASSERT_EQ(truncate(file.c_str(), 3 * record - 5), 0); },
         record - 5,
         {1, 2},
         true},
        {"cut inside a header", [&] { ASSERT_EQ(truncate(file.c_str(), 2 * record + 7), 0); }, 7, {1, 2}, true},
        {"flipped byte in the second body", [&] { flip(record + disk_record_overhead + 40); }, record, {1, 3}, true},
        {"flipped byte in the second header's mark", [&] { flip(record + 1); }, record, {1, 3}, true},
        {"random bytes after the records",
         [&] { std::ofstream(file, std::ios::app) << std::string("\x13\x37garbage\xff\x00\x01", 12) << "more"; },
         16,
         {1, 2, 3},
         false},
        {"first length field out of range",
         [&] {
             int fd = open(file.c_str(), O_RDWR);
             uint32_t huge = 1u << 30;
             pwrite(fd, &huge, 4, 4);
             close(fd);
         },
         record,
         {2, 3},
         true},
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
        EXPECT_EQ(cap.err, "INFLUX: Spool file " + file + " is damaged: " +
                               (c.headed ? "1 held batch lost (" + std::to_string(c.lost_bytes) + " bytes)\n"
                                         : std::to_string(c.lost_bytes) +
                                               " bytes of held batches lost, that no header counts\n"));
        EXPECT_EQ(spool_held_batches(), c.kept.size());
        std::string kept;
        for (int n : c.kept)
            kept += body_of(n);
        EXPECT_EQ(post_and_replay(10), kept);
        EXPECT_TRUE(files_in(dir).empty());
        spool_shutdown();
    }
}

// Damage that appears while the daemon runs costs as little: the file is
// repaired when the replay reaches it.
TEST_F(SpoolFixture, RecordDamagedWhileRunningCostsOnlyItself)
{
    const std::string file = dir + "/spool-00000001.kwb";
    const size_t record = disk_record_overhead + 120;
    struct Case {
        const char *name;
        int damaged; // 1 to 12
        off_t at;    // in the record
        unsigned char mask;
    } cases[] = {
        {"a byte of the third body", 3, (off_t)disk_record_overhead + 7, 0xff},
        {"a bit of the second length, 120 -> 1144", 2, 5, 0x04},
        {"a bit of the third magic", 3, 0, 0x08},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        spool_setup(dir.c_str(), 32u << 20);
        hold(1, 12);
        flip_bits(file, (off_t)((c.damaged - 1) * record) + c.at, c.mask);
        ScriptedStore store({ok_reply});
        influx_port = store.port;
        Capture cap;
        EXPECT_EQ(send_body(body_of(100)), 0);
        cap.finish();
        EXPECT_EQ(cap.err, damaged_line(file, 1, record));
        EXPECT_EQ(store.received(),
                  (std::vector<std::string>{body_of(100), joined(1, c.damaged - 1) + joined(c.damaged + 1, 12)}));
        EXPECT_EQ(spool_held_batches(), 0u);
        spool_shutdown();
    }
}

// A replay the store refuses for good (400, 422) is dropped, never sent again.
TEST_F(SpoolFixture, ReplayRefusedForGoodIsDropped)
{
    for (const char *status : {"400 Bad Request", "422 Unprocessable Entity"}) {
        SCOPED_TRACE(status);
        spool_setup(nullptr, 0);
        hold(1, 2);
        ScriptedStore store({ok_reply, std::string("HTTP/1.1 ") + status + "\r\n\r\n", ok_reply});
        influx_port = store.port;
        Capture cap;
        send_body(body_of(10));
        send_body(body_of(11));
        cap.finish();
        EXPECT_NE(cap.err.find("INFLUX: Dropped 2 held batches: the store refuses their lines for good (HTTP " +
                               std::string(status, 3) + ")\n"),
                  std::string::npos)
            << cap.err;
        EXPECT_EQ(store.received(), (std::vector<std::string>{body_of(10), joined(1, 2), body_of(11)}));
        EXPECT_EQ(spool_held_batches(), 0u);
        spool_shutdown();
    }
}

// A replay that runs out of time (a link too slow for it) is cut in half for
// the next one, down to 4 KiB; one that goes through doubles it again.
TEST_F(SpoolFixture, ReplayShrinksOnASlowLinkAndGrowsBack)
{
    spool_setup(nullptr, 0);
    hold(1, 6, 4000);
    ASSERT_EQ(spool_replay_limit(), 64u * 1024);
    ScriptedStore store({ok_reply, hang_reply, ok_reply, ok_reply, ok_reply, ok_reply});
    influx_port = store.port;
    Capture cap;
    send_body(body_of(10)); // its replay of all six is never answered
    EXPECT_EQ(spool_replay_limit(), 32u * 1024);
    send_body(body_of(11)); // its replay goes through
    EXPECT_EQ(spool_replay_limit(), 64u * 1024);
    cap.finish();
    std::vector<std::string> got = store.received();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[1], joined(1, 6, 4000));
    EXPECT_EQ(got[3], joined(1, 6, 4000));
    EXPECT_EQ(spool_held_batches(), 0u);
}

// A replay whose link closes without an answer after a wait (a store that
// restarts, a proxy that gives up) did not run out of time: its size stays,
// while one that did run out is halved, as above.
TEST_F(SpoolFixture, ReplayEndedByAClosedLinkKeepsItsSize)
{
    spool_setup(nullptr, 0);
    hold(1, 6, 4000);
    ScriptedStore store({ok_reply, late_close_reply, ok_reply, ok_reply});
    influx_port = store.port;
    Capture cap;
    send_body(body_of(10)); // its replay waits more than one slice, then the link closes
    cap.finish();
    EXPECT_NE(cap.err.find("INFLUX: Connection closed before HTTP response\n"), std::string::npos) << cap.err;
    EXPECT_EQ(spool_held_batches(), 6u);
    EXPECT_EQ(spool_replay_limit(), 64u * 1024);
}

// Each run appends to the file the last one left: many restarts in one
// outage add no files, and only the byte cap ever drops what is held.
TEST_F(SpoolFixture, RestartsDuringOneOutageDropNothing)
{
    for (int n = 1; n <= 70; n++) {
        Capture quiet;
        spool_setup(dir.c_str(), 32u << 20);
        quiet.finish();
        hold(n, n);
        spool_shutdown();
    }
    Capture cap;
    spool_setup(dir.c_str(), 32u << 20);
    cap.finish();
    EXPECT_EQ(cap.err, "");
    EXPECT_EQ(spool_held_batches(), 70u);
    EXPECT_EQ(files_in(dir), std::vector<std::string>{"spool-00000001.kwb"});
    EXPECT_EQ(post_and_replay(100), joined(1, 70));
}

// After a restart the files go oldest first, whatever order the directory
// lists them in: replayed first, and dropped first at the cap.
TEST_F(SpoolFixture, FilesGoOldestFirstWhateverTheDirectoryOrder)
{
    const size_t segment = 64 * 1024 + disk_record_overhead; // the smallest segment: 16 batches of 4000 bytes
    spool_setup(dir.c_str(), 8 * segment);
    hold(1, 48, 4000); // three files
    spool_shutdown();
    std::vector<std::string> names = files_in(dir);
    ASSERT_EQ(names.size(), 3u);
    for (int order = 0; order < 2; order++) {
        SCOPED_TRACE(order);
        TempDir other("spool-order");
        // Written newest first, or oldest first: directories list either way.
        for (size_t k = 0; k < names.size(); k++) {
            const std::string &name = names[order == 0 ? names.size() - 1 - k : k];
            std::ofstream(other.path + "/" + name) << slurp(dir + "/" + name);
        }
        spool_setup(other.path.c_str(), 8 * segment);
        EXPECT_EQ(post_and_replay(100).substr(0, 4000), body_of(1, 4000));
        spool_shutdown();
        // A cap of two files: the oldest goes.
        for (size_t k = 0; k < names.size(); k++)
            std::ofstream(other.path + "/" + names[k]) << slurp(dir + "/" + names[k]);
        Capture cap;
        spool_setup(other.path.c_str(), 2 * segment);
        cap.finish();
        EXPECT_EQ(spool_held_batches(), 32u);
        EXPECT_EQ(post_and_replay(101).substr(0, 4000), body_of(17, 4000));
        spool_shutdown();
    }
}

// A spool file removed while the daemon runs is forgotten with one line: it
// blocks no replay, and the next hold starts a new file.
TEST_F(SpoolFixture, FileRemovedWhileRunningIsForgotten)
{
    spool_setup(dir.c_str(), 8 * (64 * 1024 + disk_record_overhead));
    hold(1, 20, 4000); // two files: 16 and 4 batches
    ASSERT_EQ(files_in(dir).size(), 2u);
    unlink((dir + "/spool-00000001.kwb").c_str());
    ScriptedStore store({ok_reply});
    influx_port = store.port;
    Capture cap;
    EXPECT_EQ(send_body(body_of(30)), 0);
    cap.finish();
    EXPECT_EQ(cap.err, "INFLUX: Spool file " + dir + "/spool-00000001.kwb is gone: 16 held batches lost\n");
    EXPECT_EQ(store.received(), (std::vector<std::string>{body_of(30), joined(17, 20, 4000)}));
    influx_port = free_port();

    hold(40, 41);
    ASSERT_EQ(files_in(dir).size(), 1u);
    unlink((dir + "/" + files_in(dir)[0]).c_str()); // the file being appended to
    hold(42, 42);
    EXPECT_EQ(spool_held_batches(), 1u);
    EXPECT_EQ(post_and_replay(50), body_of(42));
}

// A spool directory that failed (a full disk) is tried again later; what
// was held in memory meanwhile moves to it, and both changes are said once.
TEST_F(SpoolFixture, FullDiskComesBack)
{
    const std::string small = dir + "/small";
    mkdir(small.c_str(), 0755);
    if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "no tmpfs mount here";
    const std::string filler = small + "/filler";
    std::ofstream(filler) << std::string(48 * 1024, 'f');
    spool_disk_retry_s = 0;
    spool_setup(small.c_str(), 32u << 20);
    Capture cap;
    for (int n = 1; n <= 12; n++)
        send_body(body_of(n, 2000));
    unlink(filler.c_str());
    for (int n = 13; n <= 14; n++)
        send_body(body_of(n, 2000));
    cap.finish();
    spool_disk_retry_s = spool_default_disk_retry_s;
    EXPECT_EQ(
        count_of(cap.err, "INFLUX: Spool directory " + small + " cannot be used (write: No space left on device)"), 1u)
        << cap.err;
    EXPECT_EQ(count_of(cap.out, "INFLUX: Spool directory " + small + " works again; moved "), 1u) << cap.out;
    // Everything is on disk now: a new run finds it all, in order.
    spool_shutdown();
    spool_setup(small.c_str(), 32u << 20);
    EXPECT_EQ(spool_held_batches(), 14u);
    EXPECT_EQ(post_and_replay(20), joined(1, 14, 2000));
    spool_shutdown();
    umount(small.c_str());
}

TEST_F(SpoolFixture, FullDiskSpoolDropsTheOldestFile)
{
    const size_t cap_bytes = 4 * (64 * 1024 + disk_record_overhead); // four files of one replay each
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
    EXPECT_EQ(held * (4000 + disk_record_overhead), on_disk);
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

// ---- spool files of each format, and damage to them ----

// A spool file as the daemon of one format wrote it (tests/spool-files):
// twelve batches of 120 bytes, body_of(1) to body_of(12).
struct Witness {
    const char *name;
    const char *file;
    size_t header; // a record's header bytes in that format
};
const Witness formats[] = {
    {"first format, no header check", "kwb1-twelve-120.kwb", 12},
    {"header with its own check", "kwb2-twelve-120.kwb", 16},
};

std::string witness_path(const char *name)
{
    return std::string(KWHARVEST_SPOOL_FILES) + "/" + name;
}

// Puts a copy of a witness file in dir as its first spool file.
void copy_witness(const char *name, const std::string &dir)
{
    std::string bytes = slurp(witness_path(name));
    ASSERT_FALSE(bytes.empty()) << name;
    std::ofstream(dir + "/spool-00000001.kwb", std::ios::binary) << bytes;
}

// The files every earlier daemon wrote are read whole, in order, by this one.
TEST_F(SpoolFixture, SpoolFilesOfEveryFormatAreRead)
{
    struct Case {
        const char *file;
        std::vector<size_t> sizes; // body_of(1, sizes[0]), body_of(2, sizes[1]), ...
        std::string held_line;
    } cases[] = {
        {"kwb1-twelve-120.kwb", std::vector<size_t>(12, 120), "12 held batches (2 KiB)"},
        {"kwb1-five-sizes.kwb", {90, 1000, 120, 3000, 300}, "5 held batches (5 KiB)"},
        {"kwb2-twelve-120.kwb", std::vector<size_t>(12, 120), "12 held batches (2 KiB)"},
        {"kwb2-five-sizes.kwb", {90, 1000, 120, 3000, 300}, "5 held batches (5 KiB)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        copy_witness(c.file, dir);
        Capture cap;
        spool_setup(dir.c_str(), 32u << 20);
        cap.finish();
        EXPECT_EQ(cap.out, "INFLUX: " + c.held_line + " from an earlier run in " + dir + "\n");
        EXPECT_EQ(cap.err, "");
        std::string all;
        for (size_t n = 0; n < c.sizes.size(); n++)
            all += body_of((int)n + 1, c.sizes[n]);
        EXPECT_EQ(post_and_replay(100), all);
        EXPECT_TRUE(files_in(dir).empty());
        spool_shutdown();
    }
}

// A flipped bit anywhere in a record, its header included, costs that record
// alone: reading goes on at the next sound record, and the line counts the
// records really lost.
TEST_F(SpoolFixture, FlippedBitCostsOnlyItsRecord)
{
    struct Flip {
        int record;   // 0 to 11
        size_t field; // 0 magic, 4 length, 8 body CRC, 12 header CRC; body: header + this
        size_t byte;  // within the field
        unsigned char mask;
    };
    constexpr size_t magic = 0, length = 4, crc = 8, head_crc = 12, body = 1000;
    struct Case {
        const char *name;
        std::vector<Flip> flips;
        bool needs_head_crc;
    } cases[] = {
        {"first record's magic", {{0, magic, 0, 0x01}}, false},
        {"middle record's magic", {{5, magic, 3, 0x02}}, false},
        {"last record's magic", {{11, magic, 1, 0x10}}, false},
        {"first record's length 120 -> 376", {{0, length, 1, 0x01}}, false},
        {"second record's length 120 -> 1144", {{1, length, 1, 0x04}}, false},
        {"middle record's length 120 -> 56", {{5, length, 0, 0x40}}, false},
        {"middle record's length 120 -> 1144", {{5, length, 1, 0x04}}, false},
        {"middle record's length out of range", {{5, length, 3, 0x40}}, false},
        {"last record's length 120 -> 121", {{11, length, 0, 0x01}}, false},
        {"last record's length 120 -> 56", {{11, length, 0, 0x40}}, false},
        {"first record's CRC", {{0, crc, 2, 0x10}}, false},
        {"middle record's CRC", {{5, crc, 0, 0x01}}, false},
        {"last record's CRC", {{11, crc, 3, 0x80}}, false},
        {"first record's body", {{0, body, 40, 0x20}}, false},
        {"middle record's body", {{5, body, 0, 0x01}}, false},
        {"last record's body", {{11, body, 119, 0x04}}, false},
        {"first record's header CRC", {{0, head_crc, 0, 0x01}}, true},
        {"middle record's header CRC", {{5, head_crc, 3, 0x80}}, true},
        {"last record's header CRC", {{11, head_crc, 2, 0x08}}, true},
        {"two records in a row", {{5, length, 1, 0x04}, {6, body, 7, 0x01}}, false},
        {"two in a row, the second's length past the end", {{5, body, 3, 0x01}, {6, length, 1, 0x80}}, false},
        {"two in a row, the second's header CRC", {{5, crc, 1, 0x01}, {6, head_crc, 1, 0x01}}, true},
        {"three in a row", {{4, magic, 2, 0x40}, {5, body, 60, 0x01}, {6, length, 0, 0x02}}, false},
        {"the first and the last", {{0, length, 1, 0x01}, {11, crc, 0, 0x01}}, false},
    };
    const std::string file = dir + "/spool-00000001.kwb";
    for (const Witness &w : formats) {
        const size_t record = w.header + 120;
        for (const Case &c : cases) {
            if (c.needs_head_crc && w.header < 16)
                continue;
            SCOPED_TRACE(std::string(w.name) + ": " + c.name);
            copy_witness(w.file, dir);
            std::set<int> lost;
            for (const Flip &f : c.flips) {
                size_t at = f.field == body ? w.header + f.byte : f.field + f.byte;
                flip_bits(file, (off_t)(f.record * record + at), f.mask);
                lost.insert(f.record);
            }
            Capture cap;
            spool_setup(dir.c_str(), 32u << 20);
            cap.finish();
            EXPECT_EQ(cap.err, damaged_line(file, lost.size(), lost.size() * record));
            std::string kept;
            for (int n = 0; n < 12; n++)
                if (lost.count(n) == 0)
                    kept += body_of(n + 1);
            EXPECT_EQ(spool_held_batches(), 12 - lost.size());
            EXPECT_EQ(post_and_replay(100), kept);
            EXPECT_TRUE(files_in(dir).empty());
            spool_shutdown();
        }
    }
}

// Held data survives an upgrade: a new run appends to the file an earlier
// format left, and both kinds of record are read back in order.
TEST_F(SpoolFixture, FileOfAnEarlierFormatTakesNewRecords)
{
    for (const Witness &w : formats) {
        SCOPED_TRACE(w.name);
        copy_witness(w.file, dir);
        Capture quiet;
        spool_setup(dir.c_str(), 32u << 20);
        quiet.finish();
        hold(13, 14);
        spool_shutdown();
        EXPECT_EQ(files_in(dir), std::vector<std::string>{"spool-00000001.kwb"});
        Capture cap;
        spool_setup(dir.c_str(), 32u << 20);
        cap.finish();
        EXPECT_EQ(cap.err, "");
        EXPECT_EQ(spool_held_batches(), 14u);
        EXPECT_EQ(post_and_replay(100), joined(1, 14));
        spool_shutdown();
    }
}

// Where a record of body_of(n) starts in a spool file: its header is just
// before its first line.
off_t record_of(const std::string &path, int n)
{
    std::string bytes = slurp(path);
    size_t at = bytes.find("spool_test,batch=" + std::to_string(n) + " ");
    return at == std::string::npos ? -1 : (off_t)(at - disk_record_overhead);
}

// A small file system, full but for what the spool has written: a repair
// cannot write its copy there.
struct SmallFs {
    std::string path;
    bool mounted = false;
    explicit SmallFs(const std::string &where) : path(where)
    {
        mkdir(path.c_str(), 0755);
        mounted = mount("tmpfs", path.c_str(), "tmpfs", 0, "size=64k") == 0;
    }
    ~SmallFs()
    {
        if (mounted)
            umount(path.c_str());
    }
    // Takes every free block.
    void fill()
    {
        int fd = open((path + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        char block[512] = {};
        while (write(fd, block, sizeof block) > 0) {
        }
        close(fd);
    }
};

// A damaged record whose file cannot be repaired (the card is full) is
// skipped where it lies: the records after it are still sent, and the line
// is said once.
TEST_F(SpoolFixture, UnrepairableDamageIsSkippedInPlace)
{
    struct Case {
        const char *name;
        bool while_running; // damaged after start-up: found by the replay
        int damaged;
        size_t field; // offset in the record: the header's length, or the body
    } cases[] = {
        {"body damaged before start-up", false, 5, disk_record_overhead + 30},
        {"length damaged before start-up", false, 5, 5},
        {"body damaged while running", true, 5, disk_record_overhead + 30},
        {"length damaged while running", true, 2, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SmallFs card(dir + "/card");
        if (!card.mounted)
            GTEST_SKIP() << "no tmpfs mount here";
        const std::string file = card.path + "/spool-00000001.kwb";
        spool_setup(card.path.c_str(), 32u << 20);
        hold(1, 12);
        card.fill();
        if (!c.while_running) {
            spool_shutdown();
            flip_bits(file, record_of(file, c.damaged) + (off_t)c.field, 0x04);
        }
        Capture cap;
        if (!c.while_running)
            spool_setup(card.path.c_str(), 32u << 20);
        else
            flip_bits(file, record_of(file, c.damaged) + (off_t)c.field, 0x04);
        cap.finish();
        std::string sent = post_and_replay(100, &cap.err);
        EXPECT_EQ(count_of(cap.err, damaged_line(file, 1, disk_record_overhead + 120)), 1u) << cap.err;
        EXPECT_EQ(count_of(cap.err, "INFLUX: Cannot repair spool file " + file + ": No space left on device\n"), 1u)
            << cap.err;
        EXPECT_EQ(cap.err.find("cut"), std::string::npos) << cap.err;
        EXPECT_EQ(sent, joined(1, c.damaged - 1) + joined(c.damaged + 1, 12));
        EXPECT_EQ(spool_held_batches(), 0u);
        EXPECT_EQ(files_in(card.path), std::vector<std::string>{"filler"});
        spool_shutdown();
    }
}

// One replay reaching two files damaged while the daemon runs repairs the
// first and skips the second's damaged record in place.
TEST_F(SpoolFixture, SecondDamagedFileInOneReplayIsSkippedInPlace)
{
    const size_t cap_bytes = 8 * (64 * 1024 + disk_record_overhead); // files of 64 KiB
    spool_setup(dir.c_str(), cap_bytes);
    hold(1, 600);
    ASSERT_EQ(files_in(dir), (std::vector<std::string>{"spool-00000001.kwb", "spool-00000002.kwb"}));
    const std::string first = dir + "/spool-00000001.kwb", second = dir + "/spool-00000002.kwb";
    // The first file holds fewer than 500 batches; one replay takes 546.
    flip_bits(first, record_of(first, 10) + (off_t)disk_record_overhead + 50, 0x01);
    flip_bits(second, record_of(second, 520) + (off_t)disk_record_overhead + 50, 0x01);
    std::string sent, err;
    for (int n = 0; n < 4 && spool_held_batches() > 0; n++)
        sent += post_and_replay(1000 + n, &err);
    const size_t record = disk_record_overhead + 120;
    EXPECT_EQ(count_of(err, damaged_line(first, 1, record)), 1u) << err;
    EXPECT_EQ(count_of(err, damaged_line(second, 1, record)), 1u) << err;
    EXPECT_EQ(err.find("cut"), std::string::npos) << err;
    EXPECT_EQ(sent, joined(1, 9) + joined(11, 519) + joined(521, 600));
    EXPECT_EQ(spool_held_batches(), 0u);
}

// The copy a repair was writing when the daemon died is removed at start-up:
// it holds nothing the file itself does not, and takes room.
TEST_F(SpoolFixture, CopyLeftByAnInterruptedRepairIsRemoved)
{
    copy_witness("kwb1-twelve-120.kwb", dir);
    std::ofstream(dir + "/spool-00000001.kwb.tmp", std::ios::binary)
        << slurp(dir + "/spool-00000001.kwb").substr(0, 500);
    std::ofstream(dir + "/notes.tmp") << "not the spool's";
    Capture cap;
    spool_setup(dir.c_str(), 32u << 20);
    cap.finish();
    EXPECT_EQ(files_in(dir), (std::vector<std::string>{"notes.tmp", "spool-00000001.kwb"}));
    EXPECT_EQ(spool_held_batches(), 12u);
    EXPECT_EQ(post_and_replay(100), joined(1, 12));
}

// The directory is synced after each change of its entries, so that a power
// cut neither brings back a removed file nor loses a new one.
TEST_F(SpoolFixture, DirectoryIsSyncedAfterEachChangeOfItsFiles)
{
    const std::string file = dir + "/spool-00000001.kwb";
    const size_t record = disk_record_overhead + 120;
    struct Case {
        const char *name;
        std::function<void()> before; // unsynced preparation
        std::function<void()> change;
    } cases[] = {
        {"a file created", [&] { spool_setup(dir.c_str(), 32u << 20); }, [&] { hold(1, 1); }},
        {"a file removed once replayed",
         [&] {
             spool_setup(dir.c_str(), 32u << 20);
             hold(1, 2);
         },
         [&] { post_and_replay(10); }},
        {"a damaged end cut at start-up",
         [&] {
             spool_setup(dir.c_str(), 32u << 20);
             hold(1, 3);
             spool_shutdown();
             ASSERT_EQ(truncate(file.c_str(), (off_t)(3 * record - 5)), 0);
         },
         [&] { spool_setup(dir.c_str(), 32u << 20); }},
        {"a file rewritten without a damaged record",
         [&] {
             spool_setup(dir.c_str(), 32u << 20);
             hold(1, 3);
             spool_shutdown();
             flip_bits(file, (off_t)(record + disk_record_overhead + 5), 0x01);
         },
         [&] { spool_setup(dir.c_str(), 32u << 20); }},
        {"a repair's copy removed at start-up", [&] { std::ofstream(file + ".tmp") << "part of a copy"; },
         [&] { spool_setup(dir.c_str(), 32u << 20); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Capture quiet;
        c.before();
        int syncs = directory_syncs;
        c.change();
        quiet.finish();
        EXPECT_GT(directory_syncs - syncs, 0);
        spool_shutdown();
        for (const std::string &name : files_in(dir))
            unlink((dir + "/" + name).c_str());
    }
}

// Several records wiped while the daemon runs (a block of zeros, as an
// unwritten or erased block reads): the line says how many held batches were
// lost, as the held count and the health totals do.
TEST_F(SpoolFixture, WipedStretchIsCountedRecordByRecord)
{
    spool_setup(dir.c_str(), 32u << 20);
    hold(1, 12);
    const std::string file = dir + "/spool-00000001.kwb";
    const off_t from = record_of(file, 3), to = record_of(file, 6);
    {
        int fd = open(file.c_str(), O_WRONLY);
        std::string zeros((size_t)(to - from), '\0');
        ASSERT_EQ(pwrite(fd, zeros.data(), zeros.size(), from), (ssize_t)zeros.size());
        close(fd);
    }
    std::string err;
    EXPECT_EQ(post_and_replay(100, &err), joined(1, 2) + joined(6, 12));
    EXPECT_EQ(err, damaged_line(file, 3, (size_t)(to - from)));
}

// A block that cannot be read (the card answers EIO) costs the records in
// it: the sound records after it are not cut away with it.
TEST_F(SpoolFixture, UnreadableBlockCostsOnlyItsRecords)
{
    spool_setup(dir.c_str(), 32u << 20);
    hold(1, 100);
    spool_shutdown();
    const size_t record = disk_record_overhead + 120;
    unreadable_from = 4096;
    unreadable_to = 8192;
    Capture cap;
    spool_setup(dir.c_str(), 32u << 20);
    cap.finish();
    unreadable_from = unreadable_to = -1;
    EXPECT_EQ(file_size(dir + "/spool-00000001.kwb"), 100 * record) << "nothing is cut while a block cannot be read";
    // records 1-30 lie before the bad block, 62-100 after it
    EXPECT_EQ(spool_held_batches(), 30u + 39u) << cap.err;
    // The 31st record's header reads, and its length leads into the block:
    // what lies there cannot be told apart.
    EXPECT_EQ(cap.err, "INFLUX: Spool file " + dir +
                           "/spool-00000001.kwb is damaged: 1 held batch lost (136 bytes), and 4080 bytes of held "
                           "batches that no header counts\n");
    EXPECT_TRUE(post_and_replay(200) == joined(1, 30) + joined(62, 100));
}

// A write torn by a crash (its take-back failed too) leaves a whole header
// that checks out and a short body, and later records follow it: the
// header's length is not followed past them.
TEST_F(SpoolFixture, TornRecordDoesNotHideTheRecordsAfterIt)
{
    auto crc = [](const void *bytes, size_t len) {
        uint32_t c = 0xFFFFFFFFu;
        for (size_t n = 0; n < len; n++) {
            c ^= ((const unsigned char *)bytes)[n];
            for (int k = 0; k < 8; k++)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        return c ^ 0xFFFFFFFFu;
    };
    spool_setup(dir.c_str(), 32u << 20);
    hold(1, 12);
    spool_shutdown();
    const std::string file = dir + "/spool-00000001.kwb";
    std::string bytes = slurp(file);
    const size_t at = (size_t)record_of(file, 4), next = (size_t)record_of(file, 5);
    // Record 4 was to be a batch of 1000 bytes; 60 of them reached the card.
    std::string torn = body_of(4, 1000);
    uint32_t head[4];
    memcpy(head, "KWB2", 4);
    head[1] = (uint32_t)torn.size();
    head[2] = crc(torn.data(), torn.size());
    head[3] = crc(head, 12);
    std::string record = std::string((const char *)head, sizeof head) + torn.substr(0, 60);
    bytes = bytes.substr(0, at) + record + bytes.substr(next);
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    Capture cap;
    spool_setup(dir.c_str(), 32u << 20);
    cap.finish();
    EXPECT_EQ(cap.err, damaged_line(file, 1, record.size()));
    EXPECT_EQ(spool_held_batches(), 11u);
    EXPECT_EQ(post_and_replay(100), joined(1, 3) + joined(5, 12));
}

// A file of false headers overlapping every 8 bytes, each claiming a 64 KiB
// body (a crafted file, or a card's pattern), is checked with work in
// proportion to its size, not a 64 KiB checksum for every 8 bytes.
TEST_F(SpoolFixture, FileOfOverlappingFalseHeadersIsCheckedCheaply)
{
    const std::string file = dir + "/spool-00000001.kwb";
    const size_t size = 256 * 1024;
    std::string bytes;
    const uint32_t claim = 65528;
    while (bytes.size() < size)
        bytes += std::string("KWB1") + std::string((const char *)&claim, sizeof claim);
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    bytes_read = 0;
    Capture cap;
    spool_setup(dir.c_str(), 32u << 20);
    cap.finish();
    long long read = bytes_read;
    printf("checking a file of %zu bytes of false headers read %lld bytes\n", size, read);
    EXPECT_LT(read, 32LL * (long long)size);
    EXPECT_EQ(spool_held_batches(), 0u);
    EXPECT_NE(cap.err.find(" is damaged: "), std::string::npos) << cap.err;
    EXPECT_TRUE(files_in(dir).empty()) << "a file of nothing but damage is cut to nothing";
}

// At start-up a damaged record is counted by what the file still shows (its
// magic, its length, the lengths that lead to the next sound record), not by
// its size, when the batches differ in size.
TEST_F(SpoolFixture, DamageAtStartUpIsCountedByWhatTheFileShows)
{
    auto size_of = [](int n) { return n % 2 == 1 ? (size_t)3000 : (size_t)120; };
    struct Flip {
        int record;
        size_t at; // within the record
        unsigned char mask;
    };
    struct Case {
        const char *name;
        std::vector<Flip> flips;
    } cases[] = {
        {"a long record's magic", {{5, 0, 0x01}}},
        {"a long record's length", {{5, 5, 0x04}}},
        {"the magics of a long and a short record", {{5, 1, 0x20}, {6, 3, 0x01}}},
        {"the magics of a short and a long record", {{4, 0, 0x80}, {5, 2, 0x02}}},
        {"a long record's length and the next one's magic", {{5, 5, 0x04}, {6, 0, 0x01}}},
        {"a short record's length and the next one's magic", {{4, 5, 0x04}, {5, 1, 0x01}}},
    };
    const std::string file = dir + "/spool-00000001.kwb";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        spool_setup(dir.c_str(), 32u << 20);
        for (int n = 1; n <= 12; n++)
            hold(n, n, size_of(n));
        spool_shutdown();
        std::set<int> lost;
        size_t lost_bytes = 0;
        for (const Flip &f : c.flips) {
            flip_bits(file, record_of(file, f.record) + (off_t)f.at, f.mask);
            if (lost.insert(f.record).second)
                lost_bytes += disk_record_overhead + size_of(f.record);
        }
        Capture cap;
        spool_setup(dir.c_str(), 32u << 20);
        cap.finish();
        EXPECT_EQ(cap.err, damaged_line(file, lost.size(), lost_bytes));
        std::string kept;
        for (int n = 1; n <= 12; n++)
            if (lost.count(n) == 0)
                kept += body_of(n, size_of(n));
        EXPECT_EQ(spool_held_batches(), 12 - lost.size());
        EXPECT_EQ(post_and_replay(100), kept);
        spool_shutdown();
        for (const std::string &name : files_in(dir))
            unlink((dir + "/" + name).c_str());
    }
}

// The bodies of a sound witness file, in order (head: its header's bytes).
std::vector<std::string> witness_bodies(const std::string &bytes, size_t head)
{
    std::vector<std::string> bodies;
    for (size_t at = 0; at + head <= bytes.size();) {
        uint32_t length;
        memcpy(&length, bytes.data() + at + 4, sizeof length);
        bodies.push_back(bytes.substr(at + head, length));
        at += head + length;
    }
    return bodies;
}

// Damage in files of batches of many sizes, as a house writes them, is told
// at start-up by the records it cost: a damaged length costs its record
// alone, and a wipe wide enough to hide whole records is told in bytes.
TEST_F(SpoolFixture, DamagedWitnessFilesTellWhatTheyLost)
{
    struct Case {
        const char *name;
        const char *file;
        size_t head;
        size_t at, wiped; // wiped bytes from at, or 0: the bit `mask` at `at` flipped
        unsigned char mask;
        std::vector<int> lost; // the records that go (from 0)
        std::string told;      // after "is damaged: "
    } cases[] = {
        {"a length that claims past the file's end", "kwb2-five-sizes.kwb", 16, 1258 + 5, 0, 0x04, {3},
         "1 held batch lost (3016 bytes)"},
        {"a length that claims short", "kwb1-five-sizes.kwb", 12, 1246 + 5, 0, 0x02, {3},
         "1 held batch lost (3012 bytes)"},
        {"a wipe that ends inside a body", "kwb2-house.kwb", 16, 690, 64, 0, {0, 1},
         "2 held batches lost (802 bytes)"},
        {"a wipe over the file's start", "kwb2-house.kwb", 16, 0, 512, 0, {0},
         "697 bytes of held batches lost, that no header counts"},
        {"a wipe over a record and the next one's header", "kwb1-house.kwb", 12, 600, 512, 0, {0, 1, 2},
         "1 held batch lost (693 bytes), and 758 bytes of held batches that no header counts"},
    };
    const std::string file = dir + "/spool-00000001.kwb";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = slurp(witness_path(c.file));
        std::vector<std::string> bodies = witness_bodies(bytes, c.head);
        if (c.wiped > 0)
            bytes.replace(c.at, c.wiped, c.wiped, '\0');
        else
            bytes[c.at] = (char)(bytes[c.at] ^ c.mask);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
        Capture cap;
        spool_setup(dir.c_str(), 32u << 20);
        cap.finish();
        std::string told = "INFLUX: Spool file " + file + " is damaged: " + c.told;
        EXPECT_EQ(cap.err.substr(0, told.size()), told) << cap.err;
        std::string kept; // a batch held for the clock of a boot never trusted is not sent
        for (size_t n = 0; n < bodies.size(); n++)
            if (std::find(c.lost.begin(), c.lost.end(), (int)n) == c.lost.end() && bodies[n][0] != '#')
                kept += bodies[n];
        EXPECT_EQ(spool_held_batches(), bodies.size() - c.lost.size());
        EXPECT_EQ(post_and_replay(100), kept);
        spool_shutdown();
        for (const std::string &name : files_in(dir))
            unlink((dir + "/" + name).c_str());
    }
}

// What an unreadable block cost stays lost when the block reads again and
// later damage has the file rewritten: the copy holds what was counted.
TEST_F(SpoolFixture, BlockThatReadsAgainStaysLostThroughARepair)
{
    spool_setup(dir.c_str(), 32u << 20);
    hold(1, 100);
    spool_shutdown();
    const std::string file = dir + "/spool-00000001.kwb";
    unreadable_from = 4096;
    unreadable_to = 8192;
    Capture cap;
    spool_setup(dir.c_str(), 32u << 20);
    cap.finish();
    unreadable_from = unreadable_to = -1;
    ASSERT_EQ(spool_held_batches(), 69u) << cap.err;
    flip_bits(file, record_of(file, 80) + (off_t)disk_record_overhead + 7, 0x01);
    std::string err;
    EXPECT_EQ(post_and_replay(200, &err), joined(1, 30) + joined(62, 79) + joined(81, 100));
    EXPECT_EQ(err, damaged_line(file, 1, disk_record_overhead + 120));
    EXPECT_EQ(spool_held_batches(), 0u);
    EXPECT_TRUE(files_in(dir).empty());
}

} // namespace
