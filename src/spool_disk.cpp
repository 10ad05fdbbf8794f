#include "spool_disk.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "notify.hpp"
#include "spool_record.hpp"

// ---- state ----

// A table that grows as it needs (the spool's files have no count limit of
// their own, only the byte cap): plain memory, no exceptions.
template <typename T> struct s_table {
    T *items = nullptr;
    size_t count = 0, room = 0;
    size_t size() const { return count; }
    bool empty() const { return count == 0; }
    T &operator[](size_t n) { return items[n]; }
    T &back() { return items[count - 1]; }
    void clear() { count = 0; }
    void pop_back() { count--; }
    void erase(size_t n)
    {
        memmove(&items[n], &items[n + 1], sizeof(T) * (count - n - 1));
        count--;
    }
    // false when there is no memory for it
    bool push_back(const T &item)
    {
        if (count == room) {
            size_t more = room == 0 ? 16 : room * 2;
            T *grown = (T *)realloc(items, sizeof(T) * more);
            if (grown == nullptr)
                return false;
            items = grown;
            room = more;
        }
        items[count++] = item;
        return true;
    }
};

// Numbered segment files, oldest first; the newest is appended to.
struct s_segment {
    unsigned seq;
    off_t read_at;         // the first record not yet replayed
    off_t size;            // bytes in the file
    size_t batches, bytes; // not yet replayed
    off_t lost_bytes;      // damage after read_at already said, left in place
};
static char spool_dir[PATH_MAX];
// A segment's path: the directory, a slash and "spool-NNNNNNNN.kwb".
constexpr size_t segment_path_size = PATH_MAX + 32;
static int writable = 0;
static bool loaded = false;   // the files of the directory were picked up
static bool reported = false; // the directory's failure was said
static off_t segment_limit = 0;
static s_table<s_segment> segs;
static int write_fd = -1; // the newest segment, open while it is appended to
static unsigned next_seq = 1;
// A record's body while the files are checked or repaired.
static char scratch[spool_record_max];

// A damaged stretch of a file, [at, next): where its last check found damage
// and where reading goes on after it.
struct s_stretch {
    unsigned seq;
    off_t at, next;
};
// The stretches left in place (not cut, not rewritten away): what their
// check counted as lost stays lost, read again or not (a block that failed
// once may read the next time).
static s_table<s_stretch> kept;

static void forget_damage(unsigned seq)
{
    for (size_t k = kept.size(); k-- > 0;)
        if (kept[k].seq == seq)
            kept.erase(k);
}

// Where reading goes on when a stretch left in place starts at `at`, else -1.
static off_t kept_damage_at(unsigned seq, off_t at)
{
    for (size_t k = 0; k < kept.size(); k++)
        if (kept[k].seq == seq && kept[k].at == at)
            return kept[k].next;
    return -1;
}

static void segment_path(char *path, size_t size, unsigned seq)
{
    snprintf(path, size, "%s/spool-%08u.kwb", spool_dir, seq);
}

