// The spool's record format on its own: the witness files read whole, and
// every single-bit flip and every wiped or erased stretch of them counted
// exactly.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "spool_record.hpp"
#include "support.hpp"

using namespace kwtest;

namespace
{

std::string witness(const char *name)
{
    return slurp(std::string(KWHARVEST_SPOOL_FILES) + "/" + name);
}

// Where each record of a sound file starts, and where the last one ends.
std::vector<off_t> record_starts(int fd, off_t size)
{
    static char body[spool_record_max];
    std::vector<off_t> starts;
    s_record r;
    for (off_t at = 0; at < size && record_at(fd, at, size, &r, body); at = record_end(r))
        starts.push_back(at);
    return starts;
}

// What a reader makes of a file: the sound records it finds (where they
// start), and what the damaged stretches between them are counted as.
struct s_reading {
    std::vector<off_t> sound;
    size_t lost;
    off_t lost_bytes, uncounted_bytes;
};

s_reading read_file(int fd, off_t size)
{
    static char body[spool_record_max];
    s_reading got{{}, 0, 0, 0};
    s_record r;
    for (off_t at = 0; at < size;) {
        if (record_at(fd, at, size, &r, body)) {
            got.sound.push_back(at);
            at = record_end(r);
            continue;
        }
        off_t next = record_past_damage(fd, at, size);
        s_damage_count count = record_damage_count(fd, at, next, size);
        got.lost += count.batches;
        got.uncounted_bytes += count.uncounted_bytes;
        got.lost_bytes += next - at;
        at = next;
    }
    return got;
}

// The shortest record the daemon writes (a header and a point line) and the
// magic and length of the next: a wipe that reaches into a header and holds
// as much after its start may hide whole records (and a length it cut), and
// only its bytes can be told.
constexpr off_t hiding_wipe = 12 + 40 + 8;

struct Tally {
    size_t cases = 0, exact = 0, in_bytes = 0, wrong = 0;
};

// Puts `bytes` changed by `mutate` into fd, reads it, and checks it against
// what really changed: every record whose bytes are untouched is found
// sound, every other one is counted lost, exactly; only a wipe wide enough to
// hide records, or garbage over a header's place, may be said in bytes
// instead, and then as exactly the bytes of the records it cost.
// Only the changed bytes, [from, to), are written to fd, and put back after.
void check_case(int fd, const std::string &pristine, const std::vector<off_t> &starts, const std::string &bytes,
                off_t from, off_t to, bool wiped, bool garbage, Tally &tally, const std::string &what)
{
    off_t size = (off_t)bytes.size();
    if (pwrite(fd, bytes.data() + from, (size_t)(to - from), from) != to - from)
        FAIL() << "cannot write the case";
    off_t wipe_from = wiped ? from : -1, wipe_to = wiped ? to : -1;
    std::vector<off_t> intact;
    size_t lost = 0;
    off_t lost_bytes = 0;
    bool may_hide = false;
    for (size_t k = 0; k < starts.size(); k++) {
        off_t end = k + 1 < starts.size() ? starts[k + 1] : size;
        if (pristine.compare((size_t)starts[k], (size_t)(end - starts[k]), bytes, (size_t)starts[k],
                             (size_t)(end - starts[k])) == 0) {
            intact.push_back(starts[k]);
            continue;
        }
        lost++;
        lost_bytes += end - starts[k];
        may_hide = may_hide ||
                   (wipe_from < starts[k] + (off_t)disk_record_overhead && wipe_to >= starts[k] + hiding_wipe) ||
                   (garbage && from < starts[k] + (off_t)disk_record_overhead && to > starts[k]);
    }
    s_reading got = read_file(fd, size);
    if (pwrite(fd, pristine.data() + from, (size_t)(to - from), from) != to - from)
        FAIL() << "cannot put the witness back";
    tally.cases++;
    bool sound_right = got.sound == intact && got.lost_bytes == lost_bytes;
    if (sound_right && got.uncounted_bytes == 0 && got.lost == lost) {
        tally.exact++;
    } else if (sound_right && may_hide && got.uncounted_bytes > 0 && got.lost < lost) {
        tally.in_bytes++;
    } else {
        if (tally.wrong++ < 10)
            ADD_FAILURE() << what << ": " << got.sound.size() << " sound of " << intact.size() << " intact, "
                          << got.lost << " lost of " << lost << " (" << got.lost_bytes << " of " << lost_bytes
                          << " bytes, " << got.uncounted_bytes << " uncounted)";
    }
}

// Every single-bit flip and every wiped stretch (zeroed, or erased to 0xFF)
// of 64 and of 512 bytes, at every place, of witness files whose batches have five sizes, as a
// house writes them: normal passes, inverter rows, quality points.
TEST(SpoolRecordSweep, EveryFlipAndWipeOfTheWitnessFilesIsCountedExactly)
{
    std::string garbage(512, '\0');
    uint32_t x = 2463534242u;
    for (char &b : garbage) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = (char)x;
    }
    struct Case {
        const char *file;
        size_t records;
    } cases[] = {
        {"kwb1-house.kwb", 7},
        {"kwb2-house.kwb", 7},
        {"kwb1-five-sizes.kwb", 5},
        {"kwb2-five-sizes.kwb", 5},
    };
    int fd = memfd_create("spool-sweep", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto began = std::chrono::steady_clock::now();
    Tally all;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        const std::string pristine = witness(c.file);
        ASSERT_FALSE(pristine.empty());
        const off_t size = (off_t)pristine.size();
        ASSERT_EQ(ftruncate(fd, size), 0);
        ASSERT_EQ(pwrite(fd, pristine.data(), pristine.size(), 0), (ssize_t)pristine.size());
        const std::vector<off_t> starts = record_starts(fd, size);
        ASSERT_EQ(starts.size(), c.records) << "the witness reads whole";
        Tally tally;
        std::string bytes = pristine;
        for (off_t at = 0; at < size; at++)
            for (int bit = 0; bit < 8; bit++) {
                bytes[(size_t)at] = (char)(pristine[(size_t)at] ^ (1 << bit));
                check_case(fd, pristine, starts, bytes, at, at + 1, false, false, tally,
                           "bit " + std::to_string(bit) + " of byte " + std::to_string(at));
                bytes[(size_t)at] = pristine[(size_t)at];
            }
        size_t flips_in_bytes = tally.in_bytes;
        printf("%s flips: %zu cases, %zu exact\n", c.file, tally.cases, tally.exact);
        // A zeroed or unwritten block reads NULs, an erased flash block 0xFF;
        // 1 stands for garbage (another file's bytes written over the file).
        for (char fill : {'\0', '\xFF', '\x01'})
            for (off_t width : {(off_t)64, (off_t)512}) {
                Tally before = tally;
                for (off_t at = 0; at < size; at++) {
                    off_t to = std::min(size, at + width);
                    if (fill == '\x01')
                        for (off_t k = at; k < to; k++)
                            bytes[(size_t)k] = garbage[(size_t)(k - at)];
                    else
                        bytes.replace((size_t)at, (size_t)(to - at), (size_t)(to - at), fill);
                    check_case(fd, pristine, starts, bytes, at, to, fill != '\x01', fill == '\x01', tally,
                               std::to_string(width) + " bytes of " + std::to_string((unsigned char)fill) + " at " +
                                   std::to_string(at));
                    bytes.replace((size_t)at, (size_t)(to - at), pristine, (size_t)at, (size_t)(to - at));
                }
                printf("%s wipes of %lld bytes of %u: %zu cases, %zu exact, %zu in bytes\n", c.file, (long long)width,
                       (unsigned char)fill, tally.cases - before.cases, tally.exact - before.exact,
                       tally.in_bytes - before.in_bytes);
            }
        EXPECT_EQ(flips_in_bytes, 0u) << "a flipped bit is always counted";
        printf("%s: %zu cases, %zu counted exactly, %zu said in bytes (a wipe that may hide records), %zu wrong\n",
               c.file, tally.cases, tally.exact, tally.in_bytes, tally.wrong);
        all.cases += tally.cases;
        all.exact += tally.exact;
        all.in_bytes += tally.in_bytes;
        all.wrong += tally.wrong;
    }
    close(fd);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    printf("sweep: %zu cases, %zu counted exactly, %zu said in bytes, %zu wrong, %.2f s\n", all.cases, all.exact,
           all.in_bytes, all.wrong, seconds);
    EXPECT_EQ(all.wrong, 0u);
}

} // namespace
