#include "influx_spool.hpp"

#include <algorithm>
#include <cstdio>
#include <sys/types.h>

#include "clock.hpp"
#include "influx_client.hpp"
#include "spool_disk.hpp"
#include "spool_ring.hpp"
#include "stats.hpp"
#include "stop.hpp"

// Replaying a batch twice does no harm: the store keeps one point per series
// and timestamp, so a batch it took while its reply was lost is only written
// over with the same values. The spool therefore prefers sending again to
// losing anything.

static_assert(spool_replay_size <= spool_record_max, "every held batch fits one record");
static_assert(spool_replay_least <= spool_replay_size, "the least replay is a smaller one");
static_assert(spool_replay_size < spool_memory_size, "every held batch fits the memory room");

int spool_disk_retry_s = spool_default_disk_retry_s;

static int spool_on = 0;
static size_t disk_max = 0;       // the cap of the spool directory's files
static bool disk_down = false;    // the directory failed, and has not taken a record since
static int64_t disk_tried_ms = 0; // when it last failed or was tried again
static size_t replay_limit = spool_replay_size;
static char replay_body[spool_replay_size + 1];

size_t spool_replay_limit()
{
    return replay_limit;
}

static size_t kib(size_t bytes)
{
    return (bytes + 1023) / 1024;
}

static const char *batches_word(size_t count)
{
    return count == 1 ? "batch" : "batches";
}

size_t spool_held_batches()
{
    return ring_batches() + disk_batches();
}

size_t spool_held_bytes()
{
    return ring_bytes() + disk_bytes();
}

// The files may lose held batches on their own (a damaged record, a file
// removed behind our back): what a step took away beyond what it was meant
// to, counted so that the totals still add up.
static void count_lost(size_t expected, size_t now)
{
    if (now < expected)
        stats.lost += expected - now;
}

static void report_full(size_t dropped, size_t dropped_bytes)
{
    stats.dropped += dropped;
    if (dropped > 0)
        fprintf(stderr, "INFLUX: Spool full: dropped the %zu oldest held %s (%zu KiB)\n", dropped,
                batches_word(dropped), kib(dropped_bytes));
}

// Drops the oldest files while need more bytes would pass the cap.
static void make_room_on_disk(off_t need)
{
    size_t dropped = 0, dropped_bytes = 0;
    while (disk_segments() > 0 && (size_t)(disk_used() + need) > disk_max)
        disk_drop_oldest(&dropped, &dropped_bytes);
    report_full(dropped, dropped_bytes);
}

// A segment holds an eighth of the cap, so that dropping the oldest when
// full loses no more than that.
static off_t segment_limit(size_t max_bytes)
{
    return (off_t)std::max(max_bytes / 8, spool_replay_size + disk_record_overhead);
}

void spool_setup(const char *dir, size_t max_bytes)
{
    spool_shutdown();
    spool_on = 1;
    if (dir == nullptr || dir[0] == '\0')
        return;
    disk_max = max_bytes;
    if (disk_open(dir, segment_limit(max_bytes)) != 0) {
        disk_down = disk_configured();
        disk_tried_ms = monotonic_ms();
        return;
    }
    stats.held_at_start += disk_batches();
    make_room_on_disk(0);
    size_t held = spool_held_batches();
    if (held > 0)
        printf("INFLUX: %zu held %s (%zu KiB) from an earlier run in %s\n", held, batches_word(held),
               kib(spool_held_bytes()), disk_dir());
}

void spool_shutdown()
{
    disk_close();
    ring_clear();
    spool_on = 0;
    disk_down = false;
    replay_limit = spool_replay_size;
}

static bool hold_on_disk(const char *body, size_t len)
{
    make_room_on_disk((off_t)(disk_record_overhead + len));
    size_t before = disk_batches();
    bool held = disk_append(body, len) == 0;
    count_lost(before + (held ? 1 : 0), disk_batches());
    return held;
}

// Moves what memory holds to the directory, oldest first; false when the
// directory fails on the way (what is not moved stays in memory).
static bool move_memory_to_disk(size_t *moved)
{
    const char *body;
    size_t len;
    while (ring_oldest(&body, &len)) {
        if (!hold_on_disk(body, len))
            return false;
        ring_pop(&len);
        (*moved)++;
    }
    return true;
}

