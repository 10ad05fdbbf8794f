#include "spool_disk.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

// ---- records ----

// On disk a record is its header and then the body; a torn or corrupted
// record fails the length or checksum test and is never sent.
static const char record_magic[4] = {'K', 'W', 'B', '1'};
struct s_record_header {
    char magic[4];
    uint32_t length; // body bytes
    uint32_t crc;    // CRC-32 of the body
};
static_assert(sizeof(s_record_header) == disk_record_overhead, "the header is written as it lies in memory");

static uint32_t crc32_of(const char *data, size_t len)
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
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t n = 0; n < len; n++)
        crc = table[(crc ^ (uint8_t)data[n]) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

// Whether the header of the record at `at`, in a file of `size` bytes, is
// whole and sound; it lands in *h.
static bool record_header_at(int fd, off_t at, off_t size, s_record_header *h)
{
    return pread(fd, h, sizeof *h, at) == (ssize_t)sizeof *h && memcmp(h->magic, record_magic, 4) == 0 &&
           h->length > 0 && h->length <= spool_record_max && at + (off_t)sizeof *h + (off_t)h->length <= size;
}

// Whether the body of that record reads whole into body and matches its
// checksum.
static bool record_body_at(int fd, off_t at, const s_record_header &h, char *body)
{
    return pread(fd, body, h.length, at + (off_t)sizeof h) == (ssize_t)h.length && crc32_of(body, h.length) == h.crc;
}

// ---- state ----

// Numbered segment files, oldest first; the newest is appended to.
struct s_segment {
    unsigned seq;
    off_t read_at;         // the first record not yet replayed
    off_t size;            // bytes in the file
    size_t batches, bytes; // not yet replayed
};
static char spool_dir[PATH_MAX];
// A segment's path: the directory, a slash and "spool-NNNNNNNN.kwb".
constexpr size_t segment_path_size = PATH_MAX + 32;
static int writable = 0;
static off_t segment_limit = 0;
static s_segment segs[max_segments];
static int seg_count = 0;
static int write_fd = -1; // the newest segment, open while it is appended to
static unsigned next_seq = 1;
// A record's body while the files are checked at start-up.
static char scratch[spool_record_max];

static void segment_path(char *path, size_t size, unsigned seq)
{
    snprintf(path, size, "%s/spool-%08u.kwb", spool_dir, seq);
}

bool disk_writable()
{
    return writable != 0;
}

const char *disk_dir()
{
    return spool_dir;
}

int disk_segments()
{
    return seg_count;
}

off_t disk_used()
{
    off_t used = 0;
    for (int n = 0; n < seg_count; n++)
        used += segs[n].size;
    return used;
}

size_t disk_batches()
{
    size_t held = 0;
    for (int n = 0; n < seg_count; n++)
        held += segs[n].batches;
    return held;
}

size_t disk_bytes()
{
    size_t held = 0;
    for (int n = 0; n < seg_count; n++)
        held += segs[n].bytes;
    return held;
}

// ---- segments ----

static void close_write_segment()
{
    if (write_fd >= 0)
        close(write_fd);
    write_fd = -1;
}

// Removes the oldest segment file and forgets it.
static void remove_oldest_segment()
{
    char path[segment_path_size];
    segment_path(path, sizeof path, segs[0].seq);
    if (seg_count == 1)
        close_write_segment();
    if (unlink(path) != 0 && errno != ENOENT)
        fprintf(stderr, "INFLUX: Cannot remove spool file %s: %s\n", path, strerror(errno));
    memmove(&segs[0], &segs[1], sizeof segs[0] * (size_t)(seg_count - 1));
    seg_count--;
}

void disk_drop_oldest(size_t *dropped, size_t *dropped_bytes)
{
    *dropped += segs[0].batches;
    *dropped_bytes += segs[0].bytes;
    remove_oldest_segment();
}

static void disk_unusable(const char *what, int err)
{
    close_write_segment();
    writable = 0;
    fprintf(stderr, "INFLUX: Spool directory %s cannot be used (%s: %s); holding batches in memory\n", spool_dir, what,
            strerror(err));
}

// Cuts a file of `size` bytes at a record that does not check out; what
// follows it is lost, and said so.
static void cut_damaged(const char *path, off_t at, off_t size)
{
    fprintf(stderr, "INFLUX: Spool file %s is damaged: cut away its last %lld bytes\n", path, (long long)(size - at));
    if (truncate(path, at) != 0)
        fprintf(stderr, "INFLUX: Cannot cut spool file %s: %s\n", path, strerror(errno));
}

// Checks the records of one file from the start; a bad record and all after
// it are cut away. Returns the length of the good part, or -1 when the file
// cannot be read.
static off_t check_segment(const char *path, size_t *batches, size_t *bytes)
{
    *batches = *bytes = 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return -1;
    }
    off_t at = 0;
    s_record_header h;
    while (at < st.st_size && record_header_at(fd, at, st.st_size, &h) && record_body_at(fd, at, h, scratch)) {
        at += (off_t)sizeof h + (off_t)h.length;
        (*batches)++;
        *bytes += h.length;
    }
    close(fd);
    if (at < st.st_size)
        cut_damaged(path, at, st.st_size);
    return at;
}

