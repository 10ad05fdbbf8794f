#include "mqtt_publisher.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mosquitto.h>
#include <openssl/ssl.h>

#include "console.hpp"
#include "ha_discovery.hpp"
#include "clock.hpp"
#include "settings.hpp"
#include "stop.hpp"
#include "tls_client.hpp"

struct mosquitto *mosq = nullptr;

static const char status_topic[] = "/energy/status";
static const char *const device_topics[stats_devices] = {"/energy/orno/status", "/energy/sun2k/status"};
static const char status_online[] = "online";
static const char status_offline[] = "offline";

tls_peer mqtt_tls_peer = {.tag = "MQTT", .name = "broker", .resume = false};

constexpr int keepalive_s = 60;
// Over TLS: the most one connection attempt may take, from the TCP connect to
// the broker's CONNACK, handshake included.
constexpr int tls_connect_timeout_ms = 5000;
constexpr int reconnect_delay_s = 1;
// Without TLS: the most the TCP handshake with the broker may take at start-up.
constexpr int64_t plain_connect_timeout_ms = 5000;
constexpr int64_t plain_connect_slice_ms = 500;
constexpr int shutdown_wait_ms = 2000;   // for the broker to take the last "offline"s
constexpr int shutdown_thread_ms = 1100; // for the TLS network thread to end its loop
constexpr size_t payload_size = 128;
constexpr size_t hz_payload_size = 64;
constexpr size_t topic_size = 128;

static const char quality_week_topic[] = "/energy/quality/week";
// The last week object the broker sent, handed from the network thread.
constexpr size_t quality_week_size = 4096;
static char quality_week[quality_week_size];
static bool quality_week_came = false;
static pthread_mutex_t quality_week_lock = PTHREAD_MUTEX_INITIALIZER;

static void forget_quality_week()
{
    pthread_mutex_lock(&quality_week_lock);
    quality_week_came = false;
    pthread_mutex_unlock(&quality_week_lock);
}

// Over TLS: the reason of the OpenSSL error the library last logged, kept for
// the fault report. Written and read by the thread that runs the client.
static char tls_error[tls_reason_size];

void mosq_log_callback(struct mosquitto *, void *, int level, const char *str)
{
    // "OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify failed"
    if (mqtt_tls && level == MOSQ_LOG_ERR && strncmp(str, "OpenSSL Error", 13) == 0) {
        const char *reason = strrchr(str, ':') + 1;
        snprintf(tls_error, sizeof tls_error, "%s", reason + strspn(reason, " "));
        return;
    }
    if (level == MOSQ_LOG_WARNING || level == MOSQ_LOG_ERR)
        printf("MQTT: %i:%s\n", level, str);
}

// The broker's answer to the last connection attempt: -1 before the first,
// 0 accepted, else the refusal. Written by the network thread only.
static std::atomic<int> last_connack{-1};
// Set when the broker answers a connection attempt.
static std::atomic<bool> answered{false};

// Set when the connection to the broker was lost, until it is back.
static std::atomic<bool> connection_lost{false};
static std::atomic<bool> shutting_down{false};
// The goodbye went out: the network thread has left the connection.
static std::atomic<bool> said_goodbye{false};
// The start's connection was made and the network thread runs: until then
// there is no broker to say anything to, and nothing to wait for.
static std::atomic<bool> client_up{false};

// Availability, retained with QoS 1: whoever subscribes later (a Home
// Assistant that restarts) sees the last word.
static int publish_status(struct mosquitto *client, const char *topic, bool online)
{
    const char *text = online ? status_online : status_offline;
    return mosquitto_publish(client, nullptr, topic, (int)strlen(text), text, 1, true);
}

// A device's availability is read and handed to the library under this
// lock, by the main thread when it changes and by the network thread after a
// (re)connection: the library sends in the order it was handed, so the value
// the broker retains last is the newest, never one read before a change.
static pthread_mutex_t device_status_lock = PTHREAD_MUTEX_INITIALIZER;
// Set, under the lock, with the last "offline"s of a stop.
static bool statuses_final = false;

static void publish_device_status(struct mosquitto *client, stats_device device)
{
    int online = stats.device[device].online;
    if (online >= 0) // else not polled, or not asked yet
        publish_status(client, device_topics[device], online == 1);
}

void mqtt_device_status(stats_device device, bool online)
{
    pthread_mutex_lock(&device_status_lock);
    if (stats.device[device].online.exchange(online ? 1 : 0) != (online ? 1 : 0) && !statuses_final && client_up)
        publish_device_status(mosq, device);
    pthread_mutex_unlock(&device_status_lock);
}