// Makes the directory's entries durable after a file was created, renamed,
// cut or removed: without it a power cut can bring back a file that was
// replayed (sent twice: harmless) or lose one just made (held batches lost).
// A failure here is not said: the next write to the card says it.
static void sync_dir()
{
    int fd = open(spool_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    if (fsync(fd) != 0) {
        // see above
    }
    close(fd);
}

bool disk_configured()
{
    return spool_dir[0] != '\0';
}

bool disk_writable()
{
    return writable != 0;
}

const char *disk_dir()
{
    return spool_dir;
}

size_t disk_segments()
{
    return segs.size();
}

off_t disk_used()
{
    off_t used = 0;
    for (size_t n = 0; n < segs.size(); n++)
        used += segs[n].size;
    return used;
}

size_t disk_batches()
{
    size_t held = 0;
    for (size_t n = 0; n < segs.size(); n++)
        held += segs[n].batches;
    return held;
}

size_t disk_bytes()
{
    size_t held = 0;
    for (size_t n = 0; n < segs.size(); n++)
        held += segs[n].bytes;
    return held;
}

static const char *batches_word(size_t count)
{
    return count == 1 ? "batch" : "batches";
}

// ---- segments ----

static void close_write_segment()
{
    if (write_fd >= 0)
        close(write_fd);
    write_fd = -1;
}

// Removes segment n's file and forgets it.
static void remove_segment(size_t n)
{
    char path[segment_path_size];
    segment_path(path, sizeof path, segs[n].seq);
    if (n + 1 == segs.size())
        close_write_segment();
    if (unlink(path) != 0 && errno != ENOENT)
        fprintf(stderr, "INFLUX: Cannot remove spool file %s: %s\n", path, strerror(errno));
    sync_dir();
    forget_damage(segs[n].seq);
    segs.erase(n);
}

void disk_drop_oldest(size_t *dropped, size_t *dropped_bytes)
{
    *dropped += segs[0].batches;
    *dropped_bytes += segs[0].bytes;
    remove_segment(0);
}

static void disk_unusable(const char *what, int err)
{
    close_write_segment();
    writable = 0;
    if (!reported)
        fprintf(stderr, "INFLUX: Spool directory %s cannot be used (%s: %s); holding batches in memory\n", spool_dir,
                what, strerror(err));
    reported = true;
}

// ---- checking and repair ----

// What a walk over a file's records found.
struct s_walk {
    size_t batches, bytes; // sound records
    size_t lost;           // damaged records its headers tell
    off_t lost_bytes;      // all damaged bytes
    off_t uncounted_bytes; // of those, where no header tells how many records
    off_t first_damage; // -1: none
    off_t last_good;    // the end of the last sound record
    bool unreadable;    // part of the file could not be read
};

// The damaged stretches the last walk found.
static s_table<s_stretch> stretches;

// Walks the records of segment seq's fd from `from` to size; after a record
// that does not check out, the walk goes on at the next sound record, and
// damage left in place stays damage. The damaged stretches are counted once
// the walk is over.
static s_walk walk_records(int fd, unsigned seq, off_t from, off_t size)
{
    stretches.clear();
    record_read_failed = false;
    s_walk w{0, 0, 0, 0, 0, -1, from, false};
    s_record r;
    for (off_t at = from; at < size;) {
        off_t kept_next = kept_damage_at(seq, at);
        if (kept_next < 0 && record_at(fd, at, size, &r, scratch)) {
            at = record_end(r);
            w.batches++;
            w.bytes += r.length;
            w.last_good = at;
            continue;
        }
        if (w.first_damage < 0)
            w.first_damage = at;
        off_t next = kept_next >= 0 ? kept_next : record_past_damage(fd, at, size);
        if (!stretches.push_back(s_stretch{seq, at, next}))
            w.lost++; // no memory to tell its records apart: counted as one
        w.lost_bytes += next - at;
        at = next;
    }
    for (size_t k = 0; k < stretches.size(); k++) {
        s_damage_count c = record_damage_count(fd, stretches[k].at, stretches[k].next, size);
        w.lost += c.batches;
        w.uncounted_bytes += c.uncounted_bytes;
    }
    w.unreadable = record_read_failed;
    return w;
}

// Says what damage cost: the batches its headers tell, and apart the bytes
// where none can tell how many batches they held.
static void report_damage(const char *path, size_t lost, off_t bytes, off_t uncounted)
{
    if (uncounted == 0)
        fprintf(stderr, "INFLUX: Spool file %s is damaged: %zu held %s lost (%lld bytes)\n", path, lost,
                batches_word(lost), (long long)bytes);
    else if (lost > 0)
        fprintf(stderr,
                "INFLUX: Spool file %s is damaged: %zu held %s lost (%lld bytes), and %lld bytes of held batches "
                "that no header counts\n",
                path, lost, batches_word(lost), (long long)(bytes - uncounted), (long long)uncounted);
    else
        fprintf(stderr, "INFLUX: Spool file %s is damaged: %lld bytes of held batches lost, that no header counts\n",
                path, (long long)uncounted);
}

// Writes the sound records of fd from `from` on, in the current format, to a
// new file that takes path's place: exactly those the walk just counted, its
// stretches left out whatever they read now. 0, or -1 (path is then left as
// it was).
static int rewrite_sound(int fd, const char *path, off_t from, off_t size)
{
    char tmp[segment_path_size + 8];
    snprintf(tmp, sizeof tmp, "%s.tmp", path);
    int out = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0)
        return -1;
    bool ok = true;
    s_record r;
    size_t k = 0; // the next stretch of the walk
    for (off_t at = from; at < size && ok;) {
        if (k < stretches.size() && stretches[k].at == at) {
            at = stretches[k++].next;
        } else if (record_at(fd, at, size, &r, scratch)) {
            s_record_header h = record_header_for(scratch, r.length);
            iovec parts[2] = {{&h, sizeof h}, {scratch, r.length}};
            ssize_t wrote = writev(out, parts, 2);
            ok = wrote == (ssize_t)(sizeof h + r.length);
            if (!ok && wrote >= 0)
                errno = ENOSPC; // a short write is a full card
            at = record_end(r);
        } else {
            ok = false; // sound a moment ago: the copy would not hold what was counted
            errno = EIO;
        }
    }
    ok = ok && fsync(out) == 0;
    int err = errno;
    close(out);
    if (!ok || rename(tmp, path) != 0) {
        err = ok ? errno : err;
        unlink(tmp);
        errno = err;
        return -1;
    }
    sync_dir();
    return 0;
}

