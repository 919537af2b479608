#include "sim/plc_memory.h"

#include <cstdlib>

namespace moxsim {
namespace {

ValueRule Fixed(int64_t value) { return {ValueRule::Kind::kFixed, value, 0, 0, 0}; }

ValueRule Counter(int64_t start) { return {ValueRule::Kind::kCounter, start, 1, 0, 0}; }

}  // namespace

PlcValue DefaultValue(const std::string& key) {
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

int64_t PlcMemory::Evaluate(const ValueRule& rule, uint64_t reads) {
    switch (rule.kind) {
        case ValueRule::Kind::kFixed: return rule.start;
        case ValueRule::Kind::kCounter: return rule.start + rule.step * static_cast<int64_t>(reads);
        case ValueRule::Kind::kRamp: {
            const int64_t span = rule.max - rule.min;
            if (span <= 0 || rule.step == 0) return rule.min;
            const int64_t offset = (rule.start - rule.min) + rule.step * static_cast<int64_t>(reads);
            const int64_t wrapped = ((offset % (span + 1)) + (span + 1)) % (span + 1);
            return rule.min + wrapped;
        }
    }
    return 0;
}

PlcMemory::Live& PlcMemory::Find(const std::string& key) {
    auto live = live_.find(key);
    if (live != live_.end()) return live->second;
    auto configured = values_.find(key);
    Live fresh{configured != values_.end() ? configured->second : DefaultValue(key), 0};
    return live_.emplace(key, fresh).first->second;
}

std::array<int64_t, 3> PlcMemory::Peek(const std::string& key, int* count) {
    Live& live = Find(key);
    *count = live.value.count;
    std::array<int64_t, 3> numbers{};
    for (int i = 0; i < live.value.count; ++i) numbers[i] = Evaluate(live.value.numbers[i], live.reads);
    return numbers;
}

std::array<int64_t, 3> PlcMemory::Next(const std::string& key, int* count) {
    const auto numbers = Peek(key, count);
    ++Find(key).reads;
    return numbers;
}

}  // namespace moxsim