// Picks up the segments an earlier run left, oldest first.
static void load_segments()
{
    DIR *dir = opendir(spool_dir);
    if (dir == nullptr) {
        disk_unusable("open", errno);
        return;
    }
    unsigned found[max_segments];
    int count = 0;
    while (dirent *entry = readdir(dir)) {
        unsigned seq = 0;
        char tail[8] = "";
        if (sscanf(entry->d_name, "spool-%8u.%7s", &seq, tail) != 2 || strcmp(tail, "kwb") != 0 ||
            strlen(entry->d_name) != strlen("spool-00000000.kwb"))
            continue;
        next_seq = std::max(next_seq, seq + 1);
        if (count < max_segments) {
            found[count++] = seq;
        } else {
            // More files than the spool tracks: the newest wait for a restart.
            unsigned *newest = std::max_element(found, found + count);
            if (seq < *newest)
                *newest = seq;
        }
    }
    closedir(dir);
    std::sort(found, found + count);

    for (int n = 0; n < count; n++) {
        char path[segment_path_size];
        segment_path(path, sizeof path, found[n]);
        size_t batches = 0, bytes = 0;
        off_t good = check_segment(path, &batches, &bytes);
        if (good < 0) {
            fprintf(stderr, "INFLUX: Cannot read spool file %s: %s\n", path, strerror(errno));
            continue;
        }
        if (good == 0) {
            unlink(path);
            continue;
        }
        segs[seg_count++] = s_segment{found[n], 0, good, batches, bytes};
    }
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
    load_segments();
    return writable ? 0 : -1;
}

void disk_close()
{
    close_write_segment();
    writable = 0;
    seg_count = 0;
    next_seq = 1;
    spool_dir[0] = '\0';
}

int disk_append(const char *body, size_t len, size_t *dropped, size_t *dropped_bytes)
{
    off_t need = (off_t)(sizeof(s_record_header) + len);
    if (write_fd >= 0 && segs[seg_count - 1].size + need > segment_limit)
        close_write_segment();
    if (write_fd < 0) {
        if (seg_count == max_segments)
            disk_drop_oldest(dropped, dropped_bytes);
        char path[segment_path_size];
        segment_path(path, sizeof path, next_seq);
        write_fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
        if (write_fd < 0) {
            disk_unusable("create a file", errno);
            return -1;
        }
        segs[seg_count++] = s_segment{next_seq++, 0, 0, 0, 0};
    }

    s_segment &seg = segs[seg_count - 1];
    s_record_header h;
    memcpy(h.magic, record_magic, 4);
    h.length = (uint32_t)len;
    h.crc = crc32_of(body, len);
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
            seg_count--;
        }
        disk_unusable("write", err);
        return -1;
    }
    seg.size += need;
    seg.batches++;
    seg.bytes += len;
    return 0;
}

// Cuts a segment at a record that no longer checks out (damaged after
// start-up).
static void cut_segment(int n, off_t at)
{
    char path[segment_path_size];
    segment_path(path, sizeof path, segs[n].seq);
    cut_damaged(path, at, segs[n].size);
    segs[n].size = at;
    segs[n].batches = segs[n].bytes = 0;
}

size_t disk_take_oldest(s_disk_take &take, char *out, size_t room)
{
    size_t used = 0;
    take = s_disk_take{};
    for (int n = 0; n < seg_count; n++)
        take.read_to[n] = segs[n].read_at; // what the take does not reach stays where it is
    for (int n = 0; n < seg_count && !take.stopped; n++) {
        char path[segment_path_size];
        segment_path(path, sizeof path, segs[n].seq);
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            fprintf(stderr, "INFLUX: Cannot read spool file %s: %s\n", path, strerror(errno));
            take.stopped = true; // what it holds stays, and nothing newer goes before it
            break;
        }
        off_t at = segs[n].read_at;
        while (at < segs[n].size) {
            s_record_header h;
            bool header_ok = record_header_at(fd, at, segs[n].size, &h);
            if (header_ok && used + h.length > room) {
                take.stopped = true;
                break;
            }
            if (!header_ok || !record_body_at(fd, at, h, out + used)) {
                // Keep what this take read from the segment; the rest is lost.
                size_t taken = take.batches[n], taken_bytes = take.bytes[n];
                cut_segment(n, at);
                segs[n].batches = taken;
                segs[n].bytes = taken_bytes;
                break;
            }
            used += h.length;
            at += (off_t)sizeof h + (off_t)h.length;
            take.read_to[n] = at;
            take.batches[n]++;
            take.bytes[n] += h.length;
            take.total_batches++;
            take.total_bytes += h.length;
        }
        close(fd);
    }
    return used;
}

void disk_consume(const s_disk_take &take)
{
    for (int n = 0; n < seg_count; n++) {
        segs[n].read_at = take.read_to[n];
        segs[n].batches -= take.batches[n];
        segs[n].bytes -= take.bytes[n];
    }
    // A file wholly replayed goes; the next hold starts a new one.
    while (seg_count > 0 && segs[0].read_at >= segs[0].size)
        remove_oldest_segment();
}
