#include "inverter.hpp"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "influx_schema.hpp"
#include "modbus_io.hpp"
#include "mqtt_publisher.hpp"
#include "settings.hpp"
#include "stop.hpp"
#include "voltage_quality.hpp"

constexpr int sun_voltage_addr = 32069;
constexpr useconds_t sun_pause_us = 10000;
constexpr unsigned before_meter_ms = 1000;

static int is_voltage_row(const t_mb_reg &row)
{
    return row.ireg >= sun_voltage_addr && row.ireg <= sun_voltage_addr + 2;
}

// Prints the value to the console and, with the same format, to str_buf.
static void print_scaled(char *str_buf, const char *int_format, long long raw, int scale)
{
    if (scale == 1) {
        printf(int_format, raw);
        snprintf(str_buf, str_buf_size, int_format, raw);
    } else {
        double value = (double)raw / (double)scale;
        printf("%lf", value);
        snprintf(str_buf, str_buf_size, "%lf", value);
    }
}

static void print_date(char *str_buf, uint32_t raw)
{
    time_t seconds = (time_t)raw;
    struct tm *local = localtime(&seconds);
    const char *text = local != nullptr ? asctime(local) : nullptr;
    if (text == nullptr) {
        // Out of the C library's range: show nothing and leave str_buf empty,
        // so the row is not published.
        printf("\n");
        return;
    }
    printf("%s", text);

    // asctime's text ends in a newline: "\"<24 chars>\n\"" becomes a JSON string.
    snprintf(str_buf, str_buf_size, "\"%s\"", text);
    size_t len = strlen(str_buf);
    if (len >= 2)
        str_buf[len - 2] = '"';
    len = strlen(str_buf);
    str_buf[len - 1] = '\0';
}

void print_sun_row(const t_mb_reg &row, const uint16_t *reg, char *str_buf)
{
    printf("SUN2K: %10i\t%u\t", row.ireg, (unsigned)reg[0]);
    if (row.num_reg == 2)
        printf("%u\t", (unsigned)reg[1]);
    else
        printf("\t");
    printf("SUN2K: %20.20s \t", row.reg_id);

    uint32_t two = ((uint32_t)reg[0] << 16) | (row.num_reg == 2 ? reg[1] : 0);
    switch (row.type) {
    case rgU16:
        print_scaled(str_buf, "%llu", reg[0], row.scale);
        break;
    case rgU32:
        print_scaled(str_buf, "%llu", two, row.scale);
        break;
    case rgI16:
        print_scaled(str_buf, "%lld", (int16_t)reg[0], row.scale);
        break;
    case rgI32:
        print_scaled(str_buf, "%lld", (int32_t)two, row.scale);
        break;
    case rgData:
        print_date(str_buf, two);
        return; // asctime's newline ended the line
    case rgStr:
        for (int n = 0; n < row.num_reg; n++)
            printf("%c%c", reg[n] >> 8, reg[n] & 0xFF);
        printf("\n");
        break;
    case rgB16:
    case rgB32:
    case rgFloat:
        for (int n = 0; n < row.num_reg; n++) {
            printf("%i:", (int)reg[n]);
            snprintf(str_buf, str_buf_size, "%i", (int)reg[n]);
        }
        break;
    }
    printf(" %s\n", row.units);
}

// Said once when the inverter stops answering; until it answers again each
// pass asks its voltage block once.
static void fell_silent(s_loop_state &st)
{
    fprintf(stderr, "SUN2K: No answer from the inverter; skipping its registers until it answers\n");
    st.sun2k_silent = 1;
}

