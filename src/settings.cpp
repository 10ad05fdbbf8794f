/*
 * Holds the daemon's settings as globals that start at built-in values, then overwrites them from
 * the command line and the environment. A variable that is unset or empty leaves the built-in
 * value, and a refused one prints a "CFG:" line to stderr and ends the process with status 1. The
 * readers must run before the code that uses the globals, and print_banner comes after them
 * because it prints what they left behind. Host names, the token and other strings stay pointers
 * into the environment, so those variables must not be changed once read.
 */
#include "settings.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "kwharvest_config.hpp"
#include "resolver.hpp"

const char *USB_DEV = KWHARVEST_SERIAL_DEVICE;
int do_orno = 1;
int do_sun2k = 1;
const char *server_address = KWHARVEST_SERVER_ADDRESS;
const char *mqtt_host = KWHARVEST_SERVER_ADDRESS;
int mqtt_port = KWHARVEST_MQTT_PORT;
const char *influx_host = KWHARVEST_SERVER_ADDRESS;
// Replaced by the dotted IPv4 address that influx_host resolves to; influx_host itself keeps the
// name as given, for display.
const char *influx_address = KWHARVEST_SERVER_ADDRESS;
int influx_port = KWHARVEST_INFLUX_PORT;
const char *influx_org = "qel";
const char *influx_bucket = "ZerudarUV";
const char *mqtt_username = nullptr;
const char *mqtt_password = nullptr;
const char *ha_discovery_prefix = nullptr;
int mqtt_tls = 0;
const char *mqtt_cafile = nullptr;
int influx_tls = 0;
const char *influx_cafile = nullptr;
const char *ha_node_id = "kwharvest";
// Empty, or a list that begins with a comma, such as ",site=home", in line-protocol form with its
// escapes already in place.
const char *influx_tags = "";
int fast_window_s = KWHARVEST_FAST_WINDOW_S;
int health_period_s = KWHARVEST_HEALTH_PERIOD_S;
// The source tree holds no token: the build supplies it.
const char *default_influx_token = KWHARVEST_INFLUX_TOKEN;
const char *kwharvest_version = KWHARVEST_VERSION;

int log_influx_data = 0;
// Null until read_options has run; from then on it points to a string, which may be empty.
const char *influx_token = nullptr;

int log_events = 0;
int log_summary_s = log_summary_default_s;

int voltage_quality = 0;
double nominal_voltage = nominal_voltage_default;
int quality_interval_s = KWHARVEST_QUALITY_INTERVAL_S;
int quality_week_s = KWHARVEST_QUALITY_WEEK_S;
int quality_keep_weeks = quality_keep_weeks_default;

// At 230 V this gives 230 * 11 / 10 = 253 V. Multiplying first keeps the product exact for whole
// volts, where a factor of 1.1 has no exact binary form.
double voltage_upper_limit()
{
    return nominal_voltage * 11.0 / 10.0;
}

// Nine tenths of the nominal voltage: 207 V at 230 V.
double voltage_lower_limit()
{
    return nominal_voltage * 9.0 / 10.0;
}

// 85 % of the nominal voltage: 195.5 V at 230 V, so it lies below voltage_lower_limit for the same
// nominal.
double voltage_wide_lower_limit()
{
    return nominal_voltage * 85.0 / 100.0;
}

const char *spool_dir_setting = nullptr;
int spool_max_mb = spool_default_max_mb;
// In MiB, so 1048576 at most, which still fits the int that read_spool_settings casts to.
constexpr long spool_max_mb_limit = 1024 * 1024;

clock_mode clock_setting = clock_trust;
const char *boot_id_setting = nullptr;

static const char banner_rule[] = "==============================================";

// A control byte (CR and LF among them) would end or split the
// Authorization header; anything else is the store's to judge.
static int token_sendable(const char *token)
{
    // Read as unsigned bytes: with a signed char, bytes from 0x80 up would be negative, compare
    // below 0x20 and be refused.
    for (const unsigned char *c = (const unsigned char *)token; *c != '\0'; c++)
        if (*c < 0x20 || *c == 0x7F)
            return 0;
    return 1;
}

