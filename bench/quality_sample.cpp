// What the voltage quality costs the main thread per voltage sample: a
// simulated day of samples (a normal pass every 7 s, a fast episode of 23
// samples a second every hour) through the daemon's own code, with the
// store and the broker away, so that only the bookkeeping is timed (a
// failed post per interval is timed apart).
//   quality_sample [days]
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "clock.hpp"
#include "influx_spool.hpp"
#include "settings.hpp"
#include "voltage_quality.hpp"

int main(int argc, char **argv)
{
    int days = argc > 1 ? atoi(argv[1]) : 1;
    FILE *saved = stdout;
    stdout = fopen("/dev/null", "w");
    stderr = stdout;
    voltage_quality = 1;
    influx_port = 9; // discard: refused at once
    spool_setup(nullptr, 256 * 1024);
    voltage_quality_setup(nullptr);

    const time_t start = 1765152000;
    long samples = 0;
    timeval a = monotonic_timeval();
    for (time_t t = start; t < start + days * 86400; t += 7) {
        int fast = (t - start) % 3600 < 300 ? 23 * 7 : 1;
        for (int k = 0; k < fast; k++) {
            float d = (float)((t + k) % 100) * 0.01f;
            voltage_quality_sample((int64_t)t * 1000 + (int64_t)k * 7000 / fast,
                                   s_voltage{230.0f + d, 231.0f - d, 229.5f + d});
            samples++;
        }
        voltage_quality_tick(t);
    }
    timeval b = monotonic_timeval();
    voltage_quality_stop();
    stdout = saved;
    double ms = (double)elapsed_ms(a, b);
    printf("voltage quality: %ld samples, %d intervals, in %.0f ms (wall, posts to a closed port included): %.2f us "
           "a sample\n",
           samples, days * 86400 / quality_interval_s, ms, ms * 1000.0 / (double)samples);
    return 0;
}