// Cuts path down to `at` bytes, for good. 0, or -1 after one line.
static int cut_file(const char *path, off_t at)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    bool ok = fd >= 0 && ftruncate(fd, at) == 0 && fsync(fd) == 0;
    if (!ok)
        fprintf(stderr, "INFLUX: Cannot cut spool file %s: %s\n", path, strerror(errno));
    if (fd >= 0)
        close(fd);
    sync_dir();
    return ok ? 0 : -1;
}

// What check_segment did.
enum check_result { check_unreadable = -1, check_done = 0, check_rewrote = 1 };

// Checks segment n from `from` on, says what damage is new since its last
// check, and repairs it: a damaged end is cut away; damage with sound
// records after it is rewritten without it when may_rewrite (the records
// before `from`, replayed already, go too). Damage that stays is skipped in
// place when read, and so is all damage of a file that could not be read
// whole: a read error is no damaged end, and what a failed read hid may read
// again. Its counts are set anew; when `counted`, its batches were known
// before, and the line says exactly how many the damage took. check_rewrote
// when a copy was tried.
static check_result check_segment(size_t n, off_t from, bool may_rewrite, bool counted)
{
    s_segment &seg = segs[n];
    char path[segment_path_size];
    segment_path(path, sizeof path, seg.seq);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        if (fd >= 0)
            close(fd);
        return check_unreadable;
    }
    s_walk w = walk_records(fd, seg.seq, from, st.st_size);
    check_result result = check_done;
    // Damage left in place was said when it was found: only what is new is said.
    size_t lost = counted ? seg.batches - std::min(seg.batches, w.batches) : w.lost;
    off_t uncounted = counted ? 0 : w.uncounted_bytes;
    bool news = lost > 0 || uncounted > 0;
    if (news)
        report_damage(path, lost, w.lost_bytes - (counted ? std::min(w.lost_bytes, seg.lost_bytes) : 0), uncounted);
    seg.read_at = from;
    seg.size = st.st_size;
    seg.batches = w.batches;
    seg.bytes = w.bytes;
    seg.lost_bytes = w.lost_bytes;
    forget_damage(seg.seq);
    bool left = w.first_damage >= 0; // the damage stays in the file
    if (w.first_damage >= 0 && !w.unreadable) {
        bool is_newest = n + 1 == segs.size() && write_fd >= 0;
        if (w.last_good <= w.first_damage) {
            // Only a damaged end: cut it away.
            if (cut_file(path, w.first_damage) == 0) {
                seg.size = w.first_damage;
                seg.lost_bytes = 0;
                left = false;
            }
        } else if (may_rewrite) {
            result = check_rewrote;
            if (rewrite_sound(fd, path, from, st.st_size) == 0) {
                seg.read_at = 0;
                seg.size = (off_t)(w.batches * disk_record_overhead + w.bytes);
                seg.lost_bytes = 0;
                left = false;
                if (is_newest) {
                    close_write_segment();
                    write_fd = open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
                }
            } else if (news) {
                fprintf(stderr, "INFLUX: Cannot repair spool file %s: %s\n", path, strerror(errno));
            }
        }
    }
    // Without memory to keep them, damaged stretches are found again when read.
    for (size_t k = 0; left && k < stretches.size() && kept.push_back(stretches[k]); k++) {
    }
    close(fd);
    return result;
}