void read_options(int argc, char **argv)
{
    // Starts after the program name. Arguments other than --log are passed over without a message.
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--log") == 0) {
            log_influx_data = 1;
            printf("CFG: InfluxDB data logging enabled (--log)\n");
        }
    }

    const char *env_token = getenv("INFLUX_TOKEN");
    // An INFLUX_TOKEN that is set but empty counts as not set, and the built-in token is taken.
    if (env_token != nullptr && env_token[0] != '\0') {
        influx_token = env_token;
        printf("CFG: INFLUX_TOKEN loaded from environment\n");
    } else {
        influx_token = default_influx_token;
        printf("CFG: INFLUX_TOKEN env not set, using default from code\n");
        // An empty token only warns and start-up goes on, unlike a token with control characters,
        // which ends it below.
        if (influx_token[0] == '\0')
            fprintf(stderr, "CFG: WARNING: no InfluxDB token set (INFLUX_TOKEN is empty and the build has "
                            "no default); InfluxDB will refuse the writes\n");
    }
    // Runs after both branches, so the built-in token is checked as well as the one from the
    // environment. The message leaves the token's text out of the log.
    if (!token_sendable(influx_token)) {
        fprintf(stderr, "CFG: INFLUX_TOKEN holds characters that cannot be sent in an HTTP header\n");
        exit(1);
    }
}

// The variable's value, or null when it is unset or empty.
static const char *env_setting(const char *name)
{
    // The pointer leads into the environment itself; nothing is copied, and callers store it as it
    // is.
    const char *value = getenv(name);
    return value != nullptr && value[0] != '\0' ? value : nullptr;
}

bool setting_given(const char *name)
{
    return env_setting(name) != nullptr;
}

// Being noreturn, it lets callers carry on after the check without a return of their own: what
// follows a bad_setting call can rely on the condition having passed.
[[noreturn]] void bad_setting(const char *name, const char *why)
{
    fprintf(stderr, "CFG: %s %s\n", name, why);
    exit(1);
}

// A whole number from lo to hi, or fallback when unset or empty; anything
// else ends the start-up with "CFG: <name> must be <what> from lo to hi".
static long number_setting(const char *name, long fallback, long lo, long hi, const char *what)
{
    // The fallback is returned without a range check, so a caller's default has to lie within its
    // own limits.
    const char *text = env_setting(name);
    if (text == nullptr)
        return fallback;
    char *end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an older error would
    // otherwise make a good number fail.
    errno = 0;
    long value = strtol(text, &end, 10);
    // Each test catches a different input: errno a number too big for long, end == text one
    // without digits, and *end trailing text, as in "8086x", where parsing stops at the x.
    if (errno != 0 || end == text || *end != '\0' || value < lo || value > hi) {
        fprintf(stderr, "CFG: %s must be %s from %ld to %ld\n", name, what, lo, hi);
        exit(1);
    }
    return value;
}

static int port_setting(const char *name, int fallback)
{
    return (int)number_setting(name, fallback, 1, 65535, "a port number");
}

// A name that does not resolve at start-up is most likely mistyped; a slow
// name server gets this long before the start fails.
constexpr int start_lookup_ms = 10000;

// Resolves a host name (or checks a dotted address) once, to IPv4.
static void resolve_host(const char *name, const char *host, char *address)
{
    // address must have room for resolved_size bytes. Only IPv4 is asked for, so a name with
    // nothing but IPv6 addresses fails here. Each call may hold the start for up to
    // start_lookup_ms.
    char why[128];
    if (resolve_ipv4(host, address, start_lookup_ms, why, sizeof why) != 0) {
        fprintf(stderr, "CFG: %s: cannot resolve '%s': %s\n", name, host, why);
        exit(1);
    }
}

// A switch: unset or empty is off, else "0" or "1".
static int switch_setting(const char *name)
{
    const char *text = env_setting(name);
    // Unset, empty and "0" all give 0. Words such as "yes" or "on" are refused, not taken as
    // either state.
    if (text == nullptr || strcmp(text, "0") == 0)
        return 0;
    if (strcmp(text, "1") != 0)
        bad_setting(name, "must be 0 or 1");
    return 1;
}