static void hold(const char *body, size_t len)
{
    bool to_disk = disk_writable();
    if (!to_disk && disk_down && monotonic_ms() - disk_tried_ms >= (int64_t)spool_disk_retry_s * 1000) {
        disk_tried_ms = monotonic_ms();
        // A directory that never worked in this run has its files taken up
        // now: an earlier run's.
        size_t before = disk_batches();
        to_disk = disk_retry() == 0;
        if (disk_batches() > before)
            stats.held_at_start += disk_batches() - before;
    }
    if (to_disk) {
        // What memory holds is older than this batch: it goes first.
        size_t moved = 0;
        if (move_memory_to_disk(&moved) && hold_on_disk(body, len)) {
            if (disk_down)
                printf("INFLUX: Spool directory %s works again; moved %zu held %s from memory to it\n", disk_dir(),
                       moved, batches_word(moved));
            disk_down = false;
            return;
        }
        disk_down = true;
        disk_tried_ms = monotonic_ms();
    }
    size_t dropped = 0, dropped_bytes = 0;
    ring_push(body, len, &dropped, &dropped_bytes);
    report_full(dropped, dropped_bytes);
}

void spool_after_failure(const char *body, size_t len, int http_status)
{
    if (!spool_on)
        return;
    if (http_status == 400 || http_status == 422) {
        fprintf(stderr, "INFLUX: Dropped the batch: the store refuses its lines for good (HTTP %d)\n", http_status);
        stats.dropped++;
        return;
    }
    if (len == 0 || len > spool_replay_size)
        return;
    hold(body, len);
    stats.held++;
    printf("INFLUX: Held 1 batch for a later write (%zu held, %zu KiB)\n", spool_held_batches(),
           kib(spool_held_bytes()));
}

// What one replay request takes: the oldest held batches, from the files
// first (memory records are newer than every file's).
struct s_replay_plan {
    s_disk_take disk;
    size_t mem_records;
    size_t total_batches, total_bytes;
};

// Copies the oldest whole batches, at most room bytes, into replay_body;
// returns its length.
static size_t plan_replay(s_replay_plan &plan, size_t room)
{
    plan.mem_records = plan.total_batches = plan.total_bytes = 0;
    size_t held_before = disk_batches();
    size_t used = disk_take_oldest(plan.disk, replay_body, room);
    count_lost(held_before, disk_batches());
    if (!plan.disk.stopped) {
        size_t before = used;
        plan.mem_records = ring_copy_oldest(replay_body, room, &used);
        plan.total_bytes = used - before;
    }
    plan.total_batches = plan.disk.total_batches + plan.mem_records;
    plan.total_bytes += plan.disk.total_bytes;
    replay_body[used] = '\0';
    return used;
}

static void consume(const s_replay_plan &plan)
{
    for (size_t n = 0; n < plan.mem_records; n++) {
        size_t len = 0;
        ring_pop(&len);
    }
    disk_consume(plan.disk);
}

void spool_replay()
{
    // After a stop no replay begins: what is held waits for the next run.
    if (!spool_on || stop_requested() || spool_held_batches() == 0)
        return;
    static s_replay_plan plan; // 64 parts: kept out of the stack
    // The oldest batch goes even when it alone passes the limit of a slow link.
    if (plan_replay(plan, replay_limit) == 0 && plan_replay(plan, spool_replay_size) == 0)
        return;

    s_post_outcome outcome;
    int http_status = 0;
    int result = influx_post_outcome(replay_body, &outcome);
    http_status = outcome.http_status;
    if (result == 0) {
        replay_limit = std::min(replay_limit * 2, spool_replay_size);
        consume(plan);
        stats.replayed += plan.total_batches;
        printf("INFLUX: Replayed %zu held %s (%zu KiB)\n", plan.total_batches, batches_word(plan.total_batches),
               kib(plan.total_bytes));
    } else if (http_status == 400 || http_status == 422) {
        consume(plan);
        stats.dropped += plan.total_batches;
        fprintf(stderr, "INFLUX: Dropped %zu held %s: the store refuses their lines for good (HTTP %d)\n",
                plan.total_batches, batches_word(plan.total_batches), http_status);
    } else {
        if (outcome.timed_out)
            replay_limit = std::max(replay_limit / 2, spool_replay_least);
        fprintf(stderr, "INFLUX: Replay failed; %zu held %s stay for a later write\n", spool_held_batches(),
                batches_word(spool_held_batches()));
    }
}
