// Blocking-style transfers on a non-blocking descriptor, driven by poll.
#pragma once

#include <cstdint>

namespace kenelec::posix {

enum class WaitResult { kReady, kTimedOut, kFailed };

// The absolute deadline `timeout_ms` from now (0: none).
uint64_t DeadlineAfter(uint32_t timeout_ms);

// Waits for `events` until the absolute deadline (0: none). kFailed on a
// poll error, or when the descriptor reports only a hangup or an error.
WaitResult WaitFor(int fd, short events, uint64_t deadline_ms);

// Input within `wait_ms` (0: only what is there now, in one poll).
WaitResult WaitForInput(int fd, uint32_t wait_ms);

enum class ReadOutcome {
    kGot,      // one or more bytes
    kNothing,  // none there after all (EAGAIN)
    kEnd,      // end of file: the other side is gone (or the null device)
    kFailed,   // a read error
};

// One read(2) of at most `capacity` bytes (not 0), retried on EINTR.
ReadOutcome ReadSome(int fd, uint8_t* buffer, uint32_t capacity, uint32_t* got);

// Writes every byte unless the line fails or makes no progress for
// kWriteStallMs; `written` counts what went out.
bool WriteAll(int fd, const uint8_t* buffer, uint32_t count, uint32_t* written);

// A serial line with flow control off drains at wire speed; a write that
// makes no progress this long is stuck for good (an unread pty, a wedged
// adapter) and must not hold the host's thread.
inline constexpr uint32_t kWriteStallMs = 5000;

}  // namespace kenelec::posix
