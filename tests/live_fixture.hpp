// The daemon's code in-process against the live peers: the device simulator
// on its own pseudo terminal, a broker on a free port with the daemon's MQTT
// client connected to it, and a subscriber that keeps every message.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "settings.hpp"
#include "mqtt_publisher.hpp"
#include "support.hpp"

class LiveFixture : public ::testing::Test
{
  protected:
    kwtest::TempDir dir{"live"};
    kwtest::Simulator sim{dir.path + "/ttyUSB0"};
    kwtest::Broker broker;
    std::unique_ptr<kwtest::Subscriber> sub;

    void SetUp() override
    {
        USB_DEV = sim.link.c_str();
        mqtt_port = broker.port;
        influx_token = "";
        influx_port = kwtest::free_port(); // nothing listens unless a test says so
        kwtest::Capture quiet;
        mqtt_setup();
        sub = std::make_unique<kwtest::Subscriber>(broker.port);
    }
};
