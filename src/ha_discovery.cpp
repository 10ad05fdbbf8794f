#include "ha_discovery.hpp"

#include <cstdio>
#include <cstring>

#include <mosquitto.h>

#include "settings.hpp"

enum ha_device { ha_meter, ha_inverter };

// How a message that carries another value leaves the state alone:
//   ha_own_topic:  the topic carries this value in every message;
//   ha_numeric:    a shared topic; for another key the template renders
//                  nothing, which a numeric sensor ignores;
//   ha_text:       a shared topic; a text sensor would take an empty text
//                  as its state, so the template gives back this.state.
// The templates test for the key instead of reading it, so that Home
// Assistant logs no warning about a missing attribute.
//   ha_health:     a number in the health object, by its path in key;
//   ha_health_time: a time in the health object (Unix seconds, 0: never).
enum ha_template { ha_whole_payload, ha_own_topic, ha_numeric, ha_text, ha_health, ha_health_time };

struct s_ha_value {
    const char *component; // "sensor" or "binary_sensor"
    const char *object;    // unique within the node
    const char *name;
    ha_device device;
    const char *state_topic;
    const char *key; // JSON key, or null for a bare payload
    ha_template kind;
    const char *device_class;       // null: none
    const char *state_class;        // null: none
    const char *unit;               // null: none
    const char *category = nullptr; // entity category: null, or "diagnostic"
    bool quality = false;           // only with KWHARVEST_VOLTAGE_QUALITY
};

