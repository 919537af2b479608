/*
 * Parses broker URLs, judges topic prefixes and levels, and builds the default prefix and client
 * id. Each judge returns the reason as text, or an empty string when the name can be used.
 */
#include "host/plant/mqtt_settings.h"

#include <algorithm>
#include <cctype>

#include <fmt/core.h>

#include "host/plant/listen_address.h"

namespace plant {
namespace {

constexpr std::string_view kPlainScheme = "mqtt://";
constexpr std::string_view kTlsScheme = "mqtts://";

// Letters, digits, '.', '-' and '_' for a name or IPv4 address; an IPv6
// address (it came in brackets) also has ':'.
bool IsHostText(std::string_view host) {
    // Only the characters are checked, not the name's shape.
    return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == '_' || c == ':';
    });
}

// FNV-1a: a short, stable fingerprint, not a secret.
uint32_t Fingerprint(std::string_view text) {
    // 2166136261 and 16777619 are the 32-bit FNV offset basis and prime.
    uint32_t hash = 2166136261u;
    // Unsigned arithmetic wraps modulo 2^32, which is the defined behaviour that FNV-1a relies on.
    for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
    return hash;
}

}  // namespace

bool ParseBrokerUrl(std::string_view url, MqttSettings* settings, std::string* error) {
    const bool tls = url.starts_with(kTlsScheme);
    if (!tls && !url.starts_with(kPlainScheme)) {
        *error = fmt::format("'{}' is not mqtt://HOST[:PORT] or mqtts://HOST[:PORT]", url);
        return false;
    }
    const std::string_view address = url.substr(tls ? kTlsScheme.size() : kPlainScheme.size());
    std::string host, ignored;
    uint16_t port = 0;
    if (!ParseListenAddress(address, &host, &port, &ignored, tls ? kMqttTlsPort : kMqttPort) || !IsHostText(host) ||
        port == 0) {
        *error = fmt::format("'{}' is not {}HOST[:PORT] (e.g. {}broker.plant:{})", url,
                             tls ? kTlsScheme : kPlainScheme, tls ? kTlsScheme : kPlainScheme,
                             tls ? kMqttTlsPort : kMqttPort);
        return false;
    }
    // Nothing is written until every check has passed, so a failed parse leaves the settings as
    // they were.
    settings->broker = std::string(url);
    settings->host = std::move(host);
    settings->port = port;
    settings->tls = tls;
    return true;
}

std::string TopicLevelProblem(std::string_view name) {
    // '+' and '#' are MQTT wildcards, and '/' would split the name into two levels. Only the first
    // one found is named: "tank/a#" gives "holds '/'".
    const size_t wrong = name.find_first_of("+#/");
    if (wrong != std::string_view::npos) return fmt::format("holds '{}'", name[wrong]);
    return "";
}

std::string TopicPrefixProblem(std::string_view prefix) {
    // A '/' inside the prefix is allowed, so a prefix such as "site/hall2" spans two levels.
    // "/site" and "site/" are refused, and "site//hall" is refused for its empty level.
    if (prefix.empty()) return "must not be empty";
    const size_t wildcard = prefix.find_first_of("+#");
    if (wildcard != std::string_view::npos) return fmt::format("holds '{}', a wildcard", prefix[wildcard]);
    if (prefix.front() == '$') return "must not begin with '$': such topics are the broker's";
    if (prefix.front() == '/' || prefix.back() == '/') return "must not begin or end with '/'";
    if (prefix.find("//") != std::string_view::npos) return "has an empty level ('//')";
    return "";
}

std::string DefaultMqttPrefix(std::string_view host_name) { return fmt::format("kenelec/{}", host_name); }

std::string DefaultMqttClientId(std::string_view host_name, std::string_view prefix) {
    // {:08x} zero-pads the fingerprint to exactly eight hex digits.
    return fmt::format("kenelec-{}-{:08x}", host_name, Fingerprint(prefix));
}

}  // namespace plant
