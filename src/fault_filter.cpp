#include "fault_filter.hpp"

#include <cctype>
#include <cstdio>
#include <cstring>

// Lines about data that is lost for good, by how they begin.
static const char *const loss_lines[] = {
    "INFLUX: Spool full: dropped ",
    "INFLUX: Dropped ",
    "INFLUX: Spool file ",
};

static bool is_loss(const char *line)
{
    for (const char *start : loss_lines)
        if (strncmp(line, start, strlen(start)) == 0)
            return true;
    return false;
}

static void shape_of(const char *line, size_t length, char *shape, size_t size)
{
    size_t at = 0;
    for (size_t n = 0; n < length && line[n] != '\0' && at + 1 < size; n++) {
        if (isdigit((unsigned char)line[n])) {
            if (at == 0 || shape[at - 1] != '#')
                shape[at++] = '#';
            continue;
        }
        shape[at++] = line[n];
    }
    shape[at] = '\0';
}

static void forget_loss(s_fault_table &table, s_fault &f)
{
    if (f.loss != 0)
        table.loss[f.loss - 1].length = 0;
    f.loss = 0;
}

// Shown now: whatever was held is told with it.
static s_fault_verdict show(s_fault_table &table, s_fault &f, int64_t now_ms)
{
    s_fault_verdict verdict{true, f.held};
    f.shown_ms = now_ms;
    f.held = 0;
    forget_loss(table, f);
    return verdict;
}

// Holds a line about lost data, its text kept: false when it cannot be kept
// (no room, or only its beginning is known), and it must be shown instead.
static bool hold_loss(s_fault_table &table, s_fault &f, const char *line, size_t length, bool whole, int64_t now_ms)
{
    if (!whole || length >= fault_line_size)
        return false;
    if (f.loss == 0) {
        for (int n = 0; n < fault_loss_slots && f.loss == 0; n++)
            if (table.loss[n].length == 0) {
                f.loss = n + 1;
                table.loss[n].since_ms = now_ms;
            }
        if (f.loss == 0)
            return false;
    }
    s_loss_text &kept = table.loss[f.loss - 1];
    memcpy(kept.text, line, length);
    kept.length = length;
    return true;
}

s_fault_verdict fault_seen(s_fault_table &table, const char *line, size_t length, bool whole, int64_t now_ms)
{
    char shape[sizeof table.faults[0].shape];
    shape_of(line, length, shape, sizeof shape);
    s_fault *slot = nullptr;
    for (s_fault &f : table.faults) {
        if (f.last_ms != 0 && strcmp(f.shape, shape) == 0) {
            f.last_ms = now_ms;
            if (now_ms - f.shown_ms >= (int64_t)console_fault_quiet_s * 1000)
                return show(table, f, now_ms);
            if (is_loss(shape) && !hold_loss(table, f, line, length, whole, now_ms))
                return show(table, f, now_ms);
            f.held++;
            return s_fault_verdict{false, 0};
        }
        // A new kind takes a free slot, else the one whose last came longest
        // ago, but never one that keeps a held line about lost data.
        if (f.loss == 0 && (slot == nullptr || f.last_ms < slot->last_ms))
            slot = &f;
    }
    if (slot == nullptr) // cannot be: more slots than held lines (see fault_slots)
        return s_fault_verdict{true, 0};
    snprintf(slot->shape, sizeof slot->shape, "%s", shape);
    slot->last_ms = now_ms;
    slot->shown_ms = now_ms;
    slot->held = 0;
    slot->loss = 0;
    size_t tag = fault_tag_length(line);
    snprintf(slot->tag, sizeof slot->tag, "%.*s", (int)(tag < sizeof slot->tag ? tag : 0), line);
    return s_fault_verdict{true, 0};
}

bool fault_untold(s_fault_table &table, const char **tag, unsigned long *held)
{
    for (s_fault &f : table.faults) {
        if (f.last_ms == 0 || f.held == 0 || f.loss != 0)
            continue;
        *tag = f.tag;
        *held = f.held;
        f.held = 0;
        return true;
    }
    return false;
}

bool fault_due(s_fault_table &table, int64_t now_ms, bool all, char *out, size_t *length, unsigned long *held)
{
    for (s_fault &f : table.faults) {
        if (f.last_ms == 0 || f.loss == 0)
            continue;
        s_loss_text &kept = table.loss[f.loss - 1];
        if (!all && now_ms - kept.since_ms < (int64_t)fault_loss_wait_s * 1000)
            continue;
        memcpy(out, kept.text, kept.length);
        *length = kept.length;
        *held = f.held - 1;
        f.held = 0;
        f.shown_ms = now_ms;
        forget_loss(table, f);
        return true;
    }
    return false;
}

size_t fault_tag_length(const char *line)
{
    size_t n = 0;
    while (isupper((unsigned char)line[n]) || isdigit((unsigned char)line[n]))
        n++;
    return n > 0 && line[n] == ':' ? n : 0;
}
