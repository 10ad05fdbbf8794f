#include "influx_spool.hpp"

#include <algorithm>
#include <cstdio>
#include <sys/types.h>

#include "influx_client.hpp"
#include "spool_disk.hpp"
#include "spool_ring.hpp"

// Replaying a batch twice does no harm: the store keeps one point per series
// and timestamp, so a batch it took while its reply was lost is only written
// over with the same values. The spool therefore prefers sending again to
// losing anything.

static_assert(spool_replay_size <= spool_record_max, "every held batch fits one record");
static_assert(spool_replay_size < spool_memory_size, "every held batch fits the memory room");

static int spool_on = 0;
static size_t disk_max = 0; // the cap of the spool directory's files
static char replay_body[spool_replay_size + 1];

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

static void report_full(size_t dropped, size_t dropped_bytes)
{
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
    if (disk_open(dir, segment_limit(max_bytes)) != 0)
        return;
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
}

static void hold(const char *body, size_t len)
{
    if (disk_writable()) {
        make_room_on_disk((off_t)(disk_record_overhead + len));
        size_t dropped = 0, dropped_bytes = 0;
        int written = disk_append(body, len, &dropped, &dropped_bytes);
        report_full(dropped, dropped_bytes);
        if (written == 0)
            return;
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
        return;
    }
    if (len == 0 || len > spool_replay_size)
        return;
    hold(body, len);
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

// Copies the oldest whole batches into replay_body; returns its length.
static size_t plan_replay(s_replay_plan &plan)
{
    plan = s_replay_plan{};
    size_t used = disk_take_oldest(plan.disk, replay_body, spool_replay_size);
    if (!plan.disk.stopped) {
        size_t before = used;
        plan.mem_records = ring_copy_oldest(replay_body, spool_replay_size, &used);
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
    if (!spool_on || spool_held_batches() == 0)
        return;
    s_replay_plan plan;
    if (plan_replay(plan) == 0)
        return;

    int http_status = 0;
    if (influx_post(replay_body, &http_status) == 0) {
        consume(plan);
        printf("INFLUX: Replayed %zu held %s (%zu KiB)\n", plan.total_batches, batches_word(plan.total_batches),
               kib(plan.total_bytes));
    } else if (http_status == 400 || http_status == 422) {
        consume(plan);
        fprintf(stderr, "INFLUX: Dropped %zu held %s: the store refuses their lines for good (HTTP %d)\n",
                plan.total_batches, batches_word(plan.total_batches), http_status);
    } else {
        fprintf(stderr, "INFLUX: Replay failed; %zu held %s stay for a later write\n", spool_held_batches(),
                batches_word(spool_held_batches()));
    }
}
