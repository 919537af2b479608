// A port's input as the serial layer's callers see it: first the bytes its
// read-ahead already holds, then what the descriptor delivers.
//
// The descriptor is polled before it is read, as it is normally idle when a
// read begins (the reply is still on its way). A byte already in the
// read-ahead is data even when the line has since hung up: it is delivered,
// and the next read that needs the descriptor reports the hangup.
#pragma once

#include <cstdint>

#include "serial/posix/read_ahead.h"

namespace kenelec::posix {

struct PortInput {
    int fd;
    ReadAhead* read_ahead;
    bool end_is_empty;  // the null device: end of file means no input, not a hangup
};

// Reads until `count` bytes arrived or `timeout_ms` passed since the call
// began (0: no limit). False on a read error or hangup; the bytes received
// before it are counted in `received` either way. A small read fills the
// read-ahead with what the line holds; a read of a read-ahead's worth or
// more goes straight into `buffer`.
bool ReadWithTotalTimeout(const PortInput& input, uint8_t* buffer, uint32_t count, uint32_t timeout_ms,
                          uint32_t* received);

// Takes what has arrived, at most `capacity` bytes: buffered bytes at once,
// without a system call; otherwise waits up to `wait_ms` (0: not at all) and
// makes one read. True with `received` 0 when nothing came in time; false on
// a read error or hangup.
bool ReadAvailable(const PortInput& input, uint8_t* buffer, uint32_t capacity, uint32_t wait_ms,
                   uint32_t* received);

enum class Pending { kNone, kSome, kUnknown };

// Whether input is waiting: buffered bytes answer without a system call;
// otherwise one zero-wait poll, which also sees bytes the kernel has taken
// in but not yet passed to the line discipline (FIONREAD misses those).
// kUnknown when the descriptor reports an error or hangup.
Pending InputPending(const PortInput& input);

}  // namespace kenelec::posix
