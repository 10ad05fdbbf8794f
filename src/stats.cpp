/*
 * Keeps the one shared set of counters and books each Modbus outcome under the meter or the
 * inverter, ignoring any other slave address.
 */
#include "stats.hpp"

#include "clock.hpp"
#include "settings.hpp"

s_stats stats;

void stats_start()
{
    stats.started = time(nullptr);
    stats.started_ms = monotonic_ms();
}

void stats_read(int slave, int result, bool replied)
{
    if (slave != ORNO_SLAVE && slave != SUN2000_SLAVE)
        return;
    s_device_stats &d = stats.device[slave == ORNO_SLAVE ? stats_meter : stats_inverter];
    if (result >= 0) {
        d.reads_done++;
        d.last_good = time(nullptr);
        d.last_good_ms = monotonic_ms();
        d.replied = true;
        return;
    }
    // The last good times stay as they were, so their age keeps growing while reads fail.
    d.reads_failed++;
    if (replied)
        d.replied = true;
}

void stats_cycle_begin(stats_device device)
{
    stats.device[device].replied = false;
}
