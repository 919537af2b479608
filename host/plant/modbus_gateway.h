// A read-only Modbus TCP server (libmodbus) that serves the plant's latest
// values from the cache. It never touches a serial line: a read is answered
// from the cache at once, with exception 0x0B for a point whose last read
// failed or whose value is older than its max_age_ms, 0x02 for registers that
// belong to no point, and 0x01 for writes and every function other than 3
// and 4. Each client has its own thread (optionally at a priority below the
// pollers'); a client that sends a frame whose header does not add up is
// disconnected without disturbing the others. When every place is taken, the
// connection idle longest gives way to a new client once it has been idle for
// a while, so clients that hold a place and ask nothing lock no one out.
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

// How long a connection has had no complete request before it gives way to
// a new client when every place is taken: longer than any SCADA's scan, short
// enough that a newcomer is not kept waiting by clients that ask nothing.
constexpr std::chrono::milliseconds kIdleBeforeGivingWay{5000};

struct GatewayOptions {
    std::string host = "127.0.0.1";  // loopback unless another address is asked for
    uint16_t port = 1502;             // 0: any free port, see Gateway::port()
    size_t max_clients = 16;          // beyond this, a new client displaces an idle one or is closed at once
    std::chrono::milliseconds idle_timeout{60000};  // a silent client is closed; 0 never
    std::chrono::milliseconds frame_timeout{500};   // the most between bytes of one request
    std::chrono::milliseconds send_timeout{5000};   // a client that does not take its reply
    std::chrono::milliseconds idle_before_giving_way = kIdleBeforeGivingWay;
    // Connection threads at idle priority, so that the pollers of the same
    // process come first (moxhost serve).
    bool below_pollers = false;
    // Told of a client refused over the limit, and of a connection closed to
    // make room for one: each at most once per `notice_every`, with how many
    // more there were meanwhile.
    std::function<void(const std::string&)> tell = nullptr;
    std::chrono::milliseconds notice_every{10000};
};

struct GatewayStats {
    uint64_t accepted = 0;
    uint64_t refused = 0;      // over the connection limit, none idle long enough to give way
    uint64_t displaced = 0;    // idle, closed to make room for a new client
    uint64_t dropped = 0;      // disconnected for a malformed frame
    uint64_t requests = 0;     // answered, exceptions included
    uint64_t exceptions = 0;
    uint64_t active = 0;       // connections open now
    std::array<uint64_t, 256> exceptions_by_code{};
};

// What every connection thread counts into.
struct GatewayCounters {
    std::atomic<uint64_t> accepted{0}, refused{0}, displaced{0}, dropped{0}, requests{0}, exceptions{0}, active{0};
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
    // Where it listens, as bound ("0.0.0.0:502", "[::1]:1502"), and whether
    // that is a loopback address: told by the address, as a name given to
    // Listen may stand for any.
    std::string address() const;
    bool loopback_only() const { return loopback_only_; }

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
    struct Connection;
    // A notice told at most once per options_.notice_every.
    struct Throttle {
        std::chrono::steady_clock::time_point told{};
        uint64_t untold = 0;  // since `told`
    };

    void AcceptOne();
    Connection* FreePlace();
    Connection* MakeRoom(int newcomer);
    bool Start(Connection* place, int fd);
    void Refuse(int fd);
    void Tell(Throttle& throttle, const char* more, const std::function<std::string()>& text);
    void Run(Connection* connection, int fd);
    void JoinEnded();
    void EndAll();

    mutable std::mutex served_lock_;
    std::shared_ptr<const ServedPlant> served_;
    const GatewayOptions options_;
    net::Waker waker_;
    int listener_ = -1;
    uint16_t port_ = 0;
    bool loopback_only_ = true;
    GatewayCounters counters_;
    std::mutex connections_lock_;
    std::vector<Connection> connections_;
    Throttle refusals_, displacements_;
};

}  // namespace plant
