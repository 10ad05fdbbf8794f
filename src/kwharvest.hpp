// Polling driver: start-up, the long-lived measurement state and the endless
// polling loop with its pacing. The top floor: only main.cpp includes it.
#pragma once

#include "loop_state.hpp"

enum pass_end {
    pass_end_fast,  // the fast voltage cycle ran and took its own pause
    pass_end_pause, // the window was opened during the pass: pause 10 ms
    pass_end_rest,  // normal pass: sleep 5 s
};

// One pass of the loop over the devices polled; how the pass wants to end.
pass_end polling_pass(s_loop_state &st);
[[noreturn]] void kwharvest_main(int argc, char **argv);
