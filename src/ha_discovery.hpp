// ha_discovery -- Home Assistant MQTT discovery: one retained config message
// for every value the daemon publishes.
#pragma once

#include <cstddef>

struct mosquitto;

constexpr size_t ha_topic_size = 192;
constexpr size_t ha_payload_size = 1024;

// How many config messages there are.
int ha_config_count();
// Writes config number index (0 to ha_config_count() - 1) for the discovery
// prefix and node id in use: its topic and its JSON payload. 0, or -1 when
// index is out of range or a text does not fit its buffer.
int ha_format_config(int index, char *topic, size_t topic_size, char *payload, size_t payload_size);
// Whether every config fits its buffers with the prefix and node id in use:
// 0, or -1.
int ha_configs_fit();
// Home Assistant's own status topic, "<prefix>/status", where it says
// "online" when it starts.
void ha_status_topic(char *topic, size_t topic_size);
// Publishes every config, retained. 0, or the first libmosquitto error.
int ha_publish_configs(struct mosquitto *client);
