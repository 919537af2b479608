#include "host/plant/modbus_gateway.h"

#include <fmt/core.h>

#include <system_error>

#include "host/plant/gateway_connection.h"
#include "host/plant/thread_priority.h"

namespace plant {
namespace {

// How long the accept loop rests after a failed accept (out of descriptors,
// say) before it looks again, so such a failure does not spin it.
constexpr std::chrono::milliseconds kAcceptRetry{100};

std::string Seconds(Clock::duration duration) {
    return fmt::format("{:g} s", std::chrono::duration_cast<std::chrono::milliseconds>(duration).count() / 1000.0);
}

}  // namespace

struct Gateway::Connection {
    std::thread thread;
    int fd = -1;  // -1 once the connection has ended and closed it
    bool in_use = false;
    ConnectionActivity activity;
};

Gateway::Gateway(std::shared_ptr<const ServedPlant> served, GatewayOptions options)
    : served_(std::move(served)), options_(std::move(options)), connections_(options_.max_clients) {}

Gateway::Gateway(const Plant& plant, const ValueCache& cache, GatewayOptions options)
    : Gateway(ServeAsIs(plant, cache), std::move(options)) {}

void Gateway::Swap(std::shared_ptr<const ServedPlant> served) {
    std::lock_guard<std::mutex> hold(served_lock_);
    served_.swap(served);
}  // the old one is released outside the lock, by `served` going

std::shared_ptr<const ServedPlant> Gateway::served() const {
    std::lock_guard<std::mutex> hold(served_lock_);
    return served_;
}

Gateway::~Gateway() {
    EndAll();
    if (listener_ >= 0) net::Close(listener_);
}

bool Gateway::Listen(std::string* error) {
    if (!waker_.ok()) {
        *error = "cannot create the stop pipe";
        return false;
    }
    const int backlog = static_cast<int>(options_.max_clients) + 1;
    listener_ = net::ListenTcp(options_.host, options_.port, backlog, error);
    if (listener_ < 0) return false;
    port_ = net::LocalPort(listener_);
    loopback_only_ = net::BoundToLoopback(listener_);
    return true;
}

std::string Gateway::address() const { return net::LocalText(listener_); }

void Gateway::Serve() {
    while (listener_ >= 0) {
        const net::Ready ready = net::WaitForEither(listener_, waker_.fd(), std::chrono::hours(1));
        if (ready == net::Ready::kWaker) break;
        if (ready == net::Ready::kListener) AcceptOne();
    }
    EndAll();
}

void Gateway::AcceptOne() {
    const int fd = net::Accept(listener_);
    if (fd < 0) {
        net::WaitForEither(-1, waker_.fd(), kAcceptRetry);
        return;
    }
    JoinEnded();
    Connection* place = FreePlace();
    if (place == nullptr) place = MakeRoom(fd);
    if (place == nullptr || !Start(place, fd)) Refuse(fd);
}

// Places are taken and given back by the accept loop alone.
Gateway::Connection* Gateway::FreePlace() {
    for (Connection& connection : connections_) {
        if (!connection.in_use) return &connection;
    }
    return nullptr;
}

// The connection idle longest gives way to `newcomer` once it has been idle
// for options_.idle_before_giving_way; its place, or null when none has.
Gateway::Connection* Gateway::MakeRoom(int newcomer) {
    const Clock::time_point now = Clock::now();
    const Clock::time_point latest = now - options_.idle_before_giving_way;
    Connection* idlest = nullptr;
    Clock::time_point idle_since{};
    std::string peer;
    {
        std::lock_guard<std::mutex> hold(connections_lock_);
        for (Connection& connection : connections_) {
            if (connection.fd < 0) continue;
            const Clock::time_point since = connection.activity.idle_since();
            if (since <= latest && (idlest == nullptr || since < idle_since)) {
                idlest = &connection;
                idle_since = since;
            }
        }
        // It may have had a request since it was looked at.
        if (idlest == nullptr || !idlest->activity.Displace(latest)) return nullptr;
        peer = net::PeerText(idlest->fd);
        net::ShutDown(idlest->fd);
    }
    idlest->thread.join();  // at once: shut down, and answering nothing
    idlest->in_use = false;
    ++counters_.displaced;
    Tell(displacements_, "closed so", [&] {
        return fmt::format(
            "moxhost: closed the client from {}, idle for {}, to make room for a client from {}: all {} connections "
            "are in use, and the one idle longest gives way once idle for {}",
            peer, Seconds(now - idle_since), net::PeerText(newcomer), options_.max_clients,
            Seconds(options_.idle_before_giving_way));
    });
    return idlest;
}

bool Gateway::Start(Connection* place, int fd) {
    net::TuneClientSocket(fd, options_.send_timeout);
    place->activity.Opened(Clock::now());
    std::lock_guard<std::mutex> hold(connections_lock_);
    place->fd = fd;
    // Counted before its thread starts: the client may be answered, and
    // gone, before this thread runs again.
    ++counters_.accepted;
    ++counters_.active;
    try {
        place->thread = std::thread([this, place, fd] { Run(place, fd); });
    } catch (const std::system_error&) {
        place->fd = -1;
        --counters_.accepted;
        --counters_.active;
        return false;  // no thread to be had: refused like a client over the limit
    }
    place->in_use = true;
    return true;
}

void Gateway::Refuse(int fd) {
    ++counters_.refused;
    Tell(refusals_, "refused", [&] {
        return fmt::format("moxhost: refused a client from {}: all {} connections are in use, none idle for {}",
                           net::PeerText(fd), options_.max_clients, Seconds(options_.idle_before_giving_way));
    });
    net::Close(fd);
}

void Gateway::Tell(Throttle& throttle, const char* more, const std::function<std::string()>& text) {
    const auto now = std::chrono::steady_clock::now();
    if (throttle.told != decltype(throttle.told){} && now - throttle.told < options_.notice_every) {
        ++throttle.untold;
        return;
    }
    if (options_.tell) {
        std::string line = text();
        if (throttle.untold != 0) line += fmt::format("; {} more {} since the last notice", throttle.untold, more);
        options_.tell(line);
    }
    throttle.told = now;
    throttle.untold = 0;
}

void Gateway::Run(Connection* connection, int fd) {
    if (options_.below_pollers) LowerThisThreadsPriority();
    ServeConnection(fd, {*this, options_, counters_, connection->activity});
    // Closed under the lock, so EndAll never shuts down a descriptor number
    // that has since been reused.
    std::lock_guard<std::mutex> hold(connections_lock_);
    net::Close(fd);
    connection->fd = -1;
    --counters_.active;
}

// Frees the places of connections that have ended.
void Gateway::JoinEnded() {
    for (Connection& connection : connections_) {
        bool ended = false;
        {
            std::lock_guard<std::mutex> hold(connections_lock_);
            ended = connection.in_use && connection.fd < 0;
        }
        if (!ended) continue;
        connection.thread.join();
        connection.in_use = false;
    }
}

void Gateway::EndAll() {
    {
        std::lock_guard<std::mutex> hold(connections_lock_);
        for (Connection& connection : connections_) {
            if (connection.fd >= 0) net::ShutDown(connection.fd);
        }
    }
    for (Connection& connection : connections_) {
        if (connection.thread.joinable()) connection.thread.join();
        connection.in_use = false;
    }
}

GatewayStats Gateway::stats() const {
    GatewayStats stats{counters_.accepted.load(), counters_.refused.load(),  counters_.displaced.load(),
                       counters_.dropped.load(),  counters_.requests.load(), counters_.exceptions.load(),
                       counters_.active.load(),   {}};
    for (size_t code = 0; code < stats.exceptions_by_code.size(); ++code) {
        stats.exceptions_by_code[code] = counters_.exceptions_by_code[code].load();
    }
    return stats;
}

}  // namespace plant
