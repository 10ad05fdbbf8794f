/*
 * Keeps records packed back to back between mem_head and mem_tail in one static buffer, so no
 * record wraps round the end. ring_push appends at the tail, popping the oldest until the new one
 * fits; readers walk from the head by each length prefix. The two counters must change together
 * with the offsets.
 */
#include "spool_ring.hpp"

#include <cstdint>
#include <cstring>

static char mem[spool_memory_size];
static size_t mem_head = 0, mem_tail = 0; // the oldest record, the end of the newest
static size_t mem_batches = 0, mem_bytes = 0;

void ring_clear()
{
    mem_head = mem_tail = mem_batches = mem_bytes = 0;
}

// The ring must hold a record, as the length is read without a check.
void ring_pop(size_t *len)
{
    uint32_t n;
    memcpy(&n, mem + mem_head, sizeof n);
    mem_head += sizeof n + n;
    mem_batches--;
    mem_bytes -= n;
    *len = n;
    if (mem_head == mem_tail)
        mem_head = mem_tail = 0;
}

void ring_push(const char *body, size_t len, size_t *dropped, size_t *dropped_bytes)
{
    size_t need = sizeof(uint32_t) + len;
    while (mem_batches > 0 && mem_tail - mem_head + need > spool_memory_size) {
        size_t gone = 0;
        ring_pop(&gone);
        (*dropped)++;
        *dropped_bytes += gone;
    }
    // Enough bytes are free in all, but perhaps not behind the tail: with head 100000, tail 260000
    // and need 5000, the 160000 held bytes first slide to the front.
    if (mem_tail + need > spool_memory_size) {
        memmove(mem, mem + mem_head, mem_tail - mem_head);
        mem_tail -= mem_head;
        mem_head = 0;
    }
    uint32_t n = (uint32_t)len;
    memcpy(mem + mem_tail, &n, sizeof n);
    memcpy(mem + mem_tail + sizeof n, body, len);
    mem_tail += need;
    mem_batches++;
    mem_bytes += len;
}

bool ring_oldest(const char **body, size_t *len)
{
    if (mem_batches == 0)
        return false;
    uint32_t n;
    memcpy(&n, mem + mem_head, sizeof n);
    *body = mem + mem_head + sizeof n;
    *len = n;
    return true;
}

size_t ring_copy_oldest(char *out, size_t room, size_t *used)
{
    size_t count = 0;
    for (size_t at = mem_head; at < mem_tail;) {
        uint32_t len;
        memcpy(&len, mem + at, sizeof len);
        // Stops at the first body too big instead of trying later ones, which keeps the order
        // unbroken.
        if (*used + len > room)
            break;
        memcpy(out + *used, mem + at + sizeof len, len);
        *used += len;
        at += sizeof len + len;
        count++;
    }
    return count;
}

void ring_each(void (*fn)(const char *body, size_t len, void *ctx), void *ctx)
{
    for (size_t at = mem_head; at < mem_tail;) {
        uint32_t len;
        memcpy(&len, mem + at, sizeof len);
        fn(mem + at + sizeof len, len, ctx);
        at += sizeof len + len;
    }
}

size_t ring_batches()
{
    return mem_batches;
}

size_t ring_bytes()
{
    return mem_bytes;
}
