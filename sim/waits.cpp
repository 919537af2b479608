#include "sim/waits.h"

#include <time.h>

#include <algorithm>

namespace moxsim {
namespace {

// The longest a stop request waits to be seen.
constexpr uint64_t kStopCheckNs = 10000000;

timespec ToTimespec(uint64_t ns) {
    return {static_cast<time_t>(ns / 1000000000u), static_cast<long>(ns % 1000000000u)};
}

}  // namespace

uint64_t NowNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// Absolute wake-ups, so a run of paced bytes does not drift; a signal
// (EINTR) only brings the next look at the flag forward.
bool WaitUntilNs(uint64_t deadline_ns, const std::atomic<bool>& stop) {
    for (;;) {
        if (stop.load()) return false;
        const uint64_t now = NowNs();
        if (now >= deadline_ns) return true;
        const timespec at = ToTimespec(std::min(deadline_ns, now + kStopCheckNs));
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
    }
}

bool WaitMs(uint32_t ms, const std::atomic<bool>& stop) {
    return WaitUntilNs(NowNs() + uint64_t{ms} * 1000000u, stop);
}

}  // namespace moxsim
