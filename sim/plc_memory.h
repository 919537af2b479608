// The simulated PLC's values, keyed by the request frame's address field:
// three digits and a type letter ("123D", "005C", "012S").
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>

namespace moxsim {

// How a value changes from one read to the next: fixed at `start`; a
// counter from `start` by `step`; a ramp from `start` by `step` that wraps
// around within min..max.
struct ValueRule {
    enum class Kind { kFixed, kCounter, kRamp } kind = Kind::kFixed;
    int64_t start = 0;
    int64_t step = 1;
    int64_t min = 0;
    int64_t max = 100;
};

// A "C" or "S" address holds one number, a "D" address three, in reply order.
struct PlcValue {
    std::array<ValueRule, 3> numbers{};
    int count = 1;
};

class PlcMemory {
public:
    void Set(const std::string& key, const PlcValue& value) { values_[key] = value; }

    // The numbers for one reply; advances counters and ramps. Addresses not
    // configured answer values derived from the address so any text works.
    std::array<int64_t, 3> Next(const std::string& key, int* count);

    // What the next read of `key` will answer, without advancing.
    std::array<int64_t, 3> Peek(const std::string& key, int* count);

private:
    struct Live {
        PlcValue value;
        std::array<int64_t, 3> current{};  // what the next read answers
    };
    Live& Find(const std::string& key);

    std::map<std::string, PlcValue> values_;
    std::map<std::string, Live> live_;
};

// Fixed default for a key that is not configured.
PlcValue DefaultValue(const std::string& key);

}  // namespace moxsim
