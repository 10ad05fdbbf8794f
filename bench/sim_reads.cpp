// Reads the simulator N times through the daemon's own RTU context and
// prints failures and the answer times.
//   sim_reads <device> [reads]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>
#include <sys/time.h>

#include "settings.hpp"
#include "modbus_io.hpp"

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: sim_reads DEVICE [READS]\n");
        return 2;
    }
    USB_DEV = argv[1];
    int reads = argc > 2 ? atoi(argv[2]) : 1000;

    // The daemon's log lines are not part of the figures.
    FILE *saved = stdout;
    stdout = fopen("/dev/null", "w");
    modbus_t *ctx = open_orno_context();

    std::vector<double> us;
    int failures = 0;
    uint16_t regs[32];
    for (int n = 0; n < reads; n++) {
        int addr = (n % 2) ? 14 : 256;
        int count = (n % 2) ? 6 : 8;
        timeval t0, t1;
        gettimeofday(&t0, nullptr);
        int res = modbus_read_registers(ctx, addr, count, regs);
        gettimeofday(&t1, nullptr);
        if (res != count)
            failures++;
        us.push_back((double)(t1.tv_sec - t0.tv_sec) * 1e6 + (double)(t1.tv_usec - t0.tv_usec));
    }
    close_rtu_context(ctx);
    stdout = saved;

    std::sort(us.begin(), us.end());
    printf("reads: %d  failures: %d\n", reads, failures);
    printf("answer time us: median %.0f  p99 %.0f  max %.0f\n", us[us.size() / 2], us[us.size() * 99 / 100], us.back());
    return failures == 0 ? 0 : 1;
}