// Picks up the segments an earlier run left, oldest first, and appends to
// the newest while it has room: restarts add no files.
static void load_segments()
{
    DIR *dir = opendir(spool_dir);
    if (dir == nullptr) {
        disk_unusable("open", errno);
        return;
    }
    static s_table<unsigned> found;
    found.clear();
    bool removed = false;
    while (dirent *entry = readdir(dir)) {
        unsigned seq = 0;
        char tail[8] = "";
        if (sscanf(entry->d_name, "spool-%8u.%7s", &seq, tail) != 2)
            continue;
        if (strcmp(tail, "kwb.tmp") == 0 && strlen(entry->d_name) == strlen("spool-00000000.kwb.tmp")) {
            // A repair's copy, cut short by a crash: its file is whole, and
            // the copy only takes room.
            char path[segment_path_size + 8];
            int len = snprintf(path, sizeof path, "%s/%s", spool_dir, entry->d_name);
            if (len > 0 && (size_t)len < sizeof path && unlink(path) == 0)
                removed = true;
            continue;
        }
        if (strcmp(tail, "kwb") != 0 || strlen(entry->d_name) != strlen("spool-00000000.kwb"))
            continue;
        next_seq = std::max(next_seq, seq + 1);
        if (!found.push_back(seq)) {
            closedir(dir);
            disk_unusable("list the files", ENOMEM);
            return;
        }
    }
    closedir(dir);
    if (removed)
        sync_dir();
    std::sort(found.items, found.items + found.count);

    for (size_t k = 0; k < found.size(); k++) {
        unsigned seq = found[k];
        if (!segs.push_back(s_segment{seq, 0, 0, 0, 0, 0})) {
            disk_unusable("list the files", ENOMEM);
            return;
        }
        char path[segment_path_size];
        segment_path(path, sizeof path, seq);
        if (check_segment(segs.size() - 1, 0, true, false) == check_unreadable) {
            fprintf(stderr, "INFLUX: Cannot read spool file %s: %s\n", path, strerror(errno));
            segs.pop_back();
            continue;
        }
        if (segs.back().size == 0) {
            unlink(path);
            sync_dir();
            forget_damage(seq);
            segs.pop_back();
        }
    }
    loaded = true;
}

int disk_open(const char *dir, off_t segment_bytes)
{
    disk_close();
    if (snprintf(spool_dir, sizeof spool_dir, "%s", dir) >= (int)sizeof spool_dir) {
        spool_dir[0] = '\0';
        fprintf(stderr, "INFLUX: Spool directory path is too long; holding batches in memory\n");
        return -1;
    }
    segment_limit = segment_bytes;
    return disk_retry() == 0 ? 0 : -1;
}

