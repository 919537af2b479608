// Port handles for the POSIX backend.
//
// The channel record keeps a 32-bit handle, so open descriptors live in a
// fixed table: handle = generation << 8 | (slot + 1). A closed slot bumps its
// generation, so an old handle never reaches a later port's descriptor, and
// slots are taken round-robin so a freed slot is not reused at once.
//
// Each slot also holds its port's read-ahead, emptied when the slot is
// claimed and when it is released, so buffered input never outlives its
// handle. The table takes no lock: a handle's operations never overlap (one
// channel's requests run one at a time), and distinct handles share nothing.
#pragma once

#include <cstdint>

#include "serial/com.h"
#include "serial/posix/read_ahead.h"

namespace kenelec::posix {

inline constexpr uint32_t kPortSlots = 64;

// Takes a free slot for `fd` with the default read time-out; 0 when full.
ComHandle ClaimPortSlot(int fd, bool null_device);

// Whether the handle is the null device, whose reads end at once, empty.
bool PortIsNullDevice(ComHandle handle);

// The descriptor behind a live handle, or -1.
int PortDescriptor(ComHandle handle);

// The read-ahead of a live handle, or null.
ReadAhead* PortReadAhead(ComHandle handle);

// Read time-out in milliseconds; false for an unknown handle.
bool PortReadTimeout(ComHandle handle, uint32_t* timeout_ms);
bool SetPortReadTimeout(ComHandle handle, uint32_t timeout_ms);

// Frees the slot and hands back its descriptor (-1 for an unknown handle).
int ReleasePortSlot(ComHandle handle);

}  // namespace kenelec::posix
