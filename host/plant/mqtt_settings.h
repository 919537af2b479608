// The plant file's "mqtt" section: where the plant is published and how the
// publisher signs in. Read with the rest of the file (plant_file.cpp); the
// files and environment it names are read only when publishing starts.
//
// Topics are "<prefix>/<port>/<point name>", "<prefix>/<port>/$line" and
// "<prefix>/status". Names that cannot be topic levels are refused, not
// escaped, so that a topic is always the name the plant file gives: with an
// mqtt section, a port or point name must hold no '+', '#' or '/', and a
// point name must not begin with '$' (kept for the publisher's own levels).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace plant {

constexpr uint16_t kMqttPort = 1883;
constexpr uint16_t kMqttTlsPort = 8883;

struct MqttSettings {
    std::string broker;  // as written, "mqtt://host:1883", for messages
    std::string host;
    uint16_t port = kMqttPort;
    bool tls = false;  // mqtts://
    std::string ca_file, cert_file, key_file;

    std::string prefix;     // empty: DefaultMqttPrefix()
    std::string client_id;  // empty: DefaultMqttClientId()
    int qos = 1;
    uint32_t keepalive_s = 30;  // the broker sends the will after 1.5 times this of silence
    uint32_t heartbeat_s = 60;  // every point at least this often, changed or not

    std::string username;
    std::string password_file;  // one of these two, or neither
    std::string password_env;

    bool operator==(const MqttSettings&) const = default;
};

// "mqtt://host[:port]" or "mqtts://host[:port]", the host a name, an IPv4
// address or an [IPv6] one. Fills host, port and tls; false with the reason.
bool ParseBrokerUrl(std::string_view url, MqttSettings* settings, std::string* error);

// Why `name` cannot be one level of a topic ("holds '#'"); empty when it can.
std::string TopicLevelProblem(std::string_view name);
// Why `prefix` cannot begin every topic; empty when it can.
std::string TopicPrefixProblem(std::string_view prefix);

// "kenelec/<host name>".
std::string DefaultMqttPrefix(std::string_view host_name);
// "kenelec-<host name>-<8 hex digits of the prefix>": the same on every
// start, and different for two publishers of one machine with two prefixes.
std::string DefaultMqttClientId(std::string_view host_name, std::string_view prefix);

// The level of every port's line state topic.
constexpr std::string_view kLineTopicLevel = "$line";
constexpr std::string_view kStatusTopicLevel = "status";

}  // namespace plant
