#include "kwharvest.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

#include "clock.hpp"
#include "console.hpp"
#include "ha_discovery.hpp"
#include "health.hpp"
#include "influx_client.hpp"
#include "influx_spool.hpp"
#include "inverter.hpp"
#include "meter.hpp"
#include "mqtt_publisher.hpp"
#include "notify.hpp"
#include "settings.hpp"
#include "stats.hpp"
#include "stop.hpp"
#include "tls_client.hpp"
#include "usage.hpp"
#include "wallclock.hpp"
#include "voltage_quality.hpp"

// A peer spoken to over TLS gets a context that checks its certificate for
// the host as given; one that cannot be made ends the start-up.
static void setup_tls_peer(int on, const char *switch_name, const char *cafile_name, const char *cafile, tls_peer *peer,
                           const char *host)
{
    char why[tls_fault_size];
    if (on && tls_peer_setup(peer, cafile, host, why, sizeof why) != 0)
        bad_setting(cafile != nullptr ? cafile_name : switch_name, why);
}

// How long a start without a spool directory waits for the broker's
// retained week of the voltage quality.
constexpr int retained_week_wait_ms = 1500;

// SIGTERM or SIGINT: every step that can wait sees the flag and ends at its
// next safe point, the loop at its next.
static void on_stop_signal(int)
{
    request_stop();
}

// No SA_RESTART: a sleep or a wait is cut short, so the loop stops within
// moments. Every write of ours goes on (a signal cannot tear a spool record:
// the handler only sets a flag).
static void catch_stop_signals()
{
    struct sigaction action {
    };
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

// What every end of the process leaves true: the voltage quality's open
// interval kept, a last health object, "offline" for every device and the
// daemon with a clean goodbye to the broker, held batches held.
static void say_goodbye()
{
    voltage_quality_stop();
    // Batches only memory held are dropped before the last health object,
    // which the broker keeps: it counts them dropped, not held.
    spool_at_stop();
    health_at_stop();
    mqtt_shutdown();
    spool_shutdown();
    wallclock_save();
}

// An end on a failure (a serial line that cannot be opened, a broker that
// cannot be reached): no device is polled any more, and the last health
// object says so too.
static void say_goodbye_after_failure()
{
    if (do_orno)
        mqtt_device_status(stats_meter, false);
    if (do_sun2k)
        mqtt_device_status(stats_inverter, false);
    say_goodbye();
}

// Stops at a safe point: the service manager hears it, then the goodbye.
[[noreturn]] static void stop_cleanly()
{
    notify_stopping();
    printf("CFG: Stopping on request\n");
    say_goodbye();
    fflush(stdout);
    fflush(stderr);
    exit(0);
}

constexpr unsigned rest_s = 5;

// The rest in steps of a second, each one pinging the watchdog: a signal
// taken by the broker's thread wakes no sleep here, so the flag is looked at
// after every step. An early wake-up is not resumed: the next pass reads the
// clock anew.
static void rest_between_passes()
{
    for (unsigned step = 0; step < rest_s && !stop_requested(); step++) {
        if (sleep(1) != 0)
            break;
        notify_watchdog();
    }
}

pass_end polling_pass(s_loop_state &st)
{
    notify_watchdog();
    int64_t now = monotonic_seconds();
    int fast_voltage_mode = now < st.high_frequency_mode_end_time;

    if (do_orno) {
        if (fast_voltage_mode) {
            run_fast_voltage_cycle(st);
            return pass_end_fast;
        }
        run_meter_cycle(st);
    }
    // After a stop the inverter's table is not begun: its batch would only be held.
    if (do_sun2k && !stop_requested())
        run_inverter_cycle(st);

    stats.passes++;
    if (monotonic_seconds() < st.high_frequency_mode_end_time)
        return pass_end_pause;
    close_high_frequency_mode(st);
    return pass_end_rest;
}

void kwharvest_main(int argc, char **argv)
{
    // Answered before anything is read or opened: no line, no broker, no store.
    if (answer_help_or_version(argc, argv)) {
        fflush(stdout);
        exit(ferror(stdout) ? 1 : 0);
    }
    stats_start();
    catch_stop_signals();
    read_options(argc, argv);
    read_runtime_settings();
    read_quality_settings();
    // Everything of the start-up goes out in either mode.
    if (log_events && console_events_setup() != 0)
        fprintf(stderr, "CFG: KWHARVEST_LOG=events cannot be set up; every line goes out\n");
    setup_tls_peer(mqtt_tls, "KWHARVEST_MQTT_TLS", "KWHARVEST_MQTT_CAFILE", mqtt_cafile, &mqtt_tls_peer, mqtt_host);
    setup_tls_peer(influx_tls, "KWHARVEST_INFLUX_TLS", "KWHARVEST_INFLUX_CAFILE", influx_cafile, &influx_tls_peer,
                   influx_host);
    // Every discovery config must fit, or Home Assistant would miss some.
    if (ha_discovery_prefix != nullptr && ha_configs_fit() != 0)
        bad_setting(setting_given("KWHARVEST_HA_NODE_ID") ? "KWHARVEST_HA_NODE_ID" : "KWHARVEST_HA_DISCOVERY",
                    "is too long for the Home Assistant discovery topics and configs");
    read_spool_settings();

    static s_loop_state state;
    loop_state_init(state);

    wallclock_setup(clock_setting, spool_dir_setting, boot_id_setting);
    print_banner();
    wallclock_report();
    if (spool_dir_setting != nullptr)
        printf("CFG: Spool directory: %s (at most %d MiB)\n", spool_dir_setting, spool_max_mb);
    spool_setup(spool_dir_setting, (size_t)spool_max_mb * 1024 * 1024);
    voltage_quality_setup(spool_dir_setting);
    set_goodbye(say_goodbye_after_failure);
    mqtt_setup();
    if (stop_requested())
        stop_cleanly();
    voltage_quality_take_up_retained(retained_week_wait_ms);
    console_running();
    notify_ready();

    while (!stop_requested()) {
        pass_end end = polling_pass(state);
        voltage_quality_tick(time(nullptr));
        health_after_pass();
        health_summary_when_due();
        if (stop_requested())
            break;
        switch (end) {
        case pass_end_fast:
            break;
        case pass_end_pause:
            usleep(10000);
            break;
        case pass_end_rest:
            rest_between_passes();
            break;
        }
    }
    stop_cleanly();
}
