#include "influx_spool.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <sys/types.h>

#include "clock.hpp"
#include "influx_client.hpp"
#include "notify.hpp"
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
// A re-stamped line may be longer than it was (a clock reset to 1970 writes
// short times): each line grows by 10 digits at most and is at least 20
// bytes long.
static char restamped_body[spool_replay_size * 2 + 1];

static const char unstamped_mark[] = "#kwharvest unstamped ";
constexpr size_t unstamped_mark_len = sizeof unstamped_mark - 1;
static bool told_unstamped = false;
// Held points of earlier boots dropped since the last line that said so: one
// line for a whole run of them, however many replays it takes.
static unsigned long dropped_untold = 0;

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

void spool_at_stop()
{
    size_t held = ring_batches();
    if (held == 0)
        return;
    fprintf(stderr, "INFLUX: Dropped %zu held %s at the stop (%s)\n", held, batches_word(held),
            disk_configured() ? "the spool directory cannot be used" : "no spool directory");
    // Counted as dropped now, so that the last health object says so.
    stats.dropped += held;
    ring_clear();
}

void spool_shutdown()
{
    // Points dropped for good are said before the daemon goes.
    if (dropped_untold > 0) {
        fprintf(stderr, "INFLUX: Dropped %lu held points of an earlier boot: their time cannot be known\n",
                dropped_untold);
        dropped_untold = 0;
    }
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

void spool_hold_unstamped(const char *body, size_t len, const s_stamp &stamp)
{
    static char record[spool_unstamped_head_max + spool_replay_size];
    if (!spool_on || len == 0 || len > spool_replay_size - spool_unstamped_head_max)
        return;
    int head = snprintf(record, spool_unstamped_head_max,
                        "#kwharvest unstamped boot=%s mono=%" PRId64 " wall=%lld bytes=%zu\n", wall_boot_id(),
                        stamp.mono_ms, stamp.wall, len);
    if (head < 0 || (size_t)head >= spool_unstamped_head_max)
        return;
    memcpy(record + head, body, len);
    if (!told_unstamped) {
        fprintf(stderr, "INFLUX: The clock cannot be trusted yet: points are held until it can\n");
        told_unstamped = true;
    }
    hold(record, (size_t)head + len);
    stats.held++;
    printf("INFLUX: Held 1 batch until the clock can be trusted (%zu held, %zu KiB)\n", spool_held_batches(),
           kib(spool_held_bytes()));
}

long spool_restamp(const char *lines, size_t len, long long stamp, char *out, size_t room)
{
    char time_text[24];
    int time_len = snprintf(time_text, sizeof time_text, "%lld", stamp);
    size_t used = 0;
    size_t at = 0;
    while (at < len) {
        const char *line = lines + at;
        const char *end = (const char *)memchr(line, '\n', len - at);
        size_t line_len = end != nullptr ? (size_t)(end - line) : len - at;
        const char *blank = (const char *)memrchr(line, ' ', line_len);
        size_t keep = blank != nullptr ? (size_t)(blank - line) + 1 : line_len;
        if (used + keep + (size_t)time_len + 2 > room)
            return -1;
        memcpy(out + used, line, keep);
        used += keep;
        if (blank != nullptr) {
            memcpy(out + used, time_text, (size_t)time_len);
            used += (size_t)time_len;
        }
        out[used++] = '\n';
        at += line_len + 1;
    }
    out[used] = '\0';
    return (long)used;
}

// The head of an unstamped batch at text (len bytes on): its fields, and
// false when text is not one.
static bool unstamped_head(const char *text, size_t len, size_t *head_len, char *boot, int64_t *mono, size_t *bytes)
{
    if (len < unstamped_mark_len || memcmp(text, unstamped_mark, unstamped_mark_len) != 0)
        return false;
    const char *end = (const char *)memchr(text, '\n', std::min(len, spool_unstamped_head_max));
    if (end == nullptr)
        return false;
    long long wall;
    int consumed = 0;
    if (sscanf(text, "#kwharvest unstamped boot=%32s mono=%" SCNd64 " wall=%lld bytes=%zu%n", boot, mono, &wall, bytes,
               &consumed) != 4 ||
        text + consumed != end)
        return false;
    *head_len = (size_t)(end - text) + 1;
    return *head_len + *bytes <= len;
}

static unsigned long lines_in(const char *text, size_t len)
{
    unsigned long lines = 0;
    for (size_t n = 0; n < len; n++)
        lines += text[n] == '\n';
    return lines;
}

// Counts the points of one held batch that get their time once the clock is
// trusted: those of a boot whose offset is known.
static void count_placeable(const char *body, size_t len, void *ctx)
{
    char boot[boot_id_size];
    int64_t mono, offset;
    size_t head_len, bytes;
    if (unstamped_head(body, len, &head_len, boot, &mono, &bytes) && wall_boot_offset(boot, &offset))
        *(unsigned long *)ctx += lines_in(body + head_len, bytes);
}

void spool_clock_news(unsigned long own_points)
{
    int64_t moved;
    const char *why;
    if (!wall_clock_trusted() || !wall_clock_trust_news(&moved, &why))
        return;
    unsigned long points = own_points;
    if (spool_on) {
        ring_each(count_placeable, &points);
        disk_each(count_placeable, &points);
    }
    printf("INFLUX: The clock is trusted now (%s): %lu held points re-stamped, the clock moved %lld s %s\n", why,
           points, (long long)(((moved >= 0 ? moved : -moved) + 500) / 1000), moved >= 0 ? "forward" : "back");
    told_unstamped = false;
}

// What re-stamping one replay did.
struct s_restamped {
    unsigned long other_boot_points;
    size_t other_boot_batches, other_boot_bytes;
    bool sent_after_dropped; // a batch that goes follows the last one dropped: their run is over
};

// Gives every unstamped batch in body its true time, by the offset of its
// boot, or leaves it out when its boot's clock was never trusted; the rest
// goes as it is. The length of what is left in restamped_body, or -1 when it
// does not fit.
static long restamp_replay(const char *body, size_t len, s_restamped *done)
{
    *done = s_restamped{};
    size_t used = 0, at = 0;
    while (at < len) {
        char boot[boot_id_size];
        int64_t mono, offset;
        size_t head_len, bytes;
        if (unstamped_head(body + at, len - at, &head_len, boot, &mono, &bytes)) {
            const char *lines = body + at + head_len;
            if (!wall_boot_offset(boot, &offset)) {
                done->other_boot_points += lines_in(lines, bytes);
                done->other_boot_batches++;
                done->other_boot_bytes += head_len + bytes;
                done->sent_after_dropped = false;
            } else {
                long n = spool_restamp(lines, bytes, wall_at(mono, offset), restamped_body + used,
                                       sizeof restamped_body - used);
                if (n < 0)
                    return -1;
                used += (size_t)n;
                done->sent_after_dropped = true;
            }
            at += head_len + bytes;
            continue;
        }
        // Stamped batches up to the next unstamped one, or the end. After a
        // head that does not parse, the lines up to there cannot be placed.
        bool undatable = memcmp(body + at, unstamped_mark, unstamped_mark_len) == 0;
        size_t skip = undatable ? unstamped_mark_len : 0;
        const char *next = (const char *)memmem(body + at + skip, len - at - skip, unstamped_mark, unstamped_mark_len);
        size_t plain = next != nullptr ? (size_t)(next - (body + at)) : len - at;
        if (undatable) {
            unsigned long lines = lines_in(body + at, plain);
            done->other_boot_points += lines > 0 ? lines - 1 : 0; // not its head
            done->other_boot_batches++;
            done->other_boot_bytes += plain;
            done->sent_after_dropped = false;
        } else {
            if (used + plain >= sizeof restamped_body)
                return -1;
            memcpy(restamped_body + used, body + at, plain);
            used += plain;
            done->sent_after_dropped = true;
        }
        at += plain;
    }
    restamped_body[used] = '\0';
    return (long)used;
}

// Counts what re-stamping left out once its replay is consumed; one line
// says how many points of earlier boots went, when their run is over.
static void after_restamp(const s_restamped &done)
{
    stats.dropped += done.other_boot_batches;
    dropped_untold += done.other_boot_points;
    if (dropped_untold > 0 && (done.sent_after_dropped || spool_held_batches() == 0)) {
        fprintf(stderr, "INFLUX: Dropped %lu held points of an earlier boot: their time cannot be known\n",
                dropped_untold);
        dropped_untold = 0;
    }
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

// A replay that holds something to send after what cannot be placed is
// dropped: the body, and what it sends. 0 when nothing is held any more, -1
// when the held batches cannot be re-stamped (they stay).
static long plan_sendable(s_replay_plan &plan, s_restamped *done, const char **body)
{
    *done = s_restamped{};
    // Every batch of a plan may be of a boot that cannot be placed: those
    // go, and the next plan is looked at, up to what is held now.
    for (size_t rounds = spool_held_batches(); rounds > 0; rounds--) {
        notify_watchdog();
        // The oldest batch goes even when it alone passes the limit of a slow link.
        size_t planned = plan_replay(plan, replay_limit);
        if (planned == 0)
            planned = plan_replay(plan, spool_replay_size);
        if (planned == 0)
            return 0;
        *body = replay_body;
        if (memmem(replay_body, planned, unstamped_mark, unstamped_mark_len) == nullptr) {
            // Stamped batches follow what was dropped: that run is over.
            done->sent_after_dropped = true;
            return (long)planned;
        }
        long restamped = restamp_replay(replay_body, planned, done);
        if (restamped < 0) {
            // Never sent with a time it cannot stand behind; the spool's
            // byte cap is what finally lets it go.
            fprintf(stderr, "INFLUX: Held batches waiting for their time cannot be re-stamped; they stay\n");
            return -1;
        }
        *body = restamped_body;
        if (restamped > 0)
            return restamped;
        // Nothing to send: what it held is gone.
        consume(plan);
        after_restamp(*done);
        *done = s_restamped{};
        if (stop_requested())
            return 0;
    }
    return 0;
}

void spool_replay()
{
    // After a stop no replay begins: what is held waits for the next run.
    if (!spool_on || stop_requested() || !wall_clock_trusted() || spool_held_batches() == 0)
        return;
    static s_replay_plan plan; // 64 parts: kept out of the stack
    s_restamped done;
    const char *body = nullptr;
    if (plan_sendable(plan, &done, &body) <= 0)
        return;
    // What goes: the plan less the batches left out.
    size_t sent_batches = plan.total_batches - done.other_boot_batches;
    size_t sent_bytes = plan.total_bytes - std::min(plan.total_bytes, done.other_boot_bytes);

    s_post_outcome outcome;
    int http_status = 0;
    int result = influx_post_outcome(body, &outcome);
    http_status = outcome.http_status;
    if (result == 0) {
        replay_limit = std::min(replay_limit * 2, spool_replay_size);
        consume(plan);
        stats.replayed += sent_batches;
        printf("INFLUX: Replayed %zu held %s (%zu KiB)\n", sent_batches, batches_word(sent_batches), kib(sent_bytes));
        after_restamp(done);
    } else if (http_status == 400 || http_status == 422) {
        consume(plan);
        stats.dropped += sent_batches;
        fprintf(stderr, "INFLUX: Dropped %zu held %s: the store refuses their lines for good (HTTP %d)\n", sent_batches,
                batches_word(sent_batches), http_status);
        after_restamp(done);
    } else {
        if (outcome.timed_out)
            replay_limit = std::max(replay_limit / 2, spool_replay_least);
        fprintf(stderr, "INFLUX: Replay failed; %zu held %s stay for a later write\n", spool_held_batches(),
                batches_word(spool_held_batches()));
    }
}
