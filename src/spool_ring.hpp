// spool_ring -- the memory room of the outage spool: held batches in one
// fixed buffer, oldest first, each a 4-byte length and its body.
#pragma once

#include <cstddef>

constexpr size_t spool_memory_size = 256 * 1024; // the memory spool, records included

// Forgets everything held.
void ring_clear();
// Holds one body; the oldest go first while it does not fit, counted in
// *dropped and *dropped_bytes. len must be below spool_memory_size.
void ring_push(const char *body, size_t len, size_t *dropped, size_t *dropped_bytes);
// Forgets the oldest record; its body length lands in *len.
void ring_pop(size_t *len);
// The oldest record's body (valid until the ring changes) and length; false
// when the ring is empty.
bool ring_oldest(const char **body, size_t *len);
// Copies the oldest records, whole and in order, after the used bytes of out
// while they fit within room; *used grows by what was copied. How many.
size_t ring_copy_oldest(char *out, size_t room, size_t *used);
// Hands every record's body to fn, oldest first; the ring does not change.
void ring_each(void (*fn)(const char *body, size_t len, void *ctx), void *ctx);
// What is held: records, and their body bytes.
size_t ring_batches();
size_t ring_bytes();
