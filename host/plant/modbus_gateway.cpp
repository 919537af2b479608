#include "host/plant/modbus_gateway.h"

#include <system_error>

#include "host/plant/gateway_connection.h"
#include "host/plant/thread_priority.h"

namespace plant {
namespace {

// How long the accept loop rests after a failed accept (out of descriptors,
// say) before it looks again, so such a failure does not spin it.
constexpr std::chrono::milliseconds kAcceptRetry{100};

}  // namespace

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
    return true;
}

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
    std::lock_guard<std::mutex> hold(connections_lock_);
    for (Connection& connection : connections_) {
        if (connection.in_use) continue;
        net::TuneClientSocket(fd, options_.send_timeout);
        connection.fd = fd;
        try {
            connection.thread = std::thread([this, &connection, fd] { Run(&connection, fd); });
        } catch (const std::system_error&) {
            connection.fd = -1;
            break;  // no thread to be had: refused like a client over the limit
        }
        connection.in_use = true;
        ++counters_.accepted;
        ++counters_.active;
        return;
    }
    Refuse(fd);
}

void Gateway::Refuse(int fd) {
    ++counters_.refused;
    const auto now = std::chrono::steady_clock::now();
    if (options_.tell && (refusal_told_ == decltype(refusal_told_){} ||
                          now - refusal_told_ >= options_.refusal_notice_every)) {
        std::string text = "moxhost: refused a client from " + net::PeerText(fd) + ": all " +
                           std::to_string(options_.max_clients) + " connections are in use";
        if (refused_untold_ != 0) text += "; " + std::to_string(refused_untold_) + " more refused since the last notice";
        options_.tell(text);
        refusal_told_ = now;
        refused_untold_ = 0;
    } else {
        ++refused_untold_;
    }
    net::Close(fd);
}

void Gateway::Run(Connection* connection, int fd) {
    if (options_.below_pollers) LowerThisThreadsPriority();
    ServeConnection(fd, {*this, options_, counters_});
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
    GatewayStats stats{counters_.accepted.load(), counters_.refused.load(), counters_.dropped.load(),
                       counters_.requests.load(), counters_.exceptions.load(), counters_.active.load(), {}};
    for (size_t code = 0; code < stats.exceptions_by_code.size(); ++code) {
        stats.exceptions_by_code[code] = counters_.exceptions_by_code[code].load();
    }
    return stats;
}

}  // namespace plant
