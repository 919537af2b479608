// Monotonic milliseconds for read deadlines: wall-clock steps never shorten
// or stretch a time-out.
#pragma once

#include <cstdint>
#include <ctime>

namespace kenelec::posix {

inline uint64_t MonotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

}  // namespace kenelec::posix
