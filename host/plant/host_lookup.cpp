/*
 * Checks a host name without blocking the caller. A literal IPv4 or IPv6 address counts as found
 * at once. Any other name goes to getaddrinfo on a detached thread, which writes a state that
 * state() and error() read under the shared lock.
 */
#include "host/plant/host_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <mutex>
#include <thread>

namespace plant {

struct HostLookup::Shared {
    mutable std::mutex lock;
    State state = State::kPending;
    std::string error;
};

namespace {

bool IsAddress(const std::string& host) {
    unsigned char bytes[16];
    // inet_pton writes at most 16 bytes, the size of an IPv6 address, so one buffer serves both
    // families.
    return inet_pton(AF_INET, host.c_str(), bytes) == 1 || inet_pton(AF_INET6, host.c_str(), bytes) == 1;
}

}  // namespace

HostLookup::HostLookup(const std::string& host) : shared_(std::make_shared<Shared>()) {
    if (IsAddress(host)) {
        shared_->state = State::kFound;
        return;
    }
    // The thread keeps what it writes to alive, and ends on its own.
    std::thread([shared = shared_, host] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const int result = getaddrinfo(host.c_str(), nullptr, &hints, &found);
        // Only whether the lookup succeeded is kept; the addresses are freed at once.
        if (found != nullptr) freeaddrinfo(found);
        const std::lock_guard<std::mutex> hold(shared->lock);
        shared->state = result == 0 ? State::kFound : State::kFailed;
        if (result != 0) shared->error = "cannot look up '" + host + "': " + gai_strerror(result);
    }).detach();
}

HostLookup::~HostLookup() = default;

HostLookup::State HostLookup::state() const {
    const std::lock_guard<std::mutex> hold(shared_->lock);
    return shared_->state;
}

std::string HostLookup::error() const {
    const std::lock_guard<std::mutex> hold(shared_->lock);
    return shared_->error;
}

}  // namespace plant