int mqtt_send_health(const char *json)
{
    return mosquitto_publish(mosq, nullptr, "/energy/health", (int)strlen(json), json, 1, true);
}

static void mqtt_on_disconnect(struct mosquitto *, void *, int rc)
{
    if (shutting_down)
        said_goodbye = true;
    if (rc != 0 && !shutting_down && !connection_lost.exchange(true))
        console_event(true, "MQTT: Lost the broker: %s\n", mosquitto_strerror(rc));
}

void mqtt_on_connect(struct mosquitto *client, void *, int rc)
{
    answered = true;
    int before = last_connack.exchange(rc);
    if (rc != 0) {
        // Once per change: the client tries again every second.
        if (before != rc)
            fprintf(stderr, "MQTT: The broker refused the connection: %s\n", mosquitto_connack_string(rc));
        return;
    }
    if (before > 0)
        printf("MQTT: The broker accepts the connection again\n");
    if (connection_lost.exchange(false))
        console_event(false, "MQTT: Connected to the broker again\n");
    stats.broker_connections++;
    // After every (re)connection: the will covers the time until the next.
    // Under the lock, like the devices': after the last "offline" of a stop,
    // no "online" goes out.
    pthread_mutex_lock(&device_status_lock);
    if (!statuses_final)
        publish_status(client, status_topic, true);
    for (int d = 0; d < stats_devices && !statuses_final; d++)
        publish_device_status(client, (stats_device)d);
    pthread_mutex_unlock(&device_status_lock);
    if (voltage_quality && spool_dir_setting == nullptr) {
        // What this connection brings first is the broker's retained week.
        forget_quality_week();
        mosquitto_subscribe(client, nullptr, quality_week_topic, 1);
    }
    if (ha_discovery_prefix != nullptr) {
        char topic[ha_topic_size];
        ha_status_topic(topic, sizeof topic);
        mosquitto_subscribe(client, nullptr, topic, 1);
        ha_publish_configs(client);
    }
}

// Home Assistant announces its start with "online" on <prefix>/status: the
// configs go out again then.
void mqtt_on_message(struct mosquitto *client, void *, const struct mosquitto_message *msg)
{
    if (strcmp(msg->topic, quality_week_topic) == 0) {
        // One too long for the buffer is not ours.
        if (msg->payloadlen > 0 && (size_t)msg->payloadlen < quality_week_size) {
            pthread_mutex_lock(&quality_week_lock);
            memcpy(quality_week, msg->payload, (size_t)msg->payloadlen);
            quality_week[msg->payloadlen] = '\0';
            quality_week_came = true;
            pthread_mutex_unlock(&quality_week_lock);
        }
        return;
    }
    if (ha_discovery_prefix == nullptr || msg->payloadlen != (int)strlen(status_online) ||
        memcmp(msg->payload, status_online, strlen(status_online)) != 0)
        return;
    char topic[ha_topic_size];
    ha_status_topic(topic, sizeof topic);
    if (strcmp(msg->topic, topic) == 0)
        ha_publish_configs(client);
}

