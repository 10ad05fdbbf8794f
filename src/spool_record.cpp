// spool_record -- the outage spool's record format: a record's header and
// checksums, writing one, reading one back, and finding the next sound
// record and counting what a damaged stretch held.
#include "spool_record.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <unistd.h>

static const char record_magic[4] = {'K', 'W', 'B', '2'};
static const char first_record_magic[4] = {'K', 'W', 'B', '1'};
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

off_t record_end(const s_record &r)
{
    return r.at + (off_t)r.head + (off_t)r.length;
}

static bool is_magic(const char *bytes)
{
    return memcmp(bytes, record_magic, 4) == 0 || memcmp(bytes, first_record_magic, 4) == 0;
}

bool record_header_at(int fd, off_t at, off_t size, s_record *r)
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

bool record_read_failed = false;

// The body lies inside the file, so a short read is a failed one.
bool record_body_at(int fd, const s_record &r, char *body)
{
    if (pread(fd, body, r.length, r.at + (off_t)r.head) != (ssize_t)r.length) {
        record_read_failed = true;
        return false;
    }
    return crc32_of(body, r.length) == r.crc;
}

bool record_at(int fd, off_t at, off_t size, s_record *r, char *body)
{
    return record_header_at(fd, at, size, r) && record_body_at(fd, *r, body);
}

s_record_header record_header_for(const char *body, size_t len)
{
    s_record_header h;
    memcpy(h.magic, record_magic, 4);
    h.length = (uint32_t)len;
    h.crc = crc32_of(body, len);
    h.head_crc = crc32_of(&h, head_checked_bytes);
    return h;
}

