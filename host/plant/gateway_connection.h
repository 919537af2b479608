// One client of the gateway, served on its own thread until it leaves.
#pragma once

#include <mutex>

#include "host/plant/modbus_gateway.h"

namespace plant {

// What the accept loop sees of a connection while its thread serves it: when
// it last had a complete request, and whether it is answering one now. A
// connection answering a request is never closed in the middle of it.
class ConnectionActivity {
public:
    // By the accept loop, before the connection's thread starts.
    void Opened(Clock::time_point now);
    // By the connection's thread around each complete request. False once
    // the connection was displaced: the request is left unanswered.
    bool StartAnswering();
    void Answered(Clock::time_point now);

    // By the accept loop: when it last had a complete request (or opened).
    Clock::time_point idle_since() const;
    // By the accept loop: true when the connection gives way, false when it
    // is answering or had a request after `idle_since_at_latest` meanwhile.
    bool Displace(Clock::time_point idle_since_at_latest);

private:
    mutable std::mutex lock_;  // never contended but by a displacement
    bool answering_ = false;
    bool displaced_ = false;
    Clock::time_point idle_since_{};
};

struct ConnectionContext {
    const Gateway& gateway;  // served(): what each request is answered from
    const GatewayOptions& options;
    GatewayCounters& counters;
    ConnectionActivity& activity;
};

// Answers requests on `fd` until the client closes, falls silent past the
// idle time-out, sends a malformed frame, is displaced, or the socket is shut
// down. Leaves `fd` open: its owner closes it.
void ServeConnection(int fd, const ConnectionContext& context);

// How a received frame's header (MBAP) compares with what was read.
struct FrameCheck {
    bool honest = false;
    size_t unread = 0;  // bytes still to come for a function libmodbus does not size
};
FrameCheck CheckFrame(const uint8_t* frame, int length);

}  // namespace plant
