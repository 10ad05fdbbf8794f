// The smallest program like the daemon: it links libmodbus and libmosquitto,
// connects to the broker and starts the MQTT network thread, then waits.
// The benchmark compares the daemon's peak RSS with this one's.
//   rss_baseline <broker port> [CA file]
// With a CA file it connects over TLS (libmosquitto's own), to "localhost":
// the floor of the same libraries once OpenSSL is at work.
#include <cstdlib>
#include <unistd.h>

#include <modbus/modbus.h>
#include <mosquitto.h>

int main(int argc, char **argv)
{
    int port = argc > 1 ? atoi(argv[1]) : 1883;
    const char *cafile = argc > 2 ? argv[2] : nullptr;
    modbus_t *ctx = modbus_new_rtu("/dev/null", 9600, 'N', 8, 1);
    modbus_free(ctx);
    mosquitto_lib_init();
    mosquitto *mosq = mosquitto_new(nullptr, true, nullptr);
    if (mosq == nullptr ||
        (cafile != nullptr && mosquitto_tls_set(mosq, cafile, nullptr, nullptr, nullptr, nullptr) != MOSQ_ERR_SUCCESS))
        return 1;
    if (mosquitto_connect(mosq, cafile != nullptr ? "localhost" : "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS)
        return 1;
    mosquitto_loop_start(mosq);
    pause();
}
