// settings -- the daemon's settings: the compiled-in defaults, the readers
// that replace them from the command line and the environment at start-up,
// and the values in use. Filled once, before any thread starts; every module
// reads them and none writes them afterwards (in-process tests point them at
// a simulator and loopback ports).
#pragma once

#include <cstddef>

#include "wallclock.hpp"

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
// KWHARVEST_INFLUX_TAGS, escaped for line protocol: "" or ",key=value,...",
// added to the tag set of every line written.
constexpr size_t influx_tags_size = 128; // 18 tagged lines still fit a batch
extern const char *influx_tags;
extern int fast_window_s;
// The health object's period: a minute, but for a test daemon that needs a
// short one (a build setting, like the fast window).
extern int health_period_s;
extern const char *default_influx_token;
// The project's version, as the build names it.
extern const char *kwharvest_version;

extern int log_influx_data; // --log: echo every request body
extern const char *influx_token;

// KWHARVEST_LOG: 0 every line ("all"), 1 start-up, changes of state and new
// faults only ("events"); KWHARVEST_LOG_SUMMARY_S: the events mode's summary
// line every so many seconds (0: none).
constexpr int log_summary_default_s = 3600;
constexpr int log_summary_least_s = 10;
extern int log_events;
extern int log_summary_s;

// The outage spool: KWHARVEST_SPOOL_DIR (null: memory only) and its cap.
constexpr int spool_default_max_mb = 32;
extern const char *spool_dir_setting;
extern int spool_max_mb;

// KWHARVEST_CLOCK: whether points wait for a clock that can be trusted.
// KWHARVEST_BOOT_ID: the boot's id where the kernel's file is hidden (the
// unit gives systemd's %b); null: none.
extern clock_mode clock_setting;
extern const char *boot_id_setting;
// KWHARVEST_VOLTAGE_QUALITY: the supply voltage by the standard's measures
// (10-minute means, the generator rule's moving mean, the inverter's trips,
// the week's figures); KWHARVEST_NOMINAL_VOLTAGE: the grid's nominal phase
// voltage the limits follow. The interval and the week are build settings
// (a test build shortens them); quality_week_s 0 is the ISO week.
constexpr double nominal_voltage_default = 230.0;
constexpr long nominal_voltage_least = 100, nominal_voltage_most = 400;
extern int voltage_quality;
extern double nominal_voltage;
extern int quality_interval_s;
extern int quality_week_s;
// KWHARVEST_QUALITY_KEEP_WEEKS: how many weeks' voltage records stay in the
// state directory (the newest; at least 1).
constexpr int quality_keep_weeks_default = 8;
constexpr int quality_keep_weeks_most = 520;
extern int quality_keep_weeks;
// The generator rule's limits (1.1 and 0.9 x nominal; a 10-minute moving
// mean beyond one disconnects a generator) and the lower edge of the
// standard's wide band (-15 %): the band of +-10 % is the two limits.
double voltage_upper_limit();
double voltage_lower_limit();
double voltage_wide_lower_limit();

// Reads "--log" and the InfluxDB token, with their "CFG:" lines. A token that
// cannot be sent in a header ends the process with status 1.
void read_options(int argc, char **argv);
// Reads the KWHARVEST_* settings of hosts, ports, device, InfluxDB
// organisation and bucket, MQTT login, Home Assistant discovery and the TLS
// switches; unset or empty keeps the compiled-in value. A bad value prints a
// "CFG:" line naming the variable and ends the process with status 1.
void read_runtime_settings();
// Turns a KWHARVEST_INFLUX_TAGS list ("key=value,key=value"; "\\," is a comma
// within a key or value) into its line-protocol form in out (",key=value...",
// with the characters that need it escaped). 0, or -1 with why in why: an
// empty key or value, a key the lines use already, a key given twice, a
// control character, a backslash other than before a comma, or a text too
// long for out.
int parse_influx_tags(const char *list, char *out, size_t size, char *why, size_t why_size);
// Reads KWHARVEST_SPOOL_DIR, KWHARVEST_SPOOL_MAX_MB and KWHARVEST_CLOCK; a
// bad value ends the process with status 1.
void read_spool_settings();
// Reads KWHARVEST_VOLTAGE_QUALITY, KWHARVEST_NOMINAL_VOLTAGE and
// KWHARVEST_QUALITY_KEEP_WEEKS; a bad value ends the process with status 1.
void read_quality_settings();
// Whether the environment gives that setting (set and not empty).
bool setting_given(const char *name);
// Prints "CFG: <name> <why>" on standard error and ends the process with
// status 1: a setting that cannot be used.
[[noreturn]] void bad_setting(const char *name, const char *why);
// The start-up banner and the settings in use.
void print_banner();