// Whether the socket's TCP connection was ever made: the kernel samples the
// round trip from the peer's SYN-ACK, so a refused connect has none.
static bool tcp_was_connected(int sock)
{
    tcp_info info{};
    socklen_t length = sizeof info;
    return getsockopt(sock, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && info.tcpi_rtt > 0;
}

enum tls_attempt { attempt_answered, attempt_tls_fault, attempt_failed };

// One connection attempt over TLS (the first, or a reconnection), run on the
// calling thread and bounded: answered once the broker sent its CONNACK,
// accepted or refused. Else the fault, a TLS one or not, goes to fault, and
// *reason points at why: the socket's or the library's word when the broker
// was not reached, the fault itself when TLS failed.
static tls_attempt mqtt_tls_attempt(bool first, char *fault, size_t size, const char **reason)
{
    *reason = fault;
    mqtt_tls_peer.verify_error = X509_V_OK;
    tls_error[0] = '\0';
    answered = false;
    int rc = first ? mosquitto_connect_async(mosq, mqtt_host, mqtt_port, keepalive_s) : mosquitto_reconnect_async(mosq);
    int64_t deadline = monotonic_ms() + tls_connect_timeout_ms;
    while (rc == MOSQ_ERR_SUCCESS && !answered) {
        if (monotonic_ms() >= deadline) {
            // A broker that never answered the TCP handshake is out of reach;
            // TLS had no chance to fail.
            int sock = mosquitto_socket(mosq);
            if (sock < 0 || !tcp_was_connected(sock)) {
                *reason = strerror(ETIMEDOUT);
                snprintf(fault, size, "Cannot reach the broker: %s", *reason);
                return attempt_failed;
            }
            SSL *ssl = (SSL *)mosquitto_ssl_get(mosq);
            if (ssl == nullptr || !SSL_is_init_finished(ssl)) {
                tls_describe_fault(&mqtt_tls_peer, "the handshake did not finish in time", fault, size);
                return attempt_tls_fault;
            }
            *reason = "the broker did not answer in time";
            snprintf(fault, size, "The broker did not answer in time");
            return attempt_failed;
        }
        rc = mosquitto_loop(mosq, 100, 1);
        // A refused or reset TCP connection leaves the handshake waiting: it
        // shows on the socket only. A connection that was made and then
        // closed is the handshake's fault (a plain broker on the port).
        pollfd p{mosquitto_socket(mosq), 0, 0};
        if (rc == MOSQ_ERR_SUCCESS && !answered && p.fd >= 0 && poll(&p, 1, 0) == 1 &&
            (p.revents & (POLLERR | POLLHUP)) != 0) {
            int error = 0;
            socklen_t length = sizeof error;
            getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &length);
            if (tcp_was_connected(p.fd)) {
                tls_describe_fault(&mqtt_tls_peer,
                                   error != 0 ? strerror(error) : "the connection was closed during the handshake",
                                   fault, size);
                return attempt_tls_fault;
            }
            *reason = error != 0 ? strerror(error) : "the connection failed";
            snprintf(fault, size, "Cannot reach the broker: %s", *reason);
            return attempt_failed;
        }
    }
    if (answered) {
        tls_report_ok(&mqtt_tls_peer);
        return attempt_answered;
    }
    if (mqtt_tls_peer.verify_error != X509_V_OK || tls_error[0] != '\0') {
        tls_describe_fault(&mqtt_tls_peer, tls_error, fault, size);
        return attempt_tls_fault;
    }
    *reason = rc == MOSQ_ERR_ERRNO ? strerror(errno) : mosquitto_strerror(rc);
    snprintf(fault, size, "Cannot reach the broker: %s", *reason);
    return attempt_failed;
}

// The client's network thread over TLS. It takes the place of the library's
// own, which ends for good after a TLS error and may wait without end on a
// stalled handshake: here every reconnection is bounded and tried again each
// second, and its TLS faults are reported once per change.
static void *mqtt_tls_network(void *)
{
    char fault[tls_fault_size];
    const char *reason;
    while (!shutting_down) {
        if (mosquitto_loop(mosq, 1000, 1) == MOSQ_ERR_SUCCESS || shutting_down)
            continue;
        while (!shutting_down) {
            sleep(reconnect_delay_s);
            tls_attempt result = mqtt_tls_attempt(false, fault, sizeof fault, &reason);
            if (result == attempt_answered)
                break;
            if (result == attempt_tls_fault)
                tls_report_fault(&mqtt_tls_peer, fault);
        }
    }
    return nullptr;
}

// Over TLS the first connection must be made, handshake and all, within the
// time-out; else the daemon cannot start.
static void mqtt_tls_start()
{
    char fault[tls_fault_size] = "TLS with the broker failed: the TLS context cannot be used";
    const char *reason = fault;
    mosquitto_threaded_set(mosq, true);
    // Our context as it is: it checks the certificate and the host name itself.
    if (mosquitto_void_option(mosq, MOSQ_OPT_SSL_CTX, mqtt_tls_peer.ctx) != MOSQ_ERR_SUCCESS ||
        mosquitto_int_option(mosq, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0) != MOSQ_ERR_SUCCESS ||
        mqtt_tls_attempt(true, fault, sizeof fault, &reason) != attempt_answered) {
        fprintf(stderr, "MQTT: %s\n", fault);
        fprintf(stderr, "MQTT: Unable to connect.\n");
        fprintf(stderr, "MQTT: Broker %s port %d: %s\n", mqtt_host, mqtt_port, reason);
        exit_failed();
    }
    pthread_t thread;
    if (pthread_create(&thread, nullptr, mqtt_tls_network, nullptr) != 0) {
        fprintf(stderr, "MQTT: Unable to start loop: %i\n", MOSQ_ERR_ERRNO);
        exit_failed();
    }
    pthread_detach(thread);
    client_up = true;
}

