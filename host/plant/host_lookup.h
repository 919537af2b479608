// A host name looked up on a thread of its own, so that a resolver that
// hangs (a DNS server gone quiet) holds up nobody: the caller looks at the
// result when it likes and may walk away from a lookup still under way.
#pragma once

#include <memory>
#include <string>

namespace plant {

class HostLookup {
public:
    enum class State { kPending, kFound, kFailed };

    // Begins looking `host` up; an IP address is found at once.
    explicit HostLookup(const std::string& host);
    ~HostLookup();  // never waits for the lookup
    HostLookup(const HostLookup&) = delete;
    HostLookup& operator=(const HostLookup&) = delete;

    State state() const;
    std::string error() const;  // why it failed

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace plant
