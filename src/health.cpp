/*
 * Turns the counters the daemon keeps in the global stats, along with the spool's backlog, into
 * three reports: a JSON object sent over MQTT, a short status text for the service manager, and a
 * summary line on standard output. The code only reads those counters and resets none, so the
 * reports tell running totals. The JSON and the summary each keep their own time of last output,
 * in monotonic milliseconds with 0 for not yet.
 */
#include "health.hpp"

#include <cstdio>
#include <ctime>

#include "clock.hpp"
#include "console.hpp"
#include "influx_spool.hpp"
#include "mqtt_publisher.hpp"
#include "notify.hpp"
#include "settings.hpp"
#include "stats.hpp"
#include "wallclock.hpp"

// Any value other than 1 and 0 reads as "unknown".
static const char *state_word(int online)
{
    return online == 1 ? "online" : online == 0 ? "offline" : "unknown";
}

int health_format(char *out, size_t size)
{
    const s_device_stats &m = stats.device[stats_meter];
    const s_device_stats &i = stats.device[stats_inverter];
    // A device that is not polled leaves its fragment empty, and a filled one ends in a comma, so
    // the object stays valid JSON with either, both or none placed before "store".
    char meter[160] = "", inverter[160] = "";
    if (do_orno)
        snprintf(meter, sizeof meter,
                 "\"meter\":{\"state\":\"%s\",\"last_good_read\":%lld,\"reads_done\":%lu,\"reads_failed\":%lu},",
                 state_word(m.online), wall_clock_date(m.last_good, m.last_good_ms), m.reads_done, m.reads_failed);
    if (do_sun2k)
        snprintf(inverter, sizeof inverter,
                 "\"inverter\":{\"state\":\"%s\",\"last_good_read\":%lld,\"reads_done\":%lu,\"reads_failed\":%lu},",
                 state_word(i.online), wall_clock_date(i.last_good, i.last_good_ms), i.reads_done, i.reads_failed);
    // No date from a clock that cannot be trusted (0: not known); a write
    // the store took was stamped by a trusted clock.
    bool dated = wall_clock_trusted();
    long long now = dated ? (long long)time(nullptr) : 0, last_write = dated ? (long long)stats.store_last_write : 0;
    int n = snprintf(out, size,
                     "{\"time\":%lld,\"uptime\":%lld,\"passes\":%lu,\"fast_episodes\":%lu,%s%s"
                     "\"store\":{\"last_write\":%lld,\"points_written\":%lu,\"held_batches\":%zu,\"held_bytes\":%zu,"
                     "\"held_total\":%lu,\"replayed_total\":%lu,\"dropped_total\":%lu,\"held_at_start\":%lu,"
                     "\"lost_total\":%lu},"
                     "\"broker\":{\"connections\":%lu}}",
                     now, (long long)((monotonic_ms() - stats.started_ms) / 1000), stats.passes, stats.fast_episodes,
                     meter, inverter, last_write, stats.points_written, spool_held_batches(), spool_held_bytes(),
                     stats.held, stats.replayed, stats.dropped, stats.held_at_start, stats.lost,
                     stats.broker_connections.load());
    // snprintf returns the length the whole text needs, without its NUL: with 1024 bytes, 1023
    // still fits and 1024 gives -1.
    return n >= 0 && (size_t)n < size ? n : -1;
}

// True means the object was handed to mqtt_send_health, not that it arrived.
static bool publish_health()
{
    char json[health_json_size];
    if (health_format(json, sizeof json) <= 0)
        return false;
    mqtt_send_health(json);
    return true;
}

void health_after_pass()
{
    // Checked after every fast cycle too: a fast episode lasts minutes.
    static int64_t published_ms = 0;
    int64_t now = monotonic_ms();
    // The first call publishes at once. The time moves on only after success, so an object that
    // did not fit is tried again at the next call.
    if ((published_ms == 0 || now - published_ms >= (int64_t)health_period_s * 1000) && publish_health())
        published_ms = now;
    char status[128];
    snprintf(status, sizeof status, "meter %s, inverter %s, store backlog %zu",
             do_orno ? state_word(stats.device[stats_meter].online) : "not polled",
             do_sun2k ? state_word(stats.device[stats_inverter].online) : "not polled", spool_held_batches());
    notify_status(status);
}

void health_at_stop()
{
    // Goes out whatever the period says.
    publish_health();
}

void health_summary_when_due()
{
    static int64_t last_ms = 0;
    if (!console_events_mode() || log_summary_s == 0)
        return;
    int64_t now = monotonic_ms();
    // The first interval counts from the daemon's start, so no summary comes at the first pass.
    if (last_ms == 0)
        last_ms = stats.started_ms;
    if (now - last_ms < (int64_t)log_summary_s * 1000)
        return;
    // Taking now, not the missed due time, gives one line after a long gap instead of several in a
    // row.
    last_ms = now;
    const s_device_stats &m = stats.device[stats_meter];
    const s_device_stats &i = stats.device[stats_inverter];
    // The KiB are rounded up: 1 byte shows as 1 and 1025 as 2, so only an empty backlog shows 0.
    printf("SUMMARY: %lu passes; meter %lu reads, %lu failed; inverter %lu reads, %lu failed; %lu fast episodes; "
           "%lu points written; batches %lu held, %lu replayed, %lu dropped; backlog %zu batches (%zu KiB); "
           "%lu repeated fault lines and %lu routine lines not shown\n",
           stats.passes, m.reads_done, m.reads_failed, i.reads_done, i.reads_failed, stats.fast_episodes,
           stats.points_written, stats.held, stats.replayed, stats.dropped, spool_held_batches(),
           (spool_held_bytes() + 1023) / 1024, console_repeated_faults(), console_quiet_lines());
}
