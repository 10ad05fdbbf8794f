// Fills the outage spool for the spool benchmark.
//   spool_fill disk DIR PASSES   a disk spool holding PASSES passes of meter
//                                and inverter batches, stamped over the last
//                                PASSES x 6.6 s
//   spool_fill memory            fills the memory spool past full and prints
//                                the peak RSS (KiB) before and after
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "influx_schema.hpp"
#include "influx_spool.hpp"
#include "settings.hpp"

static long peak_rss_kib()
{
    FILE *f = fopen("/proc/self/status", "r");
    char line[256];
    long kib = -1;
    while (f != nullptr && fgets(line, sizeof line, f) != nullptr)
        if (sscanf(line, "VmHWM: %ld", &kib) == 1)
            break;
    if (f != nullptr)
        fclose(f);
    return kib;
}

// Batches like a pass's: 16 meter lines, 18 inverter lines.
static void send_pass(long long ts)
{
    influx_batch meter;
    influx_batch_init(&meter, ts);
    const float u[3] = {230.1f, 231.2f, 229.9f}, i[3] = {1.23f, 2.34f, 3.45f};
    influx_add_phase_values(&meter, "voltage", "orno", "", u);
    influx_add_phase_values(&meter, "current", "orno", "", i);
    influx_add_phase_values(&meter, "power", "orno", ",kind=active", i);
    influx_add_phase_values(&meter, "energy", "orno", ",kind=active_total", u);
    influx_batch_append(&meter, "frequency,device=orno value=50 %lld\n", ts);
    influx_send_batch(&meter);

    influx_batch sun;
    influx_batch_init(&sun, ts);
    influx_add_phase_values(&sun, "voltage", "sun2k", "", u);
    const uint16_t reg[2] = {0, 1234};
    for (const char *id : {"Start", "Shutdown", "Time", "State1", "Alarm1", "Status", "Fault", "PV_P", "P_peak",
                           "P_active", "P_reactive", "Frequency", "Temp", "P_accum", "P_daily"})
        influx_add_sun_register(&sun, id, reg);
    influx_send_batch(&sun);
}

int main(int argc, char **argv)
{
    influx_token = "bench";
    influx_port = 1; // nothing listens: every post fails at once and is held
    if (argc == 4 && strcmp(argv[1], "disk") == 0) {
        spool_setup(argv[2], 1024u << 20);
        long passes = atol(argv[3]);
        long long now = (long long)time(nullptr);
        for (long n = passes; n > 0; n--)
            send_pass(now - (long long)(n * 66 / 10));
        fprintf(stderr, "held %zu batches, %zu KiB\n", spool_held_batches(), spool_held_bytes() / 1024);
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "memory") == 0) {
        spool_setup(nullptr, 0);
        long before = peak_rss_kib();
        long long now = (long long)time(nullptr);
        for (int n = 0; n < 200; n++)
            send_pass(now + n);
        printf("%ld %ld %zu\n", before, peak_rss_kib(), spool_held_bytes() / 1024);
        return 0;
    }
    fprintf(stderr, "usage: spool_fill disk DIR PASSES | spool_fill memory\n");
    return 2;
}