// The plain connection's TCP handshake, bounded as the one over TLS: the
// library's blocking connect waits as long as the kernel retries a SYN that
// is never answered (about two minutes), longer than the service manager
// gives a start. 0 once connected (the CONNECT goes out with the network
// thread); else -1 with *reason the socket's or the library's word.
static int mqtt_plain_connect(const char *host, int port, const char **reason)
{
    int rc = mosquitto_connect_async(mosq, host, port, keepalive_s);
    if (rc != MOSQ_ERR_SUCCESS) {
        *reason = rc == MOSQ_ERR_ERRNO ? strerror(errno) : mosquitto_strerror(rc);
        return -1;
    }
    int64_t deadline = monotonic_ms() + plain_connect_timeout_ms;
    while (!stop_requested()) {
        pollfd p{mosquitto_socket(mosq), POLLOUT, 0};
        int64_t left = deadline - monotonic_ms();
        if (p.fd < 0) {
            *reason = "the connection failed";
            return -1;
        }
        if (left <= 0) {
            *reason = strerror(ETIMEDOUT);
            return -1;
        }
        // Sliced, so that a stop is seen at once.
        if (poll(&p, 1, (int)(left < plain_connect_slice_ms ? left : plain_connect_slice_ms)) != 1)
            continue;
        int error = 0;
        socklen_t length = sizeof error;
        getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0 || (p.revents & (POLLERR | POLLHUP)) != 0) {
            *reason = error != 0 ? strerror(error) : "the connection failed";
            return -1;
        }
        return 0;
    }
    *reason = "stopped";
    return -1;
}

void mqtt_setup()
{
    const char *host = mqtt_host;
    int port = mqtt_port;
    bool clean_session = true;

    mosquitto_lib_init();
    forget_quality_week();
    mosq = mosquitto_new(nullptr, clean_session, nullptr);
    if (mosq == nullptr) {
        fprintf(stderr, "MQTT: Error: Out of memory.\n");
        exit_failed();
    }
    mosquitto_log_callback_set(mosq, mosq_log_callback);
    mosquitto_connect_callback_set(mosq, mqtt_on_connect);
    mosquitto_disconnect_callback_set(mosq, mqtt_on_disconnect);
    mosquitto_message_callback_set(mosq, mqtt_on_message);
    // A killed or crashed daemon shows "offline" to every subscriber.
    mosquitto_will_set(mosq, status_topic, (int)strlen(status_offline), status_offline, 1, true);
    if (mqtt_username != nullptr && mosquitto_username_pw_set(mosq, mqtt_username, mqtt_password) != MOSQ_ERR_SUCCESS) {
        fprintf(stderr, "MQTT: Error: Out of memory.\n");
        exit_failed();
    }
    if (mqtt_tls) {
        mqtt_tls_start();
        return;
    }
    const char *reason = nullptr;
    if (mqtt_plain_connect(host, port, &reason) != 0) {
        // A signal cut the connect short: that is a stop, not a broker fault.
        if (stop_requested())
            return;
        fprintf(stderr, "MQTT: Unable to connect.\n");
        fprintf(stderr, "MQTT: Broker %s port %d: %s\n", host, port, reason);
        exit_failed();
    }
    int loop = mosquitto_loop_start(mosq);
    if (loop != MOSQ_ERR_SUCCESS) {
        fprintf(stderr, "MQTT: Unable to start loop: %i\n", loop);
        exit_failed();
    }
    client_up = true;
}

// Messages the broker has acknowledged (QoS 1), for the last words.
static std::atomic<int> acknowledged{0};
static void mqtt_on_publish(struct mosquitto *, void *, int)
{
    acknowledged++;
}

void mqtt_shutdown()
{
    // A broker never reached at the start gets no last words: they would only
    // be queued, and waited for in vain while the socket still tries the
    // handshake.
    if (mosq == nullptr || !client_up)
        return;
    mosquitto_publish_callback_set(mosq, mqtt_on_publish);
    int before = acknowledged;
    int sent = 0;
    pthread_mutex_lock(&device_status_lock);
    statuses_final = true;
    for (int d = 0; d < stats_devices; d++)
        if (stats.device[d].online >= 0 && publish_status(mosq, device_topics[d], false) == MOSQ_ERR_SUCCESS)
            sent++;
    if (publish_status(mosq, status_topic, false) == MOSQ_ERR_SUCCESS)
        sent++;
    pthread_mutex_unlock(&device_status_lock);
    // A connected broker acknowledges at once; a gone one is not waited for long.
    int64_t deadline = monotonic_ms() + shutdown_wait_ms;
    while (acknowledged - before < sent && monotonic_ms() < deadline && connection_lost == false)
        usleep(10000);
    shutting_down = true;
    bool connected = mosquitto_disconnect(mosq) == MOSQ_ERR_SUCCESS && connection_lost == false;
    if (mqtt_tls) {
        usleep(shutdown_thread_ms * 1000); // our network thread sees shutting_down within a loop
        return;
    }
    // A connected client's thread ends with its goodbye. One that is trying
    // to reconnect may sit in a connect for minutes (a broker's host gone
    // quiet): it is not waited for.
    deadline = monotonic_ms() + shutdown_thread_ms;
    while (connected && !said_goodbye && monotonic_ms() < deadline)
        usleep(10000);
    mosquitto_loop_stop(mosq, !said_goodbye);
}