int disk_retry()
{
    struct stat st;
    if (stat(spool_dir, &st) != 0) {
        disk_unusable("stat", errno);
        return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
        disk_unusable("stat", ENOTDIR);
        return -1;
    }
    if (access(spool_dir, W_OK | X_OK) != 0) {
        disk_unusable("access", errno);
        return -1;
    }
    writable = 1;
    if (!loaded)
        load_segments();
    return writable ? 0 : -1;
}

void disk_close()
{
    close_write_segment();
    writable = 0;
    loaded = false;
    reported = false;
    segs.clear();
    kept.clear();
    next_seq = 1;
    spool_dir[0] = '\0';
}

// Opens the newest segment for appending when it has room for need more
// bytes and its file is still there, else starts a new one. false after
// reporting the failure.
static bool open_write_segment(off_t need)
{
    if (write_fd >= 0) {
        struct stat st;
        bool gone = fstat(write_fd, &st) != 0 || st.st_nlink == 0;
        if (!gone && segs.back().size + need <= segment_limit)
            return true;
        close_write_segment();
        if (gone) {
            // Removed behind our back: what it held is lost, the next record starts a new file.
            char path[segment_path_size];
            segment_path(path, sizeof path, segs.back().seq);
            fprintf(stderr, "INFLUX: Spool file %s is gone: %zu held %s lost\n", path, segs.back().batches,
                    batches_word(segs.back().batches));
            forget_damage(segs.back().seq);
            segs.pop_back();
        }
    } else if (!segs.empty() && segs.back().size + need <= segment_limit) {
        char path[segment_path_size];
        segment_path(path, sizeof path, segs.back().seq);
        write_fd = open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
        if (write_fd >= 0)
            return true;
    }
    char path[segment_path_size];
    segment_path(path, sizeof path, next_seq);
    write_fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
    if (write_fd < 0) {
        disk_unusable("create a file", errno);
        return false;
    }
    if (!segs.push_back(s_segment{next_seq, 0, 0, 0, 0, 0})) {
        close_write_segment();
        unlink(path);
        disk_unusable("track a new file", ENOMEM);
        return false;
    }
    sync_dir();
    next_seq++;
    return true;
}

int disk_append(const char *body, size_t len)
{
    off_t need = (off_t)(sizeof(s_record_header) + len);
    if (!open_write_segment(need))
        return -1;

    s_segment &seg = segs.back();
    s_record_header h = record_header_for(body, len);
    iovec parts[2] = {{&h, sizeof h}, {const_cast<char *>(body), len}};
    ssize_t written = writev(write_fd, parts, 2);
    if (written != need) {
        int err = written < 0 ? errno : ENOSPC;
        // A part-written record is taken back; had that failed, the checksum
        // would keep it from ever being sent.
        if (ftruncate(write_fd, seg.size) != 0) {
            // nothing more to do: the next start-up cuts it away
        }
        if (seg.size == 0) {
            char path[segment_path_size];
            segment_path(path, sizeof path, seg.seq);
            close_write_segment();
            unlink(path);
            sync_dir();
            segs.pop_back();
        }
        disk_unusable("write", err);
        return -1;
    }
    seg.size += need;
    seg.batches++;
    seg.bytes += len;
    reported = false; // a later failure is news again
    return 0;
}

