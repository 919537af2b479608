// One client of the gateway, served on its own thread until it leaves.
#pragma once

#include "host/plant/modbus_gateway.h"

namespace plant {

struct ConnectionContext {
    const Gateway& gateway;  // served(): what each request is answered from
    const GatewayOptions& options;
    GatewayCounters& counters;
};

// Answers requests on `fd` until the client closes, falls silent past the
// idle time-out, sends a malformed frame or the socket is shut down. Leaves
// `fd` open: its owner closes it.
void ServeConnection(int fd, const ConnectionContext& context);

// How a received frame's header (MBAP) compares with what was read.
struct FrameCheck {
    bool honest = false;
    size_t unread = 0;  // bytes still to come for a function libmodbus does not size
};
FrameCheck CheckFrame(const uint8_t* frame, int length);

}  // namespace plant
