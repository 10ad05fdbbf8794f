// The daemon's one MQTT client: set-up at start and fire-and-forget senders.
#pragma once

#include <cstddef>

#include "inverter_registers.hpp"
#include "stats.hpp"

struct mosquitto;
struct mosquitto_message;

extern struct mosquitto *mosq;
// With KWHARVEST_MQTT_TLS: the broker's TLS context and last fault.
extern struct tls_peer mqtt_tls_peer;

// Connects to the broker and starts the network thread; a broker that cannot
// be set up ends the process with status 1 (exit_failed), except when a stop cut the
// connect short: then it returns, and the caller stops.
void mqtt_setup();
void mosq_log_callback(struct mosquitto *mosq, void *userdata, int level, const char *str);
// Network-thread callbacks: a connection's outcome (reported once per change;
// "online" on /energy/status and the Home Assistant configs once accepted),
// and Home Assistant's own status.
void mqtt_on_connect(struct mosquitto *client, void *userdata, int rc);
void mqtt_on_message(struct mosquitto *client, void *userdata, const struct mosquitto_message *msg);

// Stops publishing for good: "offline" on the device topics and
// /energy/status, then a clean disconnect (the will is not sent). Nothing
// when the start never reached the broker.
void mqtt_shutdown();
// A device's availability, retained on /energy/orno/status or
// /energy/sun2k/status, published when it changes and after every
// (re)connection.
void mqtt_device_status(stats_device device, bool online);
// The health object, retained on /energy/health.
int mqtt_send_health(const char *json);

int mqtt_send(const char *topic, const char *buf);
// The last message on /energy/quality/week since the client connected (the
// broker's retained one comes first), copied into out; false when none came.
// Subscribed only with the voltage quality on and no spool directory: the
// broker then keeps the week over a restart.
bool mqtt_quality_week(char *out, size_t size);
// Retained with QoS 1, like the health object: a figure that stands until
// the next (the voltage quality's week so far).
int mqtt_send_retained(const char *topic, const char *text);
int mqtt_send_U(float U1, float U2, float U3);
int mqtt_send_I(float I1, float I2, float I3);
int mqtt_send_P(float P_Tot, float P1, float P2, float P3);
int mqtt_send_W(float W_Tot, float W1, float W2, float W3);
int mqtt_send_Hz(float Hz);
int mqtt_send_SUN2K_U(float U_A, float U_B, float U_C);
int mqtt_send_SUN2K(t_mb_reg *reg_to_send, const char *_str_buf);
