// The gateway's listening address as `--listen` takes it: "127.0.0.1:1502",
// "[::1]:1502", "0.0.0.0:502", or a host alone for the default port.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace plant {

constexpr uint16_t kDefaultGatewayPort = 1502;

// `default_port` when the text gives none (an MQTT broker's address takes 1883).
bool ParseListenAddress(std::string_view text, std::string* host, uint16_t* port, std::string* error,
                        uint16_t default_port = kDefaultGatewayPort);

// 127.0.0.0/8, ::1 and "localhost": addresses no other machine can reach.
bool IsLoopbackHost(std::string_view host);

}  // namespace plant
