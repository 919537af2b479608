// Waits on the monotonic clock that end early, within a few milliseconds,
// when the stop flag is set (by a signal handler or another thread).
#pragma once

#include <atomic>
#include <cstdint>

namespace moxsim {

uint64_t NowNs();

// False when `stop` ended the wait before `deadline_ns`.
bool WaitUntilNs(uint64_t deadline_ns, const std::atomic<bool>& stop);
bool WaitMs(uint32_t ms, const std::atomic<bool>& stop);

}  // namespace moxsim
