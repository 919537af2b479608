/*
 * Holds the values of each address across reads. Find creates a live entry the first time a key is
 * read, from its configured value or from DefaultValue, and sets each number to its rule's start.
 * After that, the live entry is what counts, so a Set of an address already read no longer changes
 * it. Peek and Next both go through Find. Next returns the current numbers and then moves each one
 * on by its rule.
 */
#include "sim/plc_memory.h"

#include <cstdlib>

namespace moxsim {
namespace {

ValueRule Fixed(int64_t value) { return {ValueRule::Kind::kFixed, value, 0, 0, 0}; }

ValueRule Counter(int64_t start) { return {ValueRule::Kind::kCounter, start, 1, 0, 0}; }

// `step` as a move forward within a cycle of `length` values.
uint64_t StepWithin(int64_t step, uint64_t length) {
    // Negating in unsigned arithmetic also handles INT64_MIN, whose magnitude no int64_t holds.
    const uint64_t magnitude = step < 0 ? 0 - static_cast<uint64_t>(step) : static_cast<uint64_t>(step);
    const uint64_t rest = magnitude % length;
    // A backward step becomes the matching forward move: step -3 in a cycle of 10 gives 7.
    return step < 0 && rest != 0 ? length - rest : rest;
}

// Unsigned arithmetic throughout: counters wrap instead of overflowing, and
// a ramp's span may exceed what int64_t holds.
int64_t Advance(const ValueRule& rule, int64_t current) {
    switch (rule.kind) {
        case ValueRule::Kind::kFixed: return current;
        case ValueRule::Kind::kCounter:
            return static_cast<int64_t>(static_cast<uint64_t>(current) + static_cast<uint64_t>(rule.step));
        case ValueRule::Kind::kRamp: {
            // Only min = INT64_MIN with max = INT64_MAX wraps the length to 0. That case and an
            // inverted range both answer min.
            const uint64_t length = static_cast<uint64_t>(rule.max) - static_cast<uint64_t>(rule.min) + 1;
            if (rule.max < rule.min || length == 0) return rule.min;
            // A current value outside min..max is first brought into the cycle by the modulo.
            const uint64_t offset = (static_cast<uint64_t>(current) - static_cast<uint64_t>(rule.min)) % length;
            const uint64_t step = StepWithin(rule.step, length);
            // Chosen so offset + step never overflows. Take min 0, max 9, current 8 and step 3:
            // the length is 10, 8 >= 7, so the next offset is 1.
            const uint64_t next = offset >= length - step ? offset - (length - step) : offset + step;
            return static_cast<int64_t>(static_cast<uint64_t>(rule.min) + next);
        }
    }
    return current;
}

}  // namespace

PlcValue DefaultValue(const std::string& key) {
    // Non-digit text parses as 0. For "123D" the quotient is 123, giving fixed 123, a counter from
    // 1230 and fixed 12300. "123S" gives fixed 369, and a key of three characters or fewer is read
    // as type C.
    const int64_t quotient = std::strtol(key.substr(0, 3).c_str(), nullptr, 10);
    const char type = key.size() > 3 ? key[3] : 'C';
    PlcValue value;
    if (type == 'D') {
        value.count = 3;
        value.numbers = {Fixed(quotient), Counter(quotient * 10), Fixed(quotient * 100)};
    } else if (type == 'S') {
        value.numbers[0] = Fixed(quotient * 3);
    } else {
        value.numbers[0] = Counter(quotient);
    }
    return value;
}

PlcMemory::Live& PlcMemory::Find(const std::string& key) {
    auto live = live_.find(key);
    if (live != live_.end()) return live->second;
    auto configured = values_.find(key);
    Live fresh{configured != values_.end() ? configured->second : DefaultValue(key), {}};
    // Only the first count numbers are set; the rest stay 0.
    for (int i = 0; i < fresh.value.count; ++i) fresh.current[i] = fresh.value.numbers[i].start;
    return live_.emplace(key, fresh).first->second;
}

std::array<int64_t, 3> PlcMemory::Peek(const std::string& key, int* count) {
    const Live& live = Find(key);
    *count = live.value.count;
    return live.current;
}

std::array<int64_t, 3> PlcMemory::Next(const std::string& key, int* count) {
    Live& live = Find(key);
    *count = live.value.count;
    // The copy comes before the advance, so the reply is the value Peek would have shown.
    const auto numbers = live.current;
    for (int i = 0; i < live.value.count; ++i) live.current[i] = Advance(live.value.numbers[i], live.current[i]);
    return numbers;
}

}  // namespace moxsim
