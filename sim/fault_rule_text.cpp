// Fault rules as written on the command line.
#include <charconv>
#include <cmath>
#include <set>
#include <sstream>

#include "sim/address_key.h"
#include "sim/sim_config.h"

namespace moxsim {
namespace {

bool Fail(const std::string& text, std::string* error) {
    *error = text;
    return false;
}

// The check runs on the 64-bit value, so the cast below never truncates; a number past 64 bits
// fails in from_chars and gets the same message.
bool WholeNumber(const std::string& name, const std::string& value, uint32_t min, uint32_t max, uint32_t* out,
                 std::string* error) {
    uint64_t number = 0;
    const auto [end, status] = std::from_chars(value.data(), value.data() + value.size(), number);
    // Trailing text ("12x"), a sign ("-1") and an empty value all fail here.
    if (status != std::errc() || end != value.data() + value.size() || number < min || number > max) {
        return Fail(name + " must be a whole number from " + std::to_string(min) + " to " + std::to_string(max) +
                        ", not '" + value + "'",
                    error);
    }
    *out = static_cast<uint32_t>(number);
    return true;
}

bool Probability(const std::string& value, double* out, std::string* error) {
    double number = 0.0;
    const auto [end, status] = std::from_chars(value.data(), value.data() + value.size(), number);
    // from_chars accepts "nan" and "inf"; nan compares false with both bounds, so isfinite is what
    // rejects it.
    if (status != std::errc() || end != value.data() + value.size() || !std::isfinite(number) || number < 0.0 ||
        number > 1.0) {
        return Fail("p must be a number from 0 to 1, not '" + value + "'", error);
    }
    *out = number;
    return true;
}

bool Address(const std::string& value, std::string* out, std::string* error) {
    const auto key = FrameKey(value);
    if (!key) return Fail("addr '" + value + "' is not " + kAddressForms, error);
    *out = *key;
    return true;
}

bool Option(const std::string& name, const std::string& value, FaultRule* rule, std::string* error) {
    // every starts at 1, since a rule's every of 0 means p is used instead; times may be 0, which
    // means no limit.
    if (name == "every") return WholeNumber(name, value, 1, UINT32_MAX, &rule->every, error);
    if (name == "p") return Probability(value, &rule->probability, error);
    if (name == "times") return WholeNumber(name, value, 0, UINT32_MAX, &rule->times, error);
    if (name == "addr") return Address(value, &rule->address, error);
    if (name != "ms") return Fail("unknown option '" + name + "' (every, p, ms, times, addr)", error);
    // ms depends on the kind, which ParseFaultRule always sets before any option is read.
    if (!FaultTakesMs(rule->kind)) {
        return Fail(std::string(FaultName(rule->kind)) + " takes no ms (only " + FaultKindList(true) + " do)", error);
    }
    return WholeNumber(name, value, 1, kMaxFaultMs, &rule->ms, error);
}

}  // namespace

// Example: "delay:ms=300:addr=1230" gives a delay of 300 ms for frame key 123D, firing on every
// reply it sees, since p stays 1 and times stays 0.
bool ParseFaultRule(const std::string& text, FaultRule* rule, std::string* error) {
    std::stringstream parts(text);
    std::string part;
    std::getline(parts, part, ':');
    const auto kind = ParseFaultKind(part);
    if (!kind) return Fail("unknown fault kind '" + part + "' (" + FaultKindList() + ")", error);
    *rule = FaultRule{};
    rule->kind = *kind;
    rule->probability = 1.0;
    std::set<std::string> given;
    while (std::getline(parts, part, ':')) {
        const size_t eq = part.find('=');
        // A value may be empty here and is then refused by its option's parser; "=3" has no name.
        if (eq == std::string::npos || eq == 0) return Fail("'" + part + "' is not name=value", error);
        const std::string name = part.substr(0, eq);
        if (!given.insert(name).second) return Fail(name + " is given twice", error);
        if (!Option(name, part.substr(eq + 1), rule, error)) return false;
    }
    // Checked after all parts because either may come first; Pick would ignore p whenever every is
    // nonzero.
    if (given.count("every") != 0 && given.count("p") != 0) return Fail("give every or p, not both", error);
    return true;
}

}  // namespace moxsim
