// CPU per post to the store, in process: plain HTTP, HTTPS with a full
// handshake each time, and HTTPS resuming the session (as within a pass).
//   tls_post plain PORT COUNT
//   tls_post tls PORT COUNT CAFILE     (the store answers HTTPS for localhost)
// Prints one line per mode: the median CPU time (all threads) per post, in
// microseconds, over COUNT posts of a meter-sized batch.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "influx_client.hpp"
#include "settings.hpp"

static double cpu_us()
{
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

// count posts of body; the median CPU of one, or -1 when a post failed.
static double median_post(const char *body, int count)
{
    std::vector<double> each;
    for (int n = 0; n < count; n++) {
        double before = cpu_us();
        int status = 0;
        if (influx_post(body, &status) != 0)
            return -1;
        each.push_back(cpu_us() - before);
    }
    std::sort(each.begin(), each.end());
    return each[each.size() / 2];
}

int main(int argc, char **argv)
{
    if (argc < 4 || (strcmp(argv[1], "tls") == 0 && argc < 5)) {
        fprintf(stderr, "usage: tls_post plain|tls PORT COUNT [CAFILE]\n");
        return 2;
    }
    bool tls = strcmp(argv[1], "tls") == 0;
    influx_port = atoi(argv[2]);
    int count = atoi(argv[3]);
    influx_host = "localhost";
    influx_address = "127.0.0.1";
    influx_token = "bench";

    // A meter batch: 16 lines, like a pass's.
    static char body[2048];
    size_t at = 0;
    long long ts = (long long)time(nullptr);
    for (int line = 0; line < 16; line++)
        at += (size_t)snprintf(body + at, sizeof body - at, "voltage_value,device=orno,phase=L%d value=230.%d %lld\n",
                               line, line, ts);

    if (!tls) {
        printf("plain HTTP:           %8.1f us a post\n", median_post(body, count));
        return 0;
    }
    char why[tls_fault_size];
    if (tls_peer_setup(&influx_tls_peer, argv[4], influx_host, why, sizeof why) != 0) {
        fprintf(stderr, "tls_post: %s\n", why);
        return 1;
    }
    influx_tls = 1;
    influx_tls_peer.resume = false;
    printf("HTTPS, full handshake: %8.1f us a post\n", median_post(body, count));
    influx_tls_peer.resume = true;
    median_post(body, 1); // a full handshake whose session the next posts resume
    // Within the resumption window: a full handshake every 4 s is out of the way.
    printf("HTTPS, resumed:        %8.1f us a post\n", median_post(body, count));
    return 0;
}
