// Reads the plant file's "mqtt" section (mqtt_settings.h says what it holds)
// with the plant file's errors: key path, line and column, unknown keys refused.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "host/plant/json_object_reader.h"
#include "host/plant/mqtt_settings.h"

namespace plant {

void ReadMqttSection(const nlohmann::json& section, const std::string& path, ErrorList& errors,
                     MqttSettings* settings);

// Why a port or point name cannot be its topic level; empty when it can.
std::string PortTopicProblem(const std::string& port);
std::string PointTopicProblem(const std::string& name);

}  // namespace plant
