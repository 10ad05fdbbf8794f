// fault_filter -- which fault lines the events mode shows: the first of each
// kind, and again once the quiet time has passed since one like it was last
// shown, told then with how many like it were held back meanwhile. A line
// about data lost for good is never hidden for the quiet time.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int console_fault_quiet_s = 120;
// A held-back line about lost data goes out at the first line the daemon
// writes once the oldest held like it has waited this long. Every pass writes
// lines (shown or not), so it waits less than the quiet time.
constexpr int fault_loss_wait_s = console_fault_quiet_s / 2;
// The longest line whose text is kept: the console's line buffer.
constexpr size_t fault_line_size = 2048;
constexpr int fault_slots = 64;
constexpr int fault_loss_slots = 4;
static_assert(fault_slots > fault_loss_slots, "a new kind of fault always finds a slot");

// A fault's kind is its shape: its line with every run of digits as one '#',
// so that "after 3 attempts" and "after 4 attempts" are one fault.
struct s_fault {
    char shape[160];
    int64_t last_ms;    // when one like it last came; 0: a free slot
    int64_t shown_ms;   // when one like it was last shown
    unsigned long held; // like it since then, not shown
    int loss;           // 1 + the index of its held text in the table's loss texts; 0: none
    char tag[16];       // the tag its lines begin with ("SUN2K"), or empty
};
// The newest held line about lost data, kept whole until it goes out.
struct s_loss_text {
    int64_t since_ms; // when the oldest held like it came
    size_t length;
    char text[fault_line_size];
};
struct s_fault_table {
    s_fault faults[fault_slots];
    s_loss_text loss[fault_loss_slots];
};

struct s_fault_verdict {
    bool show;          // write the line now
    unsigned long held; // and after it "<TAG>: N more like it not shown" when not 0
};

// A fault line came at now_ms (monotonic): length bytes of it are known,
// the whole line when whole, else only its beginning (the line goes on).
s_fault_verdict fault_seen(s_fault_table &table, const char *line, size_t length, bool whole, int64_t now_ms);

// A held line about lost data that may wait no longer at now_ms (any of them
// when all): its text is copied to out (fault_line_size bytes) and its length
// to *length, and *held tells how many like it were held back besides (for a
// line "N more like it not shown" after it). It then counts as shown. false
// when none is due.
bool fault_due(s_fault_table &table, int64_t now_ms, bool all, char *out, size_t *length, unsigned long *held);

// At the end: a kind of fault with lines held back since one like it was last
// shown, its tag (empty when its lines have none) to *tag and how many to
// *held, for a line "<TAG>: N more like it not shown". It then counts as
// told. false when none is left. Held lines about lost data go first
// (fault_due with all).
bool fault_untold(s_fault_table &table, const char **tag, unsigned long *held);

// The tag a line begins with ("INFLUX" of "INFLUX: ..."), its length; 0 when
// it begins with none.
size_t fault_tag_length(const char *line);