// The energy counters are total_increasing, so that Home Assistant's energy
// dashboard can take them; the daily yield's midnight reset counts as a new
// cycle of the same.
static const s_ha_value ha_values[] = {
    {"sensor", "orno_u1", "Voltage L1", ha_meter, "/energy/orno/U", "U1", ha_own_topic, "voltage", "measurement", "V"},
    {"sensor", "orno_u2", "Voltage L2", ha_meter, "/energy/orno/U", "U2", ha_own_topic, "voltage", "measurement", "V"},
    {"sensor", "orno_u3", "Voltage L3", ha_meter, "/energy/orno/U", "U3", ha_own_topic, "voltage", "measurement", "V"},
    {"sensor", "orno_i1", "Current L1", ha_meter, "/energy/orno/I", "I1", ha_own_topic, "current", "measurement", "A"},
    {"sensor", "orno_i2", "Current L2", ha_meter, "/energy/orno/I", "I2", ha_own_topic, "current", "measurement", "A"},
    {"sensor", "orno_i3", "Current L3", ha_meter, "/energy/orno/I", "I3", ha_own_topic, "current", "measurement", "A"},
    {"sensor", "orno_p_tot", "Power", ha_meter, "/energy/orno/P", "P_Tot", ha_own_topic, "power", "measurement", "kW"},
    {"sensor", "orno_p1", "Power L1", ha_meter, "/energy/orno/P", "P1", ha_own_topic, "power", "measurement", "kW"},
    {"sensor", "orno_p2", "Power L2", ha_meter, "/energy/orno/P", "P2", ha_own_topic, "power", "measurement", "kW"},
    {"sensor", "orno_p3", "Power L3", ha_meter, "/energy/orno/P", "P3", ha_own_topic, "power", "measurement", "kW"},
    {"sensor", "orno_w_tot", "Energy", ha_meter, "/energy/orno/W", "W_Tot", ha_own_topic, "energy", "total_increasing",
     "kWh"},
    {"sensor", "orno_w1", "Energy L1", ha_meter, "/energy/orno/W", "W1", ha_own_topic, "energy", "total_increasing",
     "kWh"},
    {"sensor", "orno_w2", "Energy L2", ha_meter, "/energy/orno/W", "W2", ha_own_topic, "energy", "total_increasing",
     "kWh"},
    {"sensor", "orno_w3", "Energy L3", ha_meter, "/energy/orno/W", "W3", ha_own_topic, "energy", "total_increasing",
     "kWh"},
    {"sensor", "orno_hz", "Frequency", ha_meter, "/energy/orno/Hz", nullptr, ha_whole_payload, "frequency",
     "measurement", "Hz"},
    {"binary_sensor", "orno_fluct", "Voltage fluctuation", ha_meter, "/energy/orno/fluct", nullptr, ha_whole_payload,
     nullptr, nullptr, nullptr},
    {"sensor", "sun2k_u_a", "Voltage A", ha_inverter, "/energy/sun2k/U", "U_A", ha_own_topic, "voltage", "measurement",
     "V"},
    {"sensor", "sun2k_u_b", "Voltage B", ha_inverter, "/energy/sun2k/U", "U_B", ha_own_topic, "voltage", "measurement",
     "V"},
    {"sensor", "sun2k_u_c", "Voltage C", ha_inverter, "/energy/sun2k/U", "U_C", ha_own_topic, "voltage", "measurement",
     "V"},
    {"sensor", "sun2k_start", "Startup time", ha_inverter, "/energy/SUN2K", "Start", ha_text, nullptr, nullptr,
     nullptr},
    {"sensor", "sun2k_shutdown", "Shutdown time", ha_inverter, "/energy/SUN2K", "Shutdown", ha_text, nullptr, nullptr,
     nullptr},
    {"sensor", "sun2k_time", "Device time", ha_inverter, "/energy/SUN2K", "Time", ha_text, nullptr, nullptr, nullptr},
    {"sensor", "sun2k_state1", "Status 1", ha_inverter, "/energy/SUN2K", "State1", ha_text, nullptr, nullptr, nullptr},
    {"sensor", "sun2k_alarm1", "Alarm 1", ha_inverter, "/energy/SUN2K", "Alarm1", ha_text, nullptr, nullptr, nullptr},
    {"sensor", "sun2k_status", "Device status", ha_inverter, "/energy/SUN2K", "Status", ha_text, nullptr, nullptr,
     nullptr},
    {"sensor", "sun2k_fault", "Fault code", ha_inverter, "/energy/SUN2K", "Fault", ha_text, nullptr, nullptr, nullptr},
    {"sensor", "sun2k_pv_p", "Input power", ha_inverter, "/energy/SUN2K", "PV_P", ha_numeric, "power", "measurement",
     "kW"},
    {"sensor", "sun2k_p_peak", "Peak power", ha_inverter, "/energy/SUN2K", "P_peak", ha_numeric, "power", "measurement",
     "kW"},
    {"sensor", "sun2k_p_active", "Active power", ha_inverter, "/energy/SUN2K", "P_active", ha_numeric, "power",
     "measurement", "kW"},
    {"sensor", "sun2k_p_reactive", "Reactive power", ha_inverter, "/energy/SUN2K", "P_reactive", ha_numeric, nullptr,
     "measurement", "kvar"},
    {"sensor", "sun2k_frequency", "Grid frequency", ha_inverter, "/energy/SUN2K", "Frequency", ha_numeric, "frequency",
     "measurement", "Hz"},
    {"sensor", "sun2k_temp", "Internal temperature", ha_inverter, "/energy/SUN2K", "Temp", ha_numeric, "temperature",
     "measurement", "°C"},
    {"sensor", "sun2k_p_accum", "Accumulated energy yield", ha_inverter, "/energy/SUN2K", "P_accum", ha_numeric,
     "energy", "total_increasing", "kWh"},
    {"sensor", "sun2k_p_daily", "Daily energy yield", ha_inverter, "/energy/SUN2K", "P_daily", ha_numeric, "energy",
     "total_increasing", "kWh"},
    // What the daemon itself knows, from /energy/health.
    {"sensor", "orno_last_read", "Last good read", ha_meter, "/energy/health", "meter.last_good_read", ha_health_time,
     "timestamp", nullptr, nullptr, "diagnostic"},
    {"sensor", "sun2k_last_read", "Last good read", ha_inverter, "/energy/health", "inverter.last_good_read",
     ha_health_time, "timestamp", nullptr, nullptr, "diagnostic"},
    {"sensor", "store_backlog", "Store backlog", ha_meter, "/energy/health", "store.held_batches", ha_health, nullptr,
     "measurement", "batches", "diagnostic"},
    {"sensor", "store_last_write", "Last store write", ha_meter, "/energy/health", "store.last_write", ha_health_time,
     "timestamp", nullptr, nullptr, "diagnostic"},
    // The voltage quality: each phase's last 10-minute mean and the week's
    // share of means within +-10 % of nominal.
    {"sensor", "orno_u1_10min", "Voltage L1 10-minute mean", ha_meter, "/energy/quality/U10", "L1.mean", ha_own_topic,
     "voltage", "measurement", "V", nullptr, true},
    {"sensor", "orno_u2_10min", "Voltage L2 10-minute mean", ha_meter, "/energy/quality/U10", "L2.mean", ha_own_topic,
     "voltage", "measurement", "V", nullptr, true},
    {"sensor", "orno_u3_10min", "Voltage L3 10-minute mean", ha_meter, "/energy/quality/U10", "L3.mean", ha_own_topic,
     "voltage", "measurement", "V", nullptr, true},
    {"sensor", "orno_u1_week", "Voltage L1 week within 10 %", ha_meter, "/energy/quality/week", "L1.share_band",
     ha_own_topic, nullptr, "measurement", "%", nullptr, true},
    {"sensor", "orno_u2_week", "Voltage L2 week within 10 %", ha_meter, "/energy/quality/week", "L2.share_band",
     ha_own_topic, nullptr, "measurement", "%", nullptr, true},
    {"sensor", "orno_u3_week", "Voltage L3 week within 10 %", ha_meter, "/energy/quality/week", "L3.share_band",
     ha_own_topic, nullptr, "measurement", "%", nullptr, true},
};

