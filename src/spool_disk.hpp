// spool_disk -- the disk room of the outage spool: numbered segment files of
// checksummed records in the spool directory, checked and repaired at
// start-up, appended to while the store is away and read back oldest first.
#pragma once

#include <cstddef>
#include <sys/types.h>

#include "spool_record.hpp"

// What one replay takes from one segment: up to where, how much, and the
// damaged records it steps over.
struct s_take_part {
    unsigned seq;
    off_t read_to;
    size_t batches, bytes;
    off_t lost_bytes; // of the damage it steps over
};
// What one replay takes from the files: at most this many of them, oldest
// first (the rest waits for the next replay).
constexpr int take_parts_max = 64;
struct s_disk_take {
    s_take_part parts[take_parts_max];
    int part_count;
    size_t total_batches, total_bytes;
    bool stopped; // it stopped inside the files: nothing newer may go before the rest
};

// Uses dir for the files, each at most segment_bytes long, and picks up what
// an earlier run left there (files of every earlier format included), oldest
// first: a damaged record costs itself alone (one line says how many batches
// were lost), and a repair's copy that a crash left is removed. 0, or -1
// after one line on standard error when the directory cannot be used.
int disk_open(const char *dir, off_t segment_bytes);
// After a failure: whether the directory can be written again (its files
// are picked up if it never could be). 0, or -1, quietly.
int disk_retry();
// Closes the file being appended to and forgets the segments; files stay.
void disk_close();
// Whether a directory is in use, and whether records can be appended now.
bool disk_configured();
bool disk_writable();
const char *disk_dir();
// Segments known, their bytes on disk, and the batches and body bytes not
// yet replayed.
size_t disk_segments();
off_t disk_used();
size_t disk_batches();
size_t disk_bytes();
// Removes the oldest segment file; what it still held lands in *dropped and
// *dropped_bytes.
void disk_drop_oldest(size_t *dropped, size_t *dropped_bytes);
// Appends one record to the newest segment (the newest file an earlier run
// left, while it has room). 0, or -1: the directory failed and is no longer
// written (one line on standard error, unless it had failed already).
int disk_append(const char *body, size_t len);
// Reads the oldest records not yet replayed, whole and in order, into out
// while they fit within room. A damaged record is left out with one line
// (reading goes on at the next sound record); a file that is gone is
// forgotten with one line. The body bytes read.
size_t disk_take_oldest(s_disk_take &take, char *out, size_t room);
// Hands the body of every sound record not yet replayed to fn, oldest first,
// quietly: damage is stepped over where it was found, or ends that file's
// walk (a replay says what it costs). Nothing changes.
void disk_each(void (*fn)(const char *body, size_t len, void *ctx), void *ctx);
// Marks what take read as replayed; wholly replayed files go.
void disk_consume(const s_disk_take &take);
