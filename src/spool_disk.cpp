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

// ---- records ----

// On disk a record is its header and then the body. The header carries a
// checksum of its own, so that a damaged length is found out instead of
// followed past sound records. Records of the first format ("KWB1": no
// header checksum) are still read: files held across an upgrade keep their
// batches, and a new run appends new records after them.
static const char record_magic[4] = {'K', 'W', 'B', '2'};
static const char first_record_magic[4] = {'K', 'W', 'B', '1'};
struct s_record_header {
    char magic[4];
    uint32_t length;   // body bytes
    uint32_t crc;      // CRC-32 of the body
    uint32_t head_crc; // CRC-32 of the header's first twelve bytes
};
static_assert(sizeof(s_record_header) == disk_record_overhead, "the header is written as it lies in memory");
constexpr size_t head_checked_bytes = offsetof(s_record_header, head_crc);
constexpr size_t first_header_size = 12; // magic, length, body CRC
static_assert(sizeof(record_magic) == sizeof(first_record_magic) && sizeof(record_magic) == 4, "one scan finds both");

static uint32_t crc32_of(const void *bytes, size_t len)
{
    static uint32_t table[256];
    if (table[1] == 0) {
        for (uint32_t n = 0; n < 256; n++) {
            uint32_t c = n;
            for (int k = 0; k < 8; k++)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[n] = c;
        }
    }
    const uint8_t *data = (const uint8_t *)bytes;
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t n = 0; n < len; n++)
        crc = table[(crc ^ data[n]) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

// A record as its header describes it.
struct s_record {
    off_t at;        // where its header starts
    size_t head;     // its header's bytes
    uint32_t length; // body bytes
    uint32_t crc;    // of the body
    bool head_sound; // the header's own checksum holds: its length can be trusted
};

static off_t record_end(const s_record &r)
{
    return r.at + (off_t)r.head + (off_t)r.length;
}

static bool is_magic(const char *bytes)
{
    return memcmp(bytes, record_magic, 4) == 0 || memcmp(bytes, first_record_magic, 4) == 0;
}

// Whether a header that may be sound starts at `at`, in a file of `size`
// bytes: the magic, a length in range that fits the file, and for the
// current format its own checksum. It lands in *r. A first-format header
// that passes may still hold a damaged length: only its body's checksum
// tells.
static bool record_header_at(int fd, off_t at, off_t size, s_record *r)
{
    s_record_header h;
    ssize_t got = pread(fd, &h, sizeof h, at);
    if (got < (ssize_t)first_header_size)
        return false;
    if (memcmp(h.magic, record_magic, 4) == 0) {
        if (got != (ssize_t)sizeof h || crc32_of(&h, head_checked_bytes) != h.head_crc)
            return false;
        *r = s_record{at, sizeof h, h.length, h.crc, true};
    } else if (memcmp(h.magic, first_record_magic, 4) == 0) {
        *r = s_record{at, first_header_size, h.length, h.crc, false};
    } else {
        return false;
    }
    return r->length > 0 && r->length <= spool_record_max && record_end(*r) <= size;
}

// Set when a read of a spool file failed (a card's bad block answers EIO):
// what could not be read is stepped over, never cut or rewritten away.
static bool read_failed = false;

// Whether the body of that record reads whole into body and matches its
// checksum. The body lies inside the file, so a short read is a failed one.
static bool record_body_at(int fd, const s_record &r, char *body)
{
    if (pread(fd, body, r.length, r.at + (off_t)r.head) != (ssize_t)r.length) {
        read_failed = true;
        return false;
    }
    return crc32_of(body, r.length) == r.crc;
}

// Whether a whole, sound record starts at `at` (header checked, body read
// into body and checksummed).
static bool record_at(int fd, off_t at, off_t size, s_record *r, char *body)
{
    return record_header_at(fd, at, size, r) && record_body_at(fd, *r, body);
}

// The header of a record in the current format, for body.
static s_record_header header_for(const char *body, size_t len)
{
    s_record_header h;
    memcpy(h.magic, record_magic, 4);
    h.length = (uint32_t)len;
    h.crc = crc32_of(body, len);
    h.head_crc = crc32_of(&h, head_checked_bytes);
    return h;
}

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

// Whether what starts at `at` looks like a record's header, damaged or
// not: a magic and a length in range. Text in a body cannot pass for one
// (its bytes make a length far out of range).
static bool looks_like_header(int fd, off_t at)
{
    s_record_header h;
    return pread(fd, &h, first_header_size, at) == (ssize_t)first_header_size && is_magic(h.magic) && h.length > 0 &&
           h.length <= spool_record_max;
}

// A read that fails steps over the whole block it failed in: a card maps
// its sectors in pages, and each failed read can take the card seconds.
constexpr off_t unreadable_step = 4096;

// Whether the place k of a window of n bytes cannot start a sound record
// for what the window shows: a body is line protocol text, and a NUL in it
// gives away a false header (every header's length holds NULs). Without it,
// a file of overlapping headers, each claiming 64 KiB, would cost a
// checksum of 64 KiB for every few bytes of the file.
static bool body_shows_nul(const char *window, ssize_t k, ssize_t n)
{
    uint32_t length;
    memcpy(&length, window + k + 4, sizeof length);
    ssize_t from =
        k + (ssize_t)(memcmp(window + k, record_magic, 4) == 0 ? sizeof(s_record_header) : first_header_size);
    ssize_t to = std::min<ssize_t>(n, from + (ssize_t)std::min<uint32_t>(length, (uint32_t)spool_record_max));
    return from < to && memchr(window + from, '\0', (size_t)(to - from)) != nullptr;
}

// The first place in [from, end) where, in a file of `size` bytes, a sound
// record starts (whole and checksummed), or only something that looks
// like a header when !sound; -1 when there is none. A block that cannot be
// read is stepped over, and read_failed is set. The window grows from a few
// bytes, as the place sought is often near.
static off_t scan_records(int fd, off_t from, off_t end, off_t size, bool sound)
{
    static char window[16384];
    s_record r;
    ssize_t chunk = 64;
    for (off_t base = from; base < end && base < size; chunk = std::min<ssize_t>(chunk * 2, sizeof window)) {
        ssize_t want = (ssize_t)std::min<off_t>((off_t)chunk, size - base);
        ssize_t n = pread(fd, window, (size_t)want, base);
        bool failed = n < want; // inside the file, a short read is a failed one
        n = std::max<ssize_t>(n, 0);
        // A place is looked at once its whole header is in the window, or
        // when nothing more can be read after it.
        bool last_window = failed || base + n >= size;
        ssize_t last = n - (ssize_t)(last_window ? sizeof record_magic : sizeof(s_record_header));
        for (ssize_t k = 0; k <= last && base + k < end; k++) {
            if (!is_magic(window + k))
                continue;
            if (!sound) {
                if (looks_like_header(fd, base + k))
                    return base + k;
                continue;
            }
            bool header_seen = k + (ssize_t)sizeof(s_record_header) <= n;
            if (!(header_seen && body_shows_nul(window, k, n)) && record_at(fd, base + k, size, &r, scratch))
                return base + k;
        }
        if (failed) {
            read_failed = true;
            base = ((base + n) / unreadable_step + 1) * unreadable_step;
        } else {
            base += last_window ? n : last + 1;
        }
    }
    return -1;
}

// Where reading goes on after the record at `at` that does not check out: at
// the next sound record, or at size when there is none. Its length is never
// followed: a damaged one would step over sound records, and a header that
// passes its own check may still be a torn write's, whose claimed body holds
// the records written after it. Scanning through bodies is safe: they are
// line protocol text, without the NULs of a header's length.
static off_t past_damage(int fd, off_t at, off_t size)
{
    off_t next = scan_records(fd, at + 1, size, size, true);
    return next < 0 ? size : next;
}

// How many records of average_size bytes fill `bytes`, at least `least`.
// With no sound record to go by, each damaged piece counts as one.
static size_t records_in_bytes(off_t bytes, off_t average_size, size_t least)
{
    if (average_size <= 0)
        return bytes > 0 ? std::max<size_t>(least, 1) : least;
    return std::max(least, (size_t)((bytes + average_size / 2) / average_size));
}

// How many records tile [p, q) exactly, each header's length leading to the
// next (a damaged magic still tells its format by its last byte, else both
// are tried), or -1 when they do not. Inside a damaged stretch no sound
// record can be stepped over, so any length is followed; landing exactly on
// q does not happen by chance. *budget bounds the headers read.
static long chain_to(int fd, off_t p, off_t q, int *budget)
{
    if (p == q)
        return 0;
    s_record_header h;
    if (--*budget < 0 || pread(fd, &h, sizeof h, p) < (ssize_t)offsetof(s_record_header, crc) || h.length == 0 ||
        h.length > spool_record_max)
        return -1;
    bool current = memcmp(h.magic, record_magic, 4) == 0, first = memcmp(h.magic, first_record_magic, 4) == 0;
    if (!current && !first) {
        current = h.magic[3] != first_record_magic[3];
        first = h.magic[3] != record_magic[3];
    }
    const size_t heads[2] = {current ? sizeof h : 0, first ? first_header_size : 0};
    for (size_t head : heads) {
        off_t end = p + (off_t)head + (off_t)h.length;
        long rest = head > 0 && end <= q ? chain_to(fd, end, q, budget) : -1;
        if (rest >= 0)
            return rest + 1;
    }
    return -1;
}

// Where the record at p claims to end, when a magic and a length in range
// are there, whether or not the length can be trusted or the file still
// holds all of it; else -1.
static off_t claimed_end(int fd, off_t p)
{
    s_record_header h;
    if (pread(fd, &h, first_header_size, p) != (ssize_t)first_header_size || !is_magic(h.magic) || h.length == 0 ||
        h.length > spool_record_max)
        return -1;
    size_t head = memcmp(h.magic, record_magic, 4) == 0 ? sizeof h : first_header_size;
    return p + (off_t)head + (off_t)h.length;
}

// The start of a record in (from, to) whose length leads exactly to `to`,
// its magic damaged or not, or -1. Only a header's length fits that way:
// text and wiped bytes make no length in range. Records longer than the
// scratch buffer are not looked for.
static off_t record_ending_at(int fd, off_t from, off_t to)
{
    off_t start = std::max(from + 1, to - (off_t)sizeof scratch);
    if (to - start < (off_t)first_header_size)
        return -1;
    ssize_t n = pread(fd, scratch, (size_t)(to - start), start);
    if (n != to - start)
        return -1;
    for (ssize_t k = n - (ssize_t)first_header_size - 1; k >= 0; k--) {
        uint32_t length;
        memcpy(&length, scratch + k + 4, sizeof length);
        off_t rest = to - (start + k) - (off_t)length;
        if (length > 0 && length <= spool_record_max &&
            (rest == (off_t)sizeof(s_record_header) || rest == (off_t)first_header_size))
            return start + k;
    }
    return -1;
}

// How many records the damaged stretch [at, next) held. It is cut at every
// header still seen, and each piece [p, q) counts
// - the records whose lengths lead exactly through it;
// - else, when the header at p claims past q (a record cut short, by a
//   crash or by the end of the file, or a length damaged), one, and the
//   records after it whose lengths lead to q though their magics are gone;
// - else the records its headers still tell (those that hold their own
//   check, or the one at p), and the rest of its bytes in records of the
//   file's average_size, as where records cannot be told apart (wiped, or in
//   a block that cannot be read): the batches of one daemon are alike. A
//   piece counts at least one.
static size_t records_in_damage(int fd, off_t at, off_t next, off_t size, off_t average_size)
{
    size_t count = 0;
    for (off_t p = at; p < next;) {
        off_t q = scan_records(fd, p + 1, next, size, false);
        if (q < 0)
            q = next;
        int budget = 256;
        long tiled = chain_to(fd, p, q, &budget);
        off_t end = claimed_end(fd, p);
        if (tiled > 0) {
            count += (size_t)tiled;
        } else if (end > q) {
            count++;
            off_t e = q;
            for (int k = 0; k < 64 && (e = record_ending_at(fd, p, e)) > p; k++)
                count++;
        } else {
            off_t c = p;
            s_record r;
            for (; c < q && record_header_at(fd, c, q, &r) && r.head_sound; c = record_end(r))
                count++;
            if (c == p && end > p) {
                count++;
                c = end;
            }
            count += records_in_bytes(q - c, average_size, c == p ? 1 : 0);
        }
        p = q;
    }
    return count;
}

// What a walk over a file's records found.
struct s_walk {
    size_t batches, bytes; // sound records
    size_t lost;           // damaged records
    off_t lost_bytes;
    off_t first_damage; // -1: none
    off_t last_good;    // the end of the last sound record
    bool unreadable;    // part of the file could not be read
};

// The damaged stretches the last walk found.
static s_table<s_stretch> stretches;

// Walks the records of segment seq's fd from `from` to size; after a record
// that does not check out, the walk goes on at the next sound record, and
// damage left in place stays damage. The damaged stretches are counted once
// the walk knows the size of a sound record.
static s_walk walk_records(int fd, unsigned seq, off_t from, off_t size)
{
    stretches.clear();
    read_failed = false;
    s_walk w{0, 0, 0, 0, -1, from, false};
    off_t sound_bytes = 0; // headers included
    s_record r;
    for (off_t at = from; at < size;) {
        off_t kept_next = kept_damage_at(seq, at);
        if (kept_next < 0 && record_at(fd, at, size, &r, scratch)) {
            at = record_end(r);
            w.batches++;
            w.bytes += r.length;
            sound_bytes += (off_t)(r.head + r.length);
            w.last_good = at;
            continue;
        }
        if (w.first_damage < 0)
            w.first_damage = at;
        off_t next = kept_next >= 0 ? kept_next : past_damage(fd, at, size);
        if (!stretches.push_back(s_stretch{seq, at, next}))
            w.lost++; // no memory to tell its records apart: counted as one
        w.lost_bytes += next - at;
        at = next;
    }
    off_t average_size = w.batches > 0 ? sound_bytes / (off_t)w.batches : 0;
    for (size_t k = 0; k < stretches.size(); k++)
        w.lost += records_in_damage(fd, stretches[k].at, stretches[k].next, size, average_size);
    w.unreadable = read_failed;
    return w;
}

static void report_damage(const char *path, size_t lost, off_t bytes)
{
    fprintf(stderr, "INFLUX: Spool file %s is damaged: %zu held %s lost (%lld bytes)\n", path, lost, batches_word(lost),
            (long long)bytes);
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
            s_record_header h = header_for(scratch, r.length);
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
    bool news = lost > 0;
    if (news)
        report_damage(path, lost, w.lost_bytes - (counted ? std::min(w.lost_bytes, seg.lost_bytes) : 0));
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
    s_record_header h = header_for(body, len);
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
            off_t next = past_damage(fd, at, segs[n].size);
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