// A record's body while the next sound record is looked for.
static char scratch[spool_record_max];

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
// read is stepped over, and record_read_failed is set. The window grows from a few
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
            record_read_failed = true;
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
off_t record_past_damage(int fd, off_t at, off_t size)
{
    off_t next = scan_records(fd, at + 1, size, size, true);
    return next < 0 ? size : next;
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

// A held batch holds at least one point line, and the shortest the daemon
// writes is "frequency,device=orno value=5 1700000000\n" (41 bytes; the time
// in seconds has ten digits until 2286). A wiped run can hide a record of its
// own only when it holds a whole record, the shortest header and body, and
// the magic and length of the next one after it.
constexpr off_t body_least = 40;
constexpr off_t hide_least = (off_t)first_header_size + body_least + 8;

// A wiped byte: NUL, as a zeroed or never written block reads, or 0xFF, as
// an erased flash block reads. A body is text and a magic letters: neither
// holds one.
static bool blank(char byte)
{
    return byte == '\0' || byte == '\xFF';
}

// Whether the `n` bytes at `at` hold a wiped byte.
static bool wiped(int fd, off_t at, size_t n)
{
    char bytes[8];
    n = std::min(n, sizeof bytes);
    ssize_t got = pread(fd, bytes, n, at);
    for (ssize_t k = 0; k < got; k++)
        if (blank(bytes[k]))
            return true;
    return false;
}

// Whether a wipe that runs from the header at c (head bytes) into its body
// may have taken part of its length: every byte from the length's second
// on is wiped, the body's first included (a length below 256 has a NUL there
// of its own, and then the doubt stays).
static bool length_wiped(int fd, off_t c, size_t head)
{
    char bytes[sizeof(s_record_header) + 1];
    size_t from = offsetof(s_record_header, length) + 1;
    if (pread(fd, bytes, head + 1, c) != (ssize_t)(head + 1))
        return false;
    for (size_t k = from; k <= head; k++)
        if (!blank(bytes[k]))
            return false;
    return true;
}

// Whether a wiped run that starts in the header at c (before `to`) is wide
// enough to hide a whole record after the one at c.
static bool may_hide_records(int fd, off_t c, off_t to)
{
    off_t end = std::min(to, c + hide_least);
    if (end - c < hide_least)
        return false;
    ssize_t n = pread(fd, scratch, (size_t)(end - c), c);
    if (n != end - c)
        return true; // what cannot be read cannot be told apart
    ssize_t first = 0;
    while (first < 8 && !blank(scratch[first]))
        first++;
    for (ssize_t k = first; k < n; k++)
        if (!blank(scratch[k]))
            return false;
    return first < 8;
}

// Whether [from, to) holds a byte no body holds: a control byte other than a
// newline or a tab (a body is line protocol text; a wipe's bytes are not
// among them). A header whose damage is its own has its body after it whole,
// so such bytes mean something else was written there.
static bool holds_no_text(int fd, off_t from, off_t to)
{
    char bytes[4096];
    for (off_t at = from; at < to;) {
        ssize_t got = pread(fd, bytes, (size_t)std::min<off_t>(to - at, (off_t)sizeof bytes), at);
        if (got <= 0)
            return false;
        for (ssize_t k = 0; k < got; k++) {
            unsigned char byte = (unsigned char)bytes[k];
            if ((byte < 0x20 && byte != '\0' && byte != '\n' && byte != '\t') || byte == 0x7F)
                return true;
        }
        at += got;
    }
    return false;
}

// Whether the bytes [at, to), at most eight, could be a body's: printable
// ASCII, newlines and tabs. The daemon writes its points so; only tags an
// owner set may hold other text, and a place a length led to seldom falls
// on one.
static bool body_text_at(int fd, off_t at, off_t to)
{
    char bytes[8];
    ssize_t got = pread(fd, bytes, (size_t)std::min<off_t>((off_t)sizeof bytes, to - at), at);
    for (ssize_t k = 0; k < got; k++) {
        unsigned char byte = (unsigned char)bytes[k];
        if ((byte < 0x20 || byte >= 0x7F) && byte != '\n' && byte != '\t')
            return false;
    }
    return true;
}

// Whether the four bytes at `at` are a magic, at most one of them damaged;
// one cut short before `to` (a crash inside it) shows its beginning only.
static bool magic_seen(int fd, off_t at, off_t to)
{
    char bytes[4];
    ssize_t got = pread(fd, bytes, (size_t)std::min<off_t>((off_t)sizeof bytes, to - at), at);
    if (got <= 0)
        return false;
    int first = 0, current = 0;
    for (ssize_t k = 0; k < got; k++) {
        first += bytes[k] == first_record_magic[k];
        current += bytes[k] == record_magic[k];
    }
    int least = got == (ssize_t)sizeof bytes ? 3 : (int)got;
    return first >= least || current >= least;
}

// The records whose headers' lengths lead back from `to` to after c, one by
// one, their magics gone (at most a bound of them); the earliest lands in
// *earliest.
static size_t records_ending_at(int fd, off_t c, off_t to, off_t *earliest)
{
    size_t count = 0;
    off_t e = to;
    for (int k = 0; k < 64 && (e = record_ending_at(fd, c, e)) > c; k++) {
        count++;
        *earliest = e;
    }
    return count;
}

// The stretch is cut at every header still seen. In each piece [p, q), from
// a place c where a record starts (p, or where a length led):
// - records whose lengths lead exactly to q count as many;
// - a header that tells a length counts one; when it ends short of q where
//   its length can be trusted, at a wiped place or at bytes no body holds, a
//   record starts there;
//   else (its length damaged, or claiming past q: a record cut short by a
//   crash or the file's end) one, and the records whose lengths lead to q
//   though their magics are gone;
// - a header that tells no length counts one with those whose lengths lead
//   to q, unless it cannot be read, the wipe over it is wide enough to hide
//   more, or it is no magic damaged in one byte, or what follows it is no
//   body (garbage written over it, or after the file's last record): those
//   bytes are uncounted.
s_damage_count record_damage_count(int fd, off_t at, off_t next, off_t size)
{
    s_damage_count count{0, 0};
    for (off_t p = at; p < next;) {
        off_t q = scan_records(fd, p + 1, next, size, false);
        if (q < 0)
            q = next;
        for (off_t c = p; c < q;) {
            int budget = 256;
            long tiled = chain_to(fd, c, q, &budget);
            if (tiled > 0) {
                count.batches += (size_t)tiled;
                break;
            }
            s_record_header h{};
            ssize_t got = pread(fd, &h, sizeof h, c);
            bool has_length = got >= (ssize_t)first_header_size && h.length > 0 && h.length <= spool_record_max;
            bool first = memcmp(h.magic, first_record_magic, 4) == 0 ||
                         (memcmp(h.magic, record_magic, 4) != 0 && h.magic[3] == first_record_magic[3]);
            size_t head = first ? first_header_size : sizeof h;
            bool trusted = got == (ssize_t)sizeof h && memcmp(h.magic, record_magic, 4) == 0 &&
                           crc32_of(&h, head_checked_bytes) == h.head_crc;
            if (has_length && !trusted && length_wiped(fd, c, head))
                has_length = false;
            if (has_length) {
                off_t e = c + (off_t)head + (off_t)h.length;
                count.batches++;
                if (e < q && (trusted || wiped(fd, e, sizeof record_magic) || !body_text_at(fd, e, q))) {
                    c = e;
                    continue;
                }
                off_t earliest = q;
                count.batches += records_ending_at(fd, c, q, &earliest);
                break;
            }
            // A header that cannot be read (a block the card cannot read)
            // tells nothing, as a wide wipe.
            bool unread = got < 0 || (got < (ssize_t)first_header_size && c + (off_t)first_header_size <= size);
            off_t earliest = q;
            size_t behind = records_ending_at(fd, c, q, &earliest);
            count.batches += behind;
            bool wipe = wiped(fd, c, 8);
            bool garbage = (!wipe && !magic_seen(fd, c, earliest)) || holds_no_text(fd, c + (off_t)sizeof h, earliest);
            if (unread || (wipe && may_hide_records(fd, c, earliest)) || garbage)
                count.uncounted_bytes += earliest - c;
            else
                count.batches++;
            break;
        }
        p = q;
    }
    return count;
}
