// The serial layer: operations on a port handle, in the layer's own terms.
//
// One interface, one backend per platform chosen at build time (termios on
// POSIX, the Win32 communications calls on Windows). Every operation answers
// a ComResult; values travel through out-parameters, so no value ever stands
// for an error. Times are milliseconds.
#pragma once

#include <cstdint>

#include "kenelec/mox.h"

namespace kenelec {

using ComHandle = MoxPortHandle;

// What ComOpen leaves in handle_out when no usable port came of the call.
inline constexpr ComHandle kComInvalidHandle = 0xFFFFFFFFu;

// The numbers are the port layer's codes; callers tell kOk from the rest.
enum class ComResult : int32_t {
    kOk = 0,
    kOpenFailed = 1,   // ComOpen: no device, busy, or time-outs refused
    kDrainFailed = 1,  // ComFlushInput: the last drain read failed
    kShortWrite = 2,   // ComWrite: fewer bytes than asked for
    kNoLineState = 4,  // ComOpen: line settings cannot be read
    kLineRefused = 5,  // ComOpen: line settings refused
    kIoFailed = 7,     // close, read, write or time-out change failed; a read that timed out
};

// Read time-out every configured port starts with.
inline constexpr uint32_t kComDefaultReadTimeoutMs = 1000;
// Queue sizes asked of the platform after configuration.
inline constexpr uint32_t kComQueueSize = 1200;
// The drain reads blocks of this size, each waiting at most kComDrainWaitMs.
inline constexpr uint32_t kComDrainBlock = 512;
inline constexpr uint32_t kComDrainWaitMs = 50;

// DTR and RTS request bits of line_flags.
inline constexpr uint16_t kLineDtrOn = 0x0001 | 0x0100;
inline constexpr uint16_t kLineDtrHandshake = 0x8000;
inline constexpr uint16_t kLineRtsOn = 0x0002 | 0x0200;
inline constexpr uint16_t kLineRtsHandshake = 0x1000;
inline constexpr uint16_t kLineRtsToggle = 0x2000;

enum class DtrControl { kDisable, kEnable, kHandshake };
enum class RtsControl { kDisable, kEnable, kHandshake, kToggle };

// First matching rule wins: "on" before handshake before toggle.
constexpr DtrControl DtrControlFromFlags(uint16_t flags) {
    if (flags & kLineDtrOn) return DtrControl::kEnable;
    if (flags & kLineDtrHandshake) return DtrControl::kHandshake;
    return DtrControl::kDisable;
}

constexpr RtsControl RtsControlFromFlags(uint16_t flags) {
    if (flags & kLineRtsOn) return RtsControl::kEnable;
    if (flags & kLineRtsHandshake) return RtsControl::kHandshake;
    if (flags & kLineRtsToggle) return RtsControl::kToggle;
    return RtsControl::kDisable;
}

// The null device's name: opened without any line configuration.
inline constexpr char kComNullDeviceName[] = "NUL";

// Opens the device exclusively and configures its line. On any failure no
// device stays open and handle_out holds kComInvalidHandle.
ComResult ComOpen(const char* port_name, const LineParams* line_params, uint16_t line_flags,
                  ComHandle* handle_out);
ComResult ComClose(ComHandle handle);

// The port's total read time-out per read call (0: none).
ComResult ComReadTimeout(ComHandle handle, uint32_t* timeout_ms);
// Sets it; `previous_ms` (may be null) receives the one it replaces.
ComResult ComSetReadTimeout(ComHandle handle, uint32_t timeout_ms, uint32_t* previous_ms);

// Throws away pending input.
ComResult ComFlushInput(ComHandle handle);

// Blocking transfers under the port's time-outs; `transferred_out` may be null.
ComResult ComWrite(ComHandle handle, const void* io_buffer, uint32_t byte_count,
                   uint32_t* transferred_out);
// kOk only when all `byte_count` bytes arrived; a time-out is kIoFailed.
ComResult ComRead(ComHandle handle, void* io_buffer, uint32_t byte_count, uint32_t* transferred_out);

// Waits up to `wait_ms` for input, then takes what has arrived, at most
// `capacity` bytes, without waiting for more. kOk with *received 0 when
// nothing came in time; kIoFailed when the line failed.
ComResult ComReadAvailable(ComHandle handle, void* buffer, uint32_t capacity, uint32_t wait_ms,
                           uint32_t* received);

// A monotonic clock in milliseconds, for waits that span several calls.
uint64_t ComMonotonicMs();

// Adds the caller's own line to the port's frame trace, where the platform
// has one and it is on: `event`, a word, and two numbers. Nothing else.
void ComTraceNote(ComHandle handle, const char* event, uint32_t first, uint32_t second);

}  // namespace kenelec