size_t disk_take_oldest(s_disk_take &take, char *out, size_t room)
{
    size_t used = 0;
    take.part_count = 0;
    take.total_batches = take.total_bytes = 0;
    take.stopped = false;
    // One copy a take, so that a replay rewrites at most one file; damage a
    // take meets after that is skipped in place, and repaired by a later one.
    bool rewrote = false;
    bool checked = false; // segment n was checked in this take: its damage is skipped
    for (size_t n = 0; n < segs.size() && !take.stopped;) {
        char path[segment_path_size];
        segment_path(path, sizeof path, segs[n].seq);
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            // Removed behind our back: forgotten, so that it blocks nothing newer.
            fprintf(stderr, "INFLUX: Spool file %s is gone: %zu held %s lost\n", path, segs[n].batches,
                    batches_word(segs[n].batches));
            if (n + 1 == segs.size())
                close_write_segment();
            forget_damage(segs[n].seq);
            segs.erase(n);
            checked = false;
            continue;
        }
        if (fd < 0) {
            fprintf(stderr, "INFLUX: Cannot read spool file %s: %s\n", path, strerror(errno));
            take.stopped = true; // what it holds stays, and nothing newer goes before it
            break;
        }
        s_take_part part{segs[n].seq, segs[n].read_at, 0, 0, 0};
        bool again = false;
        for (off_t at = segs[n].read_at; at < segs[n].size;) {
            // Damage left in place is stepped over where its check found it.
            off_t kept_next = kept_damage_at(segs[n].seq, at);
            if (kept_next >= 0) {
                part.lost_bytes += kept_next - at;
                at = part.read_to = kept_next;
                continue;
            }
            s_record r;
            bool header_ok = record_header_at(fd, at, segs[n].size, &r);
            if (header_ok && used + r.length > room) {
                take.stopped = true;
                break;
            }
            if (header_ok && record_body_at(fd, r, out + used)) {
                used += r.length;
                at = record_end(r);
                part.read_to = at;
                part.batches++;
                part.bytes += r.length;
                continue;
            }
            if (!checked) {
                // Damaged since the file was last checked: the line says what
                // is lost, the file is repaired when it may be, and it is read
                // again from the start of what waits.
                used -= part.bytes;
                checked = again = true;
                if (check_segment(n, segs[n].read_at, !rewrote, true) == check_rewrote)
                    rewrote = true;
                break;
            }
            // Skipped in place: reading goes on at the next sound record.
            off_t next = record_past_damage(fd, at, segs[n].size);
            part.lost_bytes += next - at;
            at = part.read_to = next;
        }
        close(fd);
        if (again)
            continue;
        if (part.read_to > segs[n].read_at) {
            take.parts[take.part_count++] = part;
            if (take.part_count == take_parts_max)
                take.stopped = true; // the rest goes with the next replay
            take.total_batches += part.batches;
            take.total_bytes += part.bytes;
        }
        n++;
        checked = false;
    }
    return used;
}

void disk_each(void (*fn)(const char *body, size_t len, void *ctx), void *ctx)
{
    for (size_t n = 0; n < segs.size(); n++) {
        char path[segment_path_size];
        segment_path(path, sizeof path, segs[n].seq);
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        for (off_t at = segs[n].read_at; at < segs[n].size;) {
            off_t kept_next = kept_damage_at(segs[n].seq, at);
            if (kept_next >= 0) {
                at = kept_next;
                continue;
            }
            s_record r;
            if (!record_at(fd, at, segs[n].size, &r, scratch))
                break;
            fn(scratch, r.length, ctx);
            at = record_end(r);
            notify_watchdog(); // a whole spool on a slow card takes seconds
        }
        close(fd);
    }
}

void disk_consume(const s_disk_take &take)
{
    for (int k = 0; k < take.part_count; k++)
        for (size_t n = 0; n < segs.size(); n++)
            if (segs[n].seq == take.parts[k].seq) {
                const s_take_part &part = take.parts[k];
                s_segment &seg = segs[n];
                seg.read_at = part.read_to;
                // a block unreadable when checked may read now: never below none
                seg.batches -= std::min(seg.batches, part.batches);
                seg.bytes -= part.bytes;
                seg.lost_bytes -= std::min(seg.lost_bytes, part.lost_bytes);
            }
    // A file wholly replayed goes; the next hold starts a new one.
    while (!segs.empty() && segs[0].read_at >= segs[0].size)
        remove_segment(0);
}