// TLS towards one peer: its switch and its CA file (null: the system's store).
static void read_tls_setting(const char *switch_name, const char *cafile_name, int *on, const char **cafile)
{
    *on = switch_setting(switch_name);
    *cafile = env_setting(cafile_name);
    // With the switch off the CA file would have no effect, so the pair is refused at the start
    // instead of leaving a plain connection that looks configured for TLS.
    if (*cafile != nullptr && !*on) {
        char why[128];
        snprintf(why, sizeof why, "is set without %s=1", switch_name);
        bad_setting(cafile_name, why);
    }
}

// An MQTT topic level of ours may not hold the wildcards or be empty.
static int topic_text_ok(const char *text)
{
    // A '/' is let through, so a prefix of several levels such as "a/b" passes.
    return text[0] != '\0' && strpbrk(text, "+#") == nullptr;
}

void read_runtime_settings()
{
    // Static because influx_address goes on pointing here after the function returns. The MQTT
    // buffer only receives the result of the check that its name resolves.
    static char influx_ip[resolved_size];
    static char mqtt_ip[resolved_size];

    if (const char *device = env_setting("KWHARVEST_SERIAL_DEVICE"))
        USB_DEV = device;
    if (const char *host = env_setting("KWHARVEST_MQTT_HOST"))
        mqtt_host = host;
    // The current value doubles as the fallback, so an unset variable keeps the built-in port.
    mqtt_port = port_setting("KWHARVEST_MQTT_PORT", mqtt_port);
    if (const char *host = env_setting("KWHARVEST_INFLUX_HOST"))
        influx_host = host;
    influx_port = port_setting("KWHARVEST_INFLUX_PORT", influx_port);
    if (const char *org = env_setting("KWHARVEST_INFLUX_ORG"))
        influx_org = org;
    if (const char *bucket = env_setting("KWHARVEST_INFLUX_BUCKET"))
        influx_bucket = bucket;
    mqtt_username = env_setting("KWHARVEST_MQTT_USERNAME");
    mqtt_password = env_setting("KWHARVEST_MQTT_PASSWORD");
    // MQTT 3.1.1 does not allow a password without a user name. The reverse, a user name alone, is
    // accepted.
    if (mqtt_password != nullptr && mqtt_username == nullptr)
        bad_setting("KWHARVEST_MQTT_PASSWORD", "is set without KWHARVEST_MQTT_USERNAME");

    ha_discovery_prefix = env_setting("KWHARVEST_HA_DISCOVERY");
    // An empty value has already become null in env_setting, so only the wildcards can fail here,
    // and the message names just those.
    if (ha_discovery_prefix != nullptr && !topic_text_ok(ha_discovery_prefix))
        bad_setting("KWHARVEST_HA_DISCOVERY", "may not hold '+' or '#'");
    if (const char *node = env_setting("KWHARVEST_HA_NODE_ID")) {
        // strspn counts the leading characters from the allowed set, which equals the full length
        // only when all are allowed: "my/node" gives 2 against 7 and is refused. A '/' would add a
        // topic level.
        if (strspn(node, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-") != strlen(node))
            bad_setting("KWHARVEST_HA_NODE_ID", "may hold only letters, digits, '_' and '-'");
        ha_node_id = node;
    }

    // The MQTT client is given the name (it connects, and will check a
    // certificate, by name); the store is reached at the address found now.
    resolve_host("KWHARVEST_MQTT_HOST", mqtt_host, mqtt_ip);
    resolve_host("KWHARVEST_INFLUX_HOST", influx_host, influx_ip);
    influx_address = influx_ip;

    if (const char *list = env_setting("KWHARVEST_INFLUX_TAGS")) {
        // Static for the same reason as the address buffers: influx_tags points here from now on.
        static char tags[influx_tags_size];
        char why[160];
        if (parse_influx_tags(list, tags, sizeof tags, why, sizeof why) != 0)
            bad_setting("KWHARVEST_INFLUX_TAGS", why);
        influx_tags = tags;
    }

    if (const char *mode = env_setting("KWHARVEST_LOG")) {
        if (strcmp(mode, "all") != 0 && strcmp(mode, "events") != 0)
            bad_setting("KWHARVEST_LOG", "must be all or events");
        log_events = strcmp(mode, "events") == 0;
    }
    // Accepts 0 to 604800 seconds, a week. number_setting knows one unbroken range, so the gap
    // between 0 and log_summary_least_s needs the separate test that follows.
    log_summary_s = (int)number_setting("KWHARVEST_LOG_SUMMARY_S", log_summary_s, 0, 7 * 24 * 3600,
                                        "a number of seconds (0: no summary)");
    if (log_summary_s != 0 && log_summary_s < log_summary_least_s) {
        char why[64];
        snprintf(why, sizeof why, "must be 0 or at least %d", log_summary_least_s);
        bad_setting("KWHARVEST_LOG_SUMMARY_S", why);
    }

    read_tls_setting("KWHARVEST_MQTT_TLS", "KWHARVEST_MQTT_CAFILE", &mqtt_tls, &mqtt_cafile);
    read_tls_setting("KWHARVEST_INFLUX_TLS", "KWHARVEST_INFLUX_CAFILE", &influx_tls, &influx_cafile);
}

// The tag keys the daemon's own lines carry, and those the store keeps for
// itself.
static const char *const taken_tag_keys[] = {"device", "phase",        "kind",   "event",
                                             "sensor", "_measurement", "_field", "time"};

// One key or value of a tag list, from *at up to the next unescaped stop
// character (or the end), written escaped to out. 0, or -1 with why.
static int tag_text(const char **at, char stop, char *out, size_t size, size_t *used, char *text, size_t text_size,
                    char *why, size_t why_size)
{
    // Length of the unescaped copy in text, kept apart from *used, which counts the escaped bytes
    // in out. The caller compares keys in the plain form and sends the escaped one.
    size_t plain = 0;
    const char *c = *at;
    // A key also ends at a comma, so "site,room=1" stops after "site" and the caller finds no '='.
    // A value ends only at an unescaped comma, so in "a=b=c" the value is "b=c", written as
    // "b\=c".
    for (; *c != '\0' && *c != stop && (stop != '=' || *c != ','); c++) {
        char ch = *c;
        if (ch == '\\') {
            // At the end of the string c[1] is the terminating NUL, so a lone trailing backslash
            // is refused before anything past the end is read.
            if (c[1] != ',') {
                snprintf(why, why_size, "may hold a backslash only before a comma");
                return -1;
            }
            // Steps onto the comma and takes it as text, so the loop condition never sees it as a
            // separator: "a\,b" is the single value "a,b".
            ch = *++c;
        }
        // A line feed would end the line-protocol line early. The unsigned cast lets UTF-8 bytes
        // from 0x80 up through.
        if ((unsigned char)ch < 0x20 || ch == 0x7F) {
            snprintf(why, why_size, "may not hold control characters");
            return -1;
        }
        // Commas, equals signs and spaces separate the parts of a line, so inside a tag key or
        // value each needs a backslash before it.
        bool escape = ch == ',' || ch == '=' || ch == ' ';
        // Using >= keeps a byte for the terminator. With size 8 and 6 bytes used, a plain
        // character fits (7, then the NUL), but an escaped one needs 2 and is refused.
        if (*used + (escape ? 2 : 1) >= size || plain + 1 >= text_size) {
            snprintf(why, why_size, "is too long");
            return -1;
        }
        if (escape)
            out[(*used)++] = '\\';
        out[(*used)++] = ch;
        text[plain++] = ch;
    }
    text[plain] = '\0';
    out[*used] = '\0';
    *at = c;
    return 0;
}

int parse_influx_tags(const char *list, char *out, size_t size, char *why, size_t why_size)
{
    constexpr int max_tags = 16;
    // Keeps the plain keys of the pairs read so far, for the search for duplicates.
    char keys[max_tags][influx_tags_size];
    int count = 0;
    size_t used = 0;
    out[0] = '\0';
    const char *at = list;
    for (;;) {
        if (count == max_tags) {
            snprintf(why, why_size, "may hold at most %d tags", max_tags);
            return -1;
        }
        char value[influx_tags_size];
        // Asks for room for the separator, at least one more character and the terminator;
        // tag_text checks the rest as it writes.
        if (used + 2 >= size) {
            snprintf(why, why_size, "is too long");
            return -1;
        }
        out[used++] = ',';
        if (tag_text(&at, '=', out, size, &used, keys[count], sizeof keys[count], why, why_size) != 0)
            return -1;
        // Also catches a trailing comma: after "a=b," the next key is empty and the list is at its
        // end, not at '='.
        if (*at != '=') {
            snprintf(why, why_size, "must be a list of key=value pairs separated by commas");
            return -1;
        }
        at++;
        if (used + 2 >= size) {
            snprintf(why, why_size, "is too long");
            return -1;
        }
        out[used++] = '=';
        if (tag_text(&at, ',', out, size, &used, value, sizeof value, why, why_size) != 0)
            return -1;
        // "=x" and "a=" get past the '=' check and are stopped here.
        if (keys[count][0] == '\0' || value[0] == '\0') {
            snprintf(why, why_size, "may not hold an empty key or value");
            return -1;
        }
        // The comparison is exact and minds case, so "phase" is refused while "Phase" passes. It
        // uses the unescaped key.
        for (const char *taken : taken_tag_keys)
            if (strcmp(keys[count], taken) == 0) {
                snprintf(why, why_size, "may not use the key '%s': the lines use it already", taken);
                return -1;
            }
        // InfluxDB refuses every line with such a key (HTTP 400): every batch
        // would be dropped.
        if (keys[count][0] == '_') {
            snprintf(why, why_size, "may not use the key '%s': the store reserves keys that begin with '_'",
                     keys[count]);
            return -1;
        }
        // Looks only at earlier pairs, since count is raised after the key has passed. The same
        // key twice would put a duplicate tag on the line.
        for (int n = 0; n < count; n++)
            if (strcmp(keys[count], keys[n]) == 0) {
                snprintf(why, why_size, "names the key '%s' twice", keys[n]);
                return -1;
            }
        count++;
        // tag_text stops a value only at the end or at an unescaped comma, so anything but the end
        // here is that comma.
        if (*at == '\0')
            return 0;
        at++; // the comma between pairs
    }
}

void read_spool_settings()
{
    spool_dir_setting = env_setting("KWHARVEST_SPOOL_DIR");
    // Read whether or not a spool directory is given, so a bad size ends the start even with the
    // spool unused.
    spool_max_mb = (int)number_setting("KWHARVEST_SPOOL_MAX_MB", spool_default_max_mb, 1, spool_max_mb_limit,
                                       "a whole number of MiB");
    // Unset or empty leaves clock_setting at clock_trust.
    if (const char *mode = env_setting("KWHARVEST_CLOCK")) {
        if (strcmp(mode, "trust") == 0)
            clock_setting = clock_trust;
        else if (strcmp(mode, "wait") == 0)
            clock_setting = clock_wait;
        else if (strcmp(mode, "auto") == 0)
            clock_setting = clock_auto;
        else
            bad_setting("KWHARVEST_CLOCK", "must be trust, wait or auto");
    }
    boot_id_setting = env_setting("KWHARVEST_BOOT_ID");
}

void read_quality_settings()
{
    voltage_quality = switch_setting("KWHARVEST_VOLTAGE_QUALITY");
    // Must come after the switch is read. setting_given tells a number given on purpose from the
    // default, which number_setting's result alone cannot show.
    if (setting_given("KWHARVEST_QUALITY_KEEP_WEEKS") && !voltage_quality)
        bad_setting("KWHARVEST_QUALITY_KEEP_WEEKS", "is set without KWHARVEST_VOLTAGE_QUALITY=1");
    quality_keep_weeks = (int)number_setting("KWHARVEST_QUALITY_KEEP_WEEKS", quality_keep_weeks_default, 1,
                                             quality_keep_weeks_most, "a whole number of weeks");
    const char *text = env_setting("KWHARVEST_NOMINAL_VOLTAGE");
    // nominal_voltage then keeps its default, which the three limit functions go on using.
    if (text == nullptr)
        return;
    if (!voltage_quality)
        bad_setting("KWHARVEST_NOMINAL_VOLTAGE", "is set without KWHARVEST_VOLTAGE_QUALITY=1");
    // Volts with at most one decimal, as grids name them (230, 220, 240, 127.5).
    char *end = nullptr;
    errno = 0;
    double value = strtod(text, &end);
    const char *dot = strchr(text, '.');
    // The negated comparisons also refuse a NaN, for which any ordering test is false. strpbrk
    // refuses exponents, hex, "inf" and "nan", which strtod would accept. The dot test counts the
    // dot itself: ".5" has length 2 and passes, ".55" has 3 and fails.
    if (errno != 0 || end == text || *end != '\0' || !(value >= nominal_voltage_least) ||
        !(value <= nominal_voltage_most) || strpbrk(text, "eExXnN") != nullptr || (dot != nullptr && strlen(dot) > 2)) {
        char why[96];
        snprintf(why, sizeof why, "must be volts from %ld to %ld (at most one decimal)", nominal_voltage_least,
                 nominal_voltage_most);
        bad_setting("KWHARVEST_NOMINAL_VOLTAGE", why);
    }
    nominal_voltage = value;
}

void print_banner()
{
    time_t rawtime = time(nullptr);
    struct tm *timeinfo = localtime(&rawtime);

    printf("%s\n", banner_rule);
    printf("Energy Meter Reader - ORNO & SUN2K\n");
    // asctime ends its text with a newline, so the format has none.
    printf("Start: %s", asctime(timeinfo));
    printf("%s\n", banner_rule);
    printf("CFG: Configuration:\n");
    printf("CFG:   Device: %s\n", USB_DEV);
    printf("CFG:   ORNO slave address: %d\n", ORNO_SLAVE);
    printf("CFG:   SUN2K slave address: %d\n", SUN2000_SLAVE);
    printf("CFG:   MQTT: %s\n", "ENABLED");
    printf("CFG:   MQTT Broker: %s:%d\n", mqtt_host, mqtt_port);
    printf("CFG:   InfluxDB: %s (%s:%d)\n", "ENABLED", influx_host, influx_port);
    printf("CFG:   Program: kwharvest %s\n", kwharvest_version);
    // Settings beyond the built-in ones show only when they are given.
    if (env_setting("KWHARVEST_INFLUX_ORG") != nullptr || env_setting("KWHARVEST_INFLUX_BUCKET") != nullptr)
        printf("CFG:   InfluxDB organisation: %s, bucket: %s\n", influx_org, influx_bucket);
    // Skips the leading comma that parse_influx_tags writes before the first pair.
    if (influx_tags[0] != '\0')
        printf("CFG:   InfluxDB tags: %s\n", influx_tags + 1);
    // Shows the user name only; the password stays out of the log.
    if (mqtt_username != nullptr)
        printf("CFG:   MQTT login: %s\n", mqtt_username);
    if (log_events && log_summary_s > 0)
        printf("CFG:   Log: events (a summary every %d s)\n", log_summary_s);
    else if (log_events)
        printf("CFG:   Log: events (no summary)\n");
    // Prints one decimal, though a limit can have two: 127.5 V nominal gives an upper limit of
    // 140.25 V.
    if (voltage_quality)
        printf("CFG:   Voltage quality: nominal %.1f V, %d s means, limits %.1f V and %.1f V\n", nominal_voltage,
               quality_interval_s, voltage_upper_limit(), voltage_lower_limit());
    if (ha_discovery_prefix != nullptr)
        printf("CFG:   Home Assistant discovery: %s (node %s)\n", ha_discovery_prefix, ha_node_id);
    if (mqtt_tls)
        printf("CFG:   MQTT TLS: certificates from %s\n", mqtt_cafile != nullptr ? mqtt_cafile : "the system");
    if (influx_tls)
        printf("CFG:   InfluxDB TLS: certificates from %s\n", influx_cafile != nullptr ? influx_cafile : "the system");
    if (env_setting("KWHARVEST_CLOCK") != nullptr)
        printf("CFG:   Clock: %s\n", wall_clock_banner());
    printf("%s\n\n", banner_rule);
}
