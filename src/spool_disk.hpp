// spool_disk -- the disk room of the outage spool: numbered segment files of
// checksummed records in the spool directory, checked and repaired at
// start-up, appended to while the store is away and read back oldest first.
#pragma once

#include <cstddef>
#include <sys/types.h>

constexpr size_t spool_record_max = 64 * 1024; // body bytes one record may claim
constexpr int max_segments = 64;
constexpr size_t disk_record_overhead = 12; // a record's header

// What one replay takes from the files: up to where in each segment.
struct s_disk_take {
    off_t read_to[max_segments];
    size_t batches[max_segments], bytes[max_segments];
    size_t total_batches, total_bytes;
    bool stopped; // it stopped inside the files: nothing newer may go before the rest
};

// Uses dir for the files, each at most segment_bytes long, and picks up what
// an earlier run left there, cutting away a damaged tail with one line. 0, or
// -1 after one line on standard error when the directory cannot be used.
int disk_open(const char *dir, off_t segment_bytes);
// Closes the file being appended to and forgets the segments; files stay.
void disk_close();
// Whether records can be appended now.
bool disk_writable();
const char *disk_dir();
// Segments known, their bytes on disk, and the batches and body bytes not
// yet replayed.
int disk_segments();
off_t disk_used();
size_t disk_batches();
size_t disk_bytes();
// Removes the oldest segment file; what it still held lands in *dropped and
// *dropped_bytes.
void disk_drop_oldest(size_t *dropped, size_t *dropped_bytes);
// Appends one record. When every segment slot is taken, the oldest file
// goes first (counted as above). 0, or -1 after one line: the directory
// failed and is no longer written.
int disk_append(const char *body, size_t len, size_t *dropped, size_t *dropped_bytes);
// Reads the oldest records not yet replayed, whole and in order, into out
// while they fit within room; a record that no longer checks out cuts its
// file there. The body bytes read.
size_t disk_take_oldest(s_disk_take &take, char *out, size_t room);
// Marks what take read as replayed; wholly replayed files go.
void disk_consume(const s_disk_take &take);