// QoS 0, not retained: a reading that cannot be delivered now is stale later.
static int publish_text(const char *topic, const char *text)
{
    return mosquitto_publish(mosq, nullptr, topic, (int)strlen(text), text, 0, false);
}

int mqtt_send(const char *topic, const char *buf)
{
    return publish_text(topic, buf);
}

bool mqtt_quality_week(char *out, size_t size)
{
    pthread_mutex_lock(&quality_week_lock);
    bool came = quality_week_came && strlen(quality_week) < size;
    if (came)
        memcpy(out, quality_week, strlen(quality_week) + 1);
    pthread_mutex_unlock(&quality_week_lock);
    return came;
}

int mqtt_send_retained(const char *topic, const char *text)
{
    return mosquitto_publish(mosq, nullptr, topic, (int)strlen(text), text, 1, true);
}

// Over-long text is cut to the buffer by snprintf and published so.
int mqtt_send_U(float U1, float U2, float U3)
{
    char buf[payload_size];
    snprintf(buf, sizeof buf, "{\"U1\":%f,\"U2\":%f,\"U3\":%f}", (double)U1, (double)U2, (double)U3);
    return publish_text("/energy/orno/U", buf);
}

int mqtt_send_I(float I1, float I2, float I3)
{
    char buf[payload_size];
    snprintf(buf, sizeof buf, "{\"I1\":%f,\"I2\":%f,\"I3\":%f}", (double)I1, (double)I2, (double)I3);
    return publish_text("/energy/orno/I", buf);
}

int mqtt_send_P(float P_Tot, float P1, float P2, float P3)
{
    char buf[payload_size];
    snprintf(buf, sizeof buf, "{\"P_Tot\":%f,\"P1\":%f,\"P2\":%f,\"P3\":%f}", (double)P_Tot, (double)P1, (double)P2,
             (double)P3);
    return publish_text("/energy/orno/P", buf);
}

int mqtt_send_W(float W_Tot, float W1, float W2, float W3)
{
    char buf[payload_size];
    snprintf(buf, sizeof buf, "{\"W_Tot\":%f,\"W1\":%f,\"W2\":%f,\"W3\":%f}", (double)W_Tot, (double)W1, (double)W2,
             (double)W3);
    return publish_text("/energy/orno/W", buf);
}

int mqtt_send_Hz(float Hz)
{
    char buf[hz_payload_size];
    snprintf(buf, sizeof buf, "%f", (double)Hz);
    return publish_text("/energy/orno/Hz", buf);
}

int mqtt_send_SUN2K_U(float U_A, float U_B, float U_C)
{
    char buf[payload_size];
    snprintf(buf, sizeof buf, "{\"U_A\":%f,\"U_B\":%f,\"U_C\":%f}", (double)U_A, (double)U_B, (double)U_C);
    return publish_text("/energy/sun2k/U", buf);
}

int mqtt_send_SUN2K(t_mb_reg *reg_to_send, const char *_str_buf)
{
    if (_str_buf == nullptr || _str_buf[0] == '\0') {
        printf("MQTT: Skipping %s - no valid data\n", reg_to_send->reg_id);
        return 0;
    }

    char topic[topic_size];
    char payload[payload_size];
    snprintf(topic, sizeof topic, "/energy/SUN2K");
    snprintf(payload, sizeof payload, "{\"%s\":%s}", reg_to_send->reg_id, _str_buf);

    // strncpy pads a short text with NULs; the last byte always terminates.
    strncpy(reg_to_send->buf_last_val, _str_buf, last_val_size - 1);
    reg_to_send->buf_last_val[last_val_size - 1] = '\0';

    printf("MQTT: Publishing %s\n", payload);
    return publish_text(topic, payload);
}
