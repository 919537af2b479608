/*
 * Splits a listen address into host and port, taking IPv6 hosts only inside brackets and using a
 * default port when none is given.
 */
#include "host/plant/listen_address.h"

#include <charconv>

namespace plant {
namespace {

bool ParsePort(std::string_view text, uint16_t* port) {
    unsigned value = 0;
    const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be decimal digits worth at most 65535; a sign, space or trailing
    // character fails.
    if (failure != std::errc() || end != text.data() + text.size() || value > 65535) return false;
    *port = static_cast<uint16_t>(value);
    return true;
}

}  // namespace

bool ParseListenAddress(std::string_view text, std::string* host, uint16_t* port, std::string* error,
                        uint16_t default_port) {
    std::string_view host_part = text, port_part;
    // `[::1]:1502` gives host `::1` and port text `1502`, while `[::1]` alone takes the default
    // port.
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string_view::npos || (close + 1 < text.size() && text[close + 1] != ':')) {
            *error = "'" + std::string(text) + "' is not [IPv6]:PORT";
            return false;
        }
        host_part = text.substr(1, close - 1);
        if (close + 1 < text.size()) port_part = text.substr(close + 2);
    } else if (const size_t colon = text.rfind(':'); colon != std::string_view::npos) {
        // More than one colon outside brackets means a bare IPv6 address, which is refused because
        // its last group would read as a port.
        if (text.find(':') != colon) {
            *error = "an IPv6 address goes in brackets: [" + std::string(text) + "]:PORT";
            return false;
        }
        host_part = text.substr(0, colon);
        port_part = text.substr(colon + 1);
    }
    *port = default_port;
    // An empty host (`:1502`) or a trailing colon with no port (`host:`, `[::1]:`) is refused;
    // `port` may already hold the default when this fails.
    if (host_part.empty() || (!port_part.empty() && !ParsePort(port_part, port)) ||
        (port_part.empty() && text.back() == ':')) {
        *error = "'" + std::string(text) + "' is not HOST:PORT (e.g. 127.0.0.1:1502)";
        return false;
    }
    *host = std::string(host_part);
    return true;
}

bool IsLoopbackHost(std::string_view host) {
    // The match is by text alone, so any other name that resolves to loopback is not recognised.
    return host == "localhost" || host == "::1" || host.starts_with("127.");
}

}  // namespace plant
