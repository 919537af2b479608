// A read-only Modbus TCP server (libmodbus) that serves the plant's latest
// values from the cache. It never touches a serial line: a read is answered
// from the cache at once, with exception 0x0B for a point whose last read
// failed or whose value is older than its max_age_ms, 0x02 for registers that
// belong to no point, and 0x01 for writes and every function other than 3
// and 4. Each client has its own thread (optionally at a priority below the
// pollers'); a client that sends a frame whose header does not add up is
// disconnected without disturbing the others.
#pragma once

#include <atomic>
#include <chrono>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/plant/net.h"
#include "host/plant/served_plant.h"

namespace plant {

struct GatewayOptions {
    std::string host = "127.0.0.1";  // loopback unless another address is asked for
    uint16_t port = 1502;             // 0: any free port, see Gateway::port()
    size_t max_clients = 16;          // a client beyond this is closed at once
    std::chrono::milliseconds idle_timeout{60000};  // a silent client is closed; 0 never
    std::chrono::milliseconds frame_timeout{500};   // the most between bytes of one request
    std::chrono::milliseconds send_timeout{5000};   // a client that does not take its reply
    // Connection threads at idle priority, so that the pollers of the same
    // process come first (moxhost serve).
    bool below_pollers = false;
    // Told of a client refused over the limit: at most once per
    // `refusal_notice_every`, with how many more were refused meanwhile.
    std::function<void(const std::string&)> tell = nullptr;
    std::chrono::milliseconds refusal_notice_every{10000};
};

struct GatewayStats {
    uint64_t accepted = 0;
    uint64_t refused = 0;      // over the connection limit
    uint64_t dropped = 0;      // disconnected for a malformed frame
    uint64_t requests = 0;     // answered, exceptions included
    uint64_t exceptions = 0;
    uint64_t active = 0;       // connections open now
    std::array<uint64_t, 256> exceptions_by_code{};
};

// What every connection thread counts into.
struct GatewayCounters {
    std::atomic<uint64_t> accepted{0}, refused{0}, dropped{0}, requests{0}, exceptions{0}, active{0};
    std::array<std::atomic<uint64_t>, 256> exceptions_by_code{};
};

class Gateway {
public:
    explicit Gateway(std::shared_ptr<const ServedPlant> served, GatewayOptions options = {});
    // Both must outlive the gateway; the cache is only read.
    Gateway(const Plant& plant, const ValueCache& cache, GatewayOptions options = {});
    ~Gateway();
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    // Binds and listens; after it, port() is the port actually bound.
    bool Listen(std::string* error);
    uint16_t port() const { return port_; }

    // Serves clients until RequestStop(), then closes every connection and
    // returns once their threads have ended.
    void Serve();
    // From any thread or a signal handler; Serve() returns promptly.
    void RequestStop() { waker_.Wake(); }

    GatewayStats stats() const;

    // What the next request is answered from; a request under way finishes
    // with what it began with. Connections stay open.
    void Swap(std::shared_ptr<const ServedPlant> served);
    std::shared_ptr<const ServedPlant> served() const;

private:
    struct Connection {
        std::thread thread;
        int fd = -1;            // -1 once the connection has ended and closed it
        bool in_use = false;
    };

    void AcceptOne();
    void Refuse(int fd);
    void Run(Connection* connection, int fd);
    void JoinEnded();
    void EndAll();

    mutable std::mutex served_lock_;
    std::shared_ptr<const ServedPlant> served_;
    const GatewayOptions options_;
    net::Waker waker_;
    int listener_ = -1;
    uint16_t port_ = 0;
    GatewayCounters counters_;
    std::mutex connections_lock_;
    std::vector<Connection> connections_;
    std::chrono::steady_clock::time_point refusal_told_{};
    uint64_t refused_untold_ = 0;
};

}  // namespace plant
