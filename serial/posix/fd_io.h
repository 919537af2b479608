// Blocking-style transfers on a non-blocking descriptor, driven by poll.
#pragma once

#include <cstdint>

namespace kenelec::posix {

// Reads until `count` bytes arrived or `timeout_ms` passed since the call
// began (0: no limit). False on a read error or hangup; the bytes received
// before it are counted in `received` either way. End of file is a hangup,
// unless `end_is_empty` (the null device), where it ends the read as is.
bool ReadWithTotalTimeout(int fd, uint8_t* buffer, uint32_t count, uint32_t timeout_ms,
                          uint32_t* received, bool end_is_empty = false);

// Waits up to `wait_ms` for input (0: not at all), then makes one read of at
// most `capacity` bytes. True with `received` 0 when nothing came in time;
// false on a read error or hangup (end of file, unless `end_is_empty`).
bool ReadAvailable(int fd, uint8_t* buffer, uint32_t capacity, uint32_t wait_ms, uint32_t* received,
                   bool end_is_empty);

// Writes every byte unless the line fails or makes no progress for
// kWriteStallMs; `written` counts what went out.
bool WriteAll(int fd, const uint8_t* buffer, uint32_t count, uint32_t* written);

// A serial line with flow control off drains at wire speed; a write that
// makes no progress this long is stuck for good (an unread pty, a wedged
// adapter) and must not hold the host's thread.
inline constexpr uint32_t kWriteStallMs = 5000;

}  // namespace kenelec::posix
