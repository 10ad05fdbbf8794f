// stop -- a stop asked for by a signal, where every step that can wait sees
// it and ends early at a safe point.
#pragma once

// Whether a stop was asked for (SIGTERM, SIGINT).
bool stop_requested();
// Asks for the stop. Only sets a flag: safe in a signal handler.
void request_stop();