constexpr int ha_value_count = (int)(sizeof ha_values / sizeof ha_values[0]);

static bool value_in_use(const s_ha_value &v)
{
    return !v.quality || voltage_quality;
}

int ha_config_count()
{
    int count = 0;
    for (const s_ha_value &v : ha_values)
        count += value_in_use(v);
    return count;
}

// The value of config number index, counting only those in use; null when
// there is none.
static const s_ha_value *value_at(int index)
{
    for (int n = 0; n < ha_value_count; n++) {
        if (!value_in_use(ha_values[n]))
            continue;
        if (index-- == 0)
            return &ha_values[n];
    }
    return nullptr;
}

static void value_template(const s_ha_value &v, char *out, size_t size)
{
    switch (v.kind) {
    case ha_whole_payload:
        out[0] = '\0';
        return;
    case ha_own_topic:
        snprintf(out, size, "{{ value_json.%s }}", v.key);
        return;
    case ha_numeric:
        snprintf(out, size, "{%% if '%s' in value_json %%}{{ value_json.%s }}{%% endif %%}", v.key, v.key);
        return;
    case ha_text:
        snprintf(out, size, "{%% if '%s' in value_json %%}{{ value_json.%s }}{%% else %%}{{ this.state }}{%% endif %%}",
                 v.key, v.key);
        return;
    case ha_health:
        snprintf(out, size, "{{ value_json.%s }}", v.key);
        return;
    case ha_health_time:
        snprintf(out, size, "{{ as_datetime(value_json.%s) if value_json.%s else None }}", v.key, v.key);
        return;
    }
}

// Appends ,"name":"text" when text is given; every text here is ours and
// holds no character that JSON must escape.
static int add_field(char *out, size_t size, size_t *at, const char *name, const char *text)
{
    if (text == nullptr || text[0] == '\0')
        return 0;
    int n = snprintf(out + *at, size - *at, ",\"%s\":\"%s\"", name, text);
    if (n < 0 || (size_t)n >= size - *at)
        return -1;
    *at += (size_t)n;
    return 0;
}

