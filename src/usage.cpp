/*
 * Answers --help and --version from the command line and this build's own values; nothing here
 * reads the environment. The argument scan runs first and either prints the version itself or
 * hands over to the help printer. That one turns the numeric defaults into text, gathers them with
 * the string defaults in a table, and prints the usage, the settings and the files in that order.
 * The table holds pointers only, some into buffers on the stack, so it has to be filled and
 * printed within the same call.
 */
#include "usage.hpp"

#include <cstdio>
#include <cstring>

#include "settings.hpp"

// One setting as the help shows it: NAME=default, then what it means. The
// list is in the order of kwharvest(8); a test holds both to the variables
// the settings read.
struct s_setting_help {
    const char *name;
    const char *value; // this build's default as the variable would say it; "" none
    const char *meaning;
};

static void print_usage()
{
    // One buffer per number, because the table keeps pointers to them: a shared buffer would show
    // the last number in every row. Sixteen bytes are enough for a 32-bit int (-2147483648 is 11
    // characters) and for %g at its default precision (-1.23457e-308 is 13), each with its
    // terminator.
    char mqtt_port_text[16], influx_port_text[16], summary_text[16], spool_text[16], nominal_text[16],
        keep_weeks_text[16];
    snprintf(mqtt_port_text, sizeof mqtt_port_text, "%d", mqtt_port);
    snprintf(influx_port_text, sizeof influx_port_text, "%d", influx_port);
    snprintf(summary_text, sizeof summary_text, "%d", log_summary_default_s);
    snprintf(spool_text, sizeof spool_text, "%d", spool_default_max_mb);
    // %g drops trailing zeros, so a default of 230 reads "230" where %f would give "230.000000".
    snprintf(nominal_text, sizeof nominal_text, "%g", nominal_voltage_default);
    snprintf(keep_weeks_text, sizeof keep_weeks_text, "%d", quality_keep_weeks_default);
    // The token itself is never printed, the build's default neither.
    const char *token_meaning = default_influx_token[0] != '\0'
                                    ? "InfluxDB API token with write access (unset: the one built in)"
                                    : "InfluxDB API token with write access (this build has none built in)";
    // Built anew at each call, since several rows point to text made above. The loop below takes
    // its length from the array, so a new setting needs only its row here. The token's value stays
    // empty in either case; only its meaning tells whether one is built in.
    const s_setting_help settings[] = {
        {"INFLUX_TOKEN", "", token_meaning},
        {"KWHARVEST_SERIAL_DEVICE", USB_DEV, "serial device of the Modbus RTU line"},
        {"KWHARVEST_MQTT_HOST", server_address, "MQTT broker: a dotted IPv4 address or a host name"},
        {"KWHARVEST_MQTT_PORT", mqtt_port_text, "MQTT broker's port"},
        {"KWHARVEST_MQTT_USERNAME", "", "login at the broker (unset: none)"},
        {"KWHARVEST_MQTT_PASSWORD", "", "password of that login (never printed)"},
        {"KWHARVEST_MQTT_TLS", "0", "1: MQTT over TLS, the certificate and host name checked"},
        {"KWHARVEST_MQTT_CAFILE", "", "CA certificates (PEM) for the broker (unset: the system's)"},
        {"KWHARVEST_INFLUX_HOST", server_address, "InfluxDB v2 store: a dotted IPv4 address or a host name"},
        {"KWHARVEST_INFLUX_PORT", influx_port_text, "InfluxDB's HTTP port"},
        {"KWHARVEST_INFLUX_ORG", influx_org, "InfluxDB organisation"},
        {"KWHARVEST_INFLUX_BUCKET", influx_bucket, "InfluxDB bucket"},
        {"KWHARVEST_INFLUX_TAGS", "", "extra tags on every line written: key=value,key=value"},
        {"KWHARVEST_INFLUX_TLS", "0", "1: HTTPS to InfluxDB, the certificate and host name checked"},
        {"KWHARVEST_INFLUX_CAFILE", "", "CA certificates (PEM) for the store (unset: the system's)"},
        {"KWHARVEST_HA_DISCOVERY", "", "Home Assistant discovery prefix, e.g. homeassistant (unset: off)"},
        {"KWHARVEST_HA_NODE_ID", ha_node_id, "node id of the discovery topics"},
        {"KWHARVEST_LOG", "all", "all: every step of every pass; events: changes and new faults"},
        {"KWHARVEST_LOG_SUMMARY_S", summary_text, "events log: a SUMMARY line every so many seconds (0: none)"},
        {"KWHARVEST_SPOOL_DIR", "", "folder holding what the store did not take (unset: memory only)"},
        {"KWHARVEST_SPOOL_MAX_MB", spool_text, "most the spool folder may hold, MiB"},
        {"KWHARVEST_CLOCK", "trust", "trust, wait or auto: whether points wait for a synchronized clock"},
        {"KWHARVEST_BOOT_ID", "", "this boot's id where the kernel's file is hidden (unset: the kernel's)"},
        {"KWHARVEST_VOLTAGE_QUALITY", "0", "1: the supply voltage's 10-minute means, limits, trips, weeks"},
        {"KWHARVEST_NOMINAL_VOLTAGE", nominal_text, "the grid's nominal phase voltage, 100 to 400 V"},
        {"KWHARVEST_QUALITY_KEEP_WEEKS", keep_weeks_text, "weeks of the voltage record kept in the spool folder"},
    };

    // The joined literals are a format string even without arguments: a percent sign added to this
    // text must be doubled.
    printf("Usage: kwharvest [--log]\n"
           "       kwharvest --help | --version\n"
           "\n"
           "Reads an ORNO three-phase energy meter and a SUN2K solar inverter over one\n"
           "Modbus RTU serial line and publishes the readings as JSON on an MQTT broker\n"
           "(topics under /energy/) and as InfluxDB v2 line protocol. It runs in the\n"
           "foreground until SIGTERM or SIGINT and logs each step, one tag per line, to\n"
           "standard output and standard error.\n"
           "\n"
           "Options:\n"
           "  --log      echo every InfluxDB request body to standard output\n"
           "  --help     print this text and exit\n"
           "  --version  print the name and version and exit\n"
           "Every other argument is ignored.\n"
           "\n"
           "Settings, from the environment (unset or empty: the default shown):\n");
    // Two lines a setting: a row with the value "0" ends its first line in "=0", one with "" ends
    // right after the equals sign.
    for (const s_setting_help &s : settings)
        printf("  %s=%s\n      %s\n", s.name, s.value, s.meaning);
    // The only %s here takes the built-in device path, whatever KWHARVEST_SERIAL_DEVICE says.
    printf("\n"
           "Files:\n"
           "  %s  the Modbus RTU line (KWHARVEST_SERIAL_DEVICE)\n"
           "  /etc/kwharvest/kwharvest.env  the service's settings, read by systemd (0600)\n"
           "  KWHARVEST_SPOOL_DIR/spool-*.kwb  batches the store has not taken yet\n"
           "  KWHARVEST_SPOOL_DIR/clock-state  the clock's offset per boot\n"
           "  KWHARVEST_SPOOL_DIR/voltage-quality.state  the voltage quality's week\n"
           "  KWHARVEST_SPOOL_DIR/voltage-YYYY-Www.csv  the voltage record, one file a week\n"
           "  /proc/sys/kernel/random/boot_id  this boot's id\n"
           "  /sys/class/rtc/rtc0/hctosys  whether a real-time clock set the clock at boot\n"
           "\n"
           "See kwharvest(8) (man kwharvest) and /usr/share/doc/kwharvest/README.md.\n",
           USB_DEV);
}

int answer_help_or_version(int argc, char **argv)
{
    // Starts at 1 to skip the program's name. With "--log --help", i = 1 matches neither word and
    // i = 2 prints the help and returns 1.
    for (int i = 1; i < argc; i++) {
        // The whole argument has to match: "--help=x" or "-h" passes as any other word.
        if (strcmp(argv[i], "--help") == 0) {
            print_usage();
            return 1;
        }
        if (strcmp(argv[i], "--version") == 0) {
            printf("kwharvest %s\n", kwharvest_version);
            return 1;
        }
    }
    // Unknown words end up here without a message.
    return 0;
}
