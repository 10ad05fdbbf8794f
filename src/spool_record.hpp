// spool_record -- the outage spool's record format, apart from the files that
// hold it: a record's header and checksums, and how a reader finds the next
// sound record and counts what a damaged stretch held.
//
// On disk a record is its header and then the body. The header carries a
// checksum of its own, so that a damaged length is found out instead of
// followed past sound records. Records of the first format ("KWB1": no
// header checksum) are still read: files held across an upgrade keep their
// batches, and a new run appends new records after them. All numbers are
// little-endian, as they lie in memory on the board.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

constexpr size_t spool_record_max = 64 * 1024; // body bytes one record may claim
constexpr size_t disk_record_overhead = 16;    // a record's header, as written now

struct s_record_header {
    char magic[4];     // "KWB2"
    uint32_t length;   // body bytes
    uint32_t crc;      // CRC-32 of the body
    uint32_t head_crc; // CRC-32 of the header's first twelve bytes
};
static_assert(sizeof(s_record_header) == disk_record_overhead, "the header is written as it lies in memory");

// A record as its header describes it.
struct s_record {
    off_t at;        // where its header starts
    size_t head;     // its header's bytes
    uint32_t length; // body bytes
    uint32_t crc;    // of the body
    bool head_sound; // the header's own checksum holds: its length can be trusted
};

// What a damaged stretch held: the records the headers found in and around
// it tell, and the bytes where none can tell how many records they held
// (wiped wide enough to hide whole records).
struct s_damage_count {
    size_t batches;
    off_t uncounted_bytes;
};

// Set when a read of a spool file failed (a card's bad block answers EIO);
// the reader clears it before a walk.
extern bool record_read_failed;

// Where the record r ends: its header, then its body.
off_t record_end(const s_record &r);
// The header of a record in the current format, for body (len bytes).
s_record_header record_header_for(const char *body, size_t len);
// Whether a header that may be sound starts at `at`, in a file of `size`
// bytes: the magic, a length in range that fits the file, and for the
// current format its own checksum. It lands in *r. A first-format header
// that passes may still hold a damaged length: only its body's checksum
// tells.
bool record_header_at(int fd, off_t at, off_t size, s_record *r);
// Whether the body of r reads whole into body (spool_record_max bytes of
// room) and matches its checksum; a failed read sets record_read_failed.
bool record_body_at(int fd, const s_record &r, char *body);
// Both: a whole, sound record starts at `at`.
bool record_at(int fd, off_t at, off_t size, s_record *r, char *body);
// Where reading goes on after the record at `at` that does not check out:
// at the next sound record, or at size when there is none. Its length is
// never followed. A block that cannot be read is stepped over and sets
// record_read_failed.
off_t record_past_damage(int fd, off_t at, off_t size);
// How many records the damaged stretch [at, next) of a file of `size` bytes
// held, counted by the headers found in and around it; what no header can
// tell is said in bytes, never guessed.
s_damage_count record_damage_count(int fd, off_t at, off_t next, off_t size);
