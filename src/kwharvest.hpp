// Polling driver: settings, the long-lived
// measurement state and one pass of the polling loop.
#pragma once

#include <cstdint>

#include "measurements.hpp"

constexpr int ring_size = 12;

// Everything that outlives one pass of the loop, lent by reference to the
// cycles that own its rules.
struct s_loop_state {
    s_voltage prev_voltage, current_voltage;
    s_current prev_current, current_current;
    s_power prev_power, current_power;
    s_energy prev_energy, current_energy;
    s_frequency prev_freq, current_freq;
    int first_run;
    float voltage_buffer_L1[ring_size];
    float voltage_buffer_L2[ring_size];
    float voltage_buffer_L3[ring_size];
    int voltage_buffer_index;
    int voltage_buffer_items;
    int64_t high_frequency_mode_end_time; // monotonic seconds (monotonic_seconds)
    int high_frequency_mode_active;
    int sun2k_silent; // the inverter gave no reply at all to its last voltage read
};

// Settings: the compiled-in values, replaced at start-up by those given in
// the environment (read_runtime_settings); in-process tests point them at a
// simulator and loopback ports.
extern const char *USB_DEV;
constexpr int ORNO_SLAVE = 2;
constexpr int SUN2000_SLAVE = 3;
extern int do_orno;
extern int do_sun2k;
extern const char *server_address; // the compiled-in host of both peers
extern const char *mqtt_host;      // as given: a dotted IPv4 address or a name
extern int mqtt_port;
extern const char *influx_host;    // as given, and as sent in the Host header
extern const char *influx_address; // influx_host resolved: a dotted IPv4 address
extern int influx_port;
extern const char *influx_org;
extern const char *influx_bucket;
extern const char *mqtt_username; // null: no login
extern const char *mqtt_password;
extern const char *ha_discovery_prefix; // null: no Home Assistant discovery
extern const char *ha_node_id;
extern int mqtt_tls;              // 1: the broker is spoken to over TLS
extern const char *mqtt_cafile;   // null: the system's CA store
extern int influx_tls;            // 1: the store is spoken to over HTTPS
extern const char *influx_cafile; // null: the system's CA store
extern int fast_window_s;
extern const char *default_influx_token;

// Set once at start-up, before the MQTT network thread starts.
extern int log_influx_data;
extern const char *influx_token;
// The outage spool: KWHARVEST_SPOOL_DIR (null: memory only) and its cap.
extern const char *spool_dir_setting;
extern int spool_max_mb;

enum pass_end {
    pass_end_fast,  // the fast voltage cycle ran and took its own pause
    pass_end_pause, // the window was opened during the pass: pause 10 ms
    pass_end_rest,  // normal pass: sleep 5 s
};

// Seconds of the monotonic clock: the fast window must not stretch or shrink
// when the wall clock is stepped (NTP on a board without a real-time clock).
int64_t monotonic_seconds();
int64_t monotonic_ms();
void loop_state_init(s_loop_state &st);
void read_options(int argc, char **argv);
// Reads the KWHARVEST_* settings of hosts, ports, device, InfluxDB
// organisation and bucket, MQTT login and Home Assistant discovery; unset or
// empty keeps the compiled-in value. A bad value prints a "CFG:" line naming
// the variable and ends the process with status 1.
void read_runtime_settings();
// Reads KWHARVEST_SPOOL_DIR and KWHARVEST_SPOOL_MAX_MB; a bad cap ends the
// process with status 1.
void read_spool_settings();
void print_banner();
pass_end polling_pass(s_loop_state &st);
[[noreturn]] void kwharvest_main(int argc, char **argv);
