// Plants for the MQTT tests: points on named ports, built in code, with the
// whole plant's outcomes in one cache the test stores into.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/plant/plant.h"
#include "host/plant/point_address.h"
#include "host/plant/served_plant.h"
#include "host/plant/value_cache.h"

namespace plant::testing {

struct MqttPointSpec {
    std::string port;  // points of one port come one after another
    std::string name;
    std::string address;
    double scale = 1.0;
    std::string unit{};
    bool signed_numbers = false;
    uint32_t max_age_ms = 3600000;
};

inline Point MakeMqttPoint(const MqttPointSpec& spec) {
    Point point;
    point.name = spec.name;
    EXPECT_TRUE(ParsePointAddress(spec.address, &point.address)) << spec.address;
    point.scale = spec.scale;
    point.unit = spec.unit;
    point.signed_numbers = spec.signed_numbers;
    point.interval_ms = 100;
    point.max_age_ms = spec.max_age_ms;
    return point;
}

inline std::shared_ptr<const Plant> MakeMqttPlant(const std::vector<MqttPointSpec>& specs) {
    auto plant = std::make_shared<Plant>();
    for (const MqttPointSpec& spec : specs) {
        if (plant->channels.empty() || plant->channels.back().port != spec.port) {
            Channel channel;
            channel.port = spec.port;
            channel.first_point = static_cast<PointId>(plant->points.size());
            plant->channels.push_back(channel);
        }
        Point point = MakeMqttPoint(spec);
        point.channel = plant->channels.size() - 1;
        plant->points.push_back(point);
        ++plant->channels.back().point_count;
    }
    return plant;
}

// A plant served from one cache that the test keeps and stores into.
struct ServedForTest {
    explicit ServedForTest(const std::vector<MqttPointSpec>& specs)
        : plant(MakeMqttPlant(specs)),
          cache(std::make_shared<ValueCache>(plant->points.size())),
          served(std::make_shared<const ServedPlant>(plant, cache)) {}

    std::shared_ptr<const Plant> plant;
    std::shared_ptr<ValueCache> cache;
    std::shared_ptr<const ServedPlant> served;
};

}  // namespace plant::testing