int ha_format_config(int index, char *topic, size_t topic_size, char *payload, size_t payload_size)
{
    const s_ha_value *found = index >= 0 ? value_at(index) : nullptr;
    if (found == nullptr || ha_discovery_prefix == nullptr)
        return -1;
    const s_ha_value &v = *found;
    int n = snprintf(topic, topic_size, "%s/%s/%s/%s/config", ha_discovery_prefix, v.component, ha_node_id, v.object);
    if (n < 0 || (size_t)n >= topic_size)
        return -1;

    char tmpl[160];
    value_template(v, tmpl, sizeof tmpl);
    const char *device_id = v.device == ha_meter ? "meter" : "inverter";
    n = snprintf(payload, payload_size, "{\"name\":\"%s\",\"unique_id\":\"%s_%s\",\"state_topic\":\"%s\"", v.name,
                 ha_node_id, v.object, v.state_topic);
    if (n < 0 || (size_t)n >= payload_size)
        return -1;
    size_t at = (size_t)n;
    int bad = add_field(payload, payload_size, &at, "value_template", tmpl);
    if (strcmp(v.component, "binary_sensor") == 0) {
        bad |= add_field(payload, payload_size, &at, "payload_on", "on");
        bad |= add_field(payload, payload_size, &at, "payload_off", "off");
    }
    bad |= add_field(payload, payload_size, &at, "device_class", v.device_class);
    bad |= add_field(payload, payload_size, &at, "state_class", v.state_class);
    bad |= add_field(payload, payload_size, &at, "unit_of_measurement", v.unit);
    bad |= add_field(payload, payload_size, &at, "entity_category", v.category);
    if (bad != 0)
        return -1;
    // Available while both the device and the daemon are: at night the
    // inverter's entities show unavailable, not the values of dusk.
    n = snprintf(payload + at, payload_size - at,
                 ",\"availability\":[{\"topic\":\"%s\",\"payload_available\":\"online\",\"payload_not_available\":"
                 "\"offline\"},{\"topic\":\"/energy/status\",\"payload_available\":\"online\","
                 "\"payload_not_available\":\"offline\"}],\"availability_mode\":\"all\"",
                 v.device == ha_meter ? "/energy/orno/status" : "/energy/sun2k/status");
    if (n < 0 || (size_t)n >= payload_size - at)
        return -1;
    at += (size_t)n;
    // The devices as their own labels name them, and nothing more.
    n = snprintf(payload + at, payload_size - at,
                 ",\"device\":{\"identifiers\":[\"%s_%s\"],\"name\":\"%s\",\"model\":\"%s\"}}", ha_node_id, device_id,
                 v.device == ha_meter ? "ORNO energy meter" : "SUN2K inverter",
                 v.device == ha_meter ? "ORNO three-phase meter" : "SUN2000");
    if (n < 0 || (size_t)n >= payload_size - at)
        return -1;
    return 0;
}

void ha_status_topic(char *topic, size_t topic_size)
{
    snprintf(topic, topic_size, "%s/status", ha_discovery_prefix);
}

int ha_configs_fit()
{
    char topic[ha_topic_size];
    char payload[ha_payload_size];
    for (int n = 0; n < ha_config_count(); n++)
        if (ha_format_config(n, topic, sizeof topic, payload, sizeof payload) != 0)
            return -1;
    char status[ha_topic_size];
    return snprintf(status, sizeof status, "%s/status", ha_discovery_prefix) < (int)sizeof status ? 0 : -1;
}

int ha_publish_configs(struct mosquitto *client)
{
    char topic[ha_topic_size];
    char payload[ha_payload_size];
    for (int n = 0; n < ha_config_count(); n++) {
        if (ha_format_config(n, topic, sizeof topic, payload, sizeof payload) != 0) {
            fprintf(stderr, "MQTT: Home Assistant config %d does not fit its buffer\n", n);
            continue;
        }
        // Retained, so that Home Assistant finds the configs whenever it starts.
        int rc = mosquitto_publish(client, nullptr, topic, (int)strlen(payload), payload, 1, true);
        if (rc != MOSQ_ERR_SUCCESS)
            return rc;
    }
    return MOSQ_ERR_SUCCESS;
}