void run_inverter_cycle(s_loop_state &st)
{
    uint16_t reg[register_block_size];
    char str_buf[str_buf_size];

    if (do_orno) {
        printf("\nSUN2K: Waiting %d ms before SUN2K...\n\n", (int)(sun_pause_us / 1000));
        usleep(sun_pause_us);
        // A stop that came in the pause (the service manager's, as the
        // adapter goes) is a stop, not a line that cannot be opened.
        if (stop_requested())
            return;
    }

    time_t start = time(nullptr);
    printf("SUN2K: === SUN2K Reading Started: %s", asctime(localtime(&start)));

    modbus_t *ctx = open_sun_context();

    // One timestamp for the whole cycle, although its reads take seconds.
    influx_batch sun_batch;
    influx_batch_init(&sun_batch, (long long)time(nullptr));

    float sun2k_U_A = 0.0f, sun2k_U_B = 0.0f, sun2k_U_C = 0.0f;
    int sun2k_voltage_ok = 0;

    // A silent inverter would cost 11 time-outs on each of its 16 reads, and
    // the meter would wait minutes for its next pass: while it does not
    // answer, one request per pass asks whether it is back.
    int silent = 0;
    int num = read_sun_watched(ctx, "voltage", sun_voltage_addr, 3, reg, st.sun2k_silent, &silent);
    // A read cut short by a stop says nothing of the inverter.
    if (stop_requested()) {
        close_rtu_context(ctx);
        return;
    }
    // Offline from the pass in which it falls silent until it answers again.
    mqtt_device_status(stats_inverter, !silent);
    if (silent) {
        if (!st.sun2k_silent) {
            fprintf(stderr, "SUN2K: Skipping voltages after failed or invalid readings\n");
            fell_silent(st);
        }
        close_rtu_context(ctx);
        voltage_quality_inverter_silent();
        return;
    }
    if (st.sun2k_silent) {
        printf("SUN2K: The inverter answers again\n");
        st.sun2k_silent = 0;
    }
    if (num == 3) {
        sun2k_U_A = (float)reg[0] / 10.0f;
        sun2k_U_B = (float)reg[1] / 10.0f;
        sun2k_U_C = (float)reg[2] / 10.0f;
        printf("SUN2K: Voltages: U_A=%.1f V, U_B=%.1f V, U_C=%.1f V\n", (double)sun2k_U_A, (double)sun2k_U_B,
               (double)sun2k_U_C);
        if (is_valid_float(sun2k_U_A, voltage_min, voltage_max) &&
            is_valid_float(sun2k_U_B, voltage_min, voltage_max) &&
            is_valid_float(sun2k_U_C, voltage_min, voltage_max)) {
            mqtt_send_SUN2K_U(sun2k_U_A, sun2k_U_B, sun2k_U_C);
            sun2k_voltage_ok = 1;
            printf("SUN2K: MQTT: Published voltages\n");
        } else {
            printf("SUN2K: MQTT: Skipping voltages - invalid values\n");
        }
        if (sun2k_voltage_ok) {
            const float values[3] = {sun2k_U_A, sun2k_U_B, sun2k_U_C};
            influx_add_phase_values(&sun_batch, "voltage", "sun2k", "", values);
        }
    } else {
        fprintf(stderr, "SUN2K: Skipping voltages after failed or invalid readings\n");
    }
    usleep(sun_pause_us);

    // The table keeps the last value of every row, of earlier passes too:
    // the voltage quality takes only the rows this pass read.
    bool row_read[mb_reg_count] = {};
    for (int r = 0; r < mb_reg_count; r++) {
        t_mb_reg &row = mbReg[r];
        if (is_voltage_row(row))
            continue;
        if (stop_requested())
            break;
        memset(str_buf, 0, sizeof str_buf);
        num = read_sun_watched(ctx, row.reg_id, row.ireg, row.num_reg, reg, 0, &silent);
        // A read cut short by a stop says nothing of the inverter.
        if (stop_requested())
            break;
        // At dusk it may power its RS-485 side down after its voltages: a row
        // without any reply is the same silence, and each row left would cost
        // 11 time-outs more. What was read so far still goes out.
        if (silent) {
            mqtt_device_status(stats_inverter, false);
            fell_silent(st);
            break;
        }
        if (num != row.num_reg)
            continue;
        print_sun_row(row, reg, str_buf);
        mqtt_send_SUN2K(&row, str_buf);
        row_read[r] = str_buf[0] != '\0';
        influx_add_sun_register(&sun_batch, row.reg_id, reg);
        usleep(sun_pause_us);
    }

    close_rtu_context(ctx);
    const float sun2k_U[3] = {sun2k_U_A, sun2k_U_B, sun2k_U_C};
    voltage_quality_after_inverter(time(nullptr), sun2k_voltage_ok ? sun2k_U : nullptr, row_read);

    if (do_orno) {
        printf("SUN2K: Waiting %u ms before the next ORNO cycle\n", before_meter_ms);
        // Completed if another signal cuts it short; a stop ends it.
        unsigned remaining = 1;
        while (remaining > 0 && !stop_requested())
            remaining = sleep(remaining);
    }

    influx_send_batch(&sun_batch);
}
