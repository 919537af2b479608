// The serial layer: stateless operations on a port handle.
//
// One interface, one backend per platform chosen at build time (termios on
// POSIX, the Win32 communications calls on Windows). Callers tell success from
// failure by zero and non-zero; the codes say which step failed.
#pragma once

#include <cstdint>

#include "kenelec/mox.h"

namespace kenelec {

using ComHandle = MoxPortHandle;

// What ComOpen leaves in handle_out when the device does not open.
inline constexpr ComHandle kComInvalidHandle = 0xFFFFFFFFu;

enum ComResult : int32_t {
    kComOk = 0,
    kComOpenFailed = 1,   // ComOpen: no device, or time-outs refused; ComFlushInput: drain read failed
    kComShortWrite = 2,   // ComWrite: fewer bytes than asked for
    kComNoLineState = 4,  // ComOpen: line settings cannot be read
    kComLineRefused = 5,  // ComOpen: line settings refused
    kComIoFailed = 7,     // ComClose, ComWrite, ComRead
};

// Read time-out every configured port starts with, in milliseconds.
inline constexpr uint32_t kComDefaultReadTimeoutMs = 1000;
// Queue sizes asked of the platform after configuration.
inline constexpr uint32_t kComQueueSize = 1200;
// Drain block and its per-read wait, in ticks of 10 ms.
inline constexpr uint32_t kComDrainBlock = 512;
inline constexpr int32_t kComDrainTimeoutTicks = 5;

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

int32_t ComOpen(const char* port_name, const LineParams* line_params, uint16_t line_flags,
                ComHandle* handle_out);
int32_t ComClose(ComHandle handle);

// Returns the previous read time-out in ticks, or 0 on failure.
int32_t ComSetReadTimeout(ComHandle handle, int32_t ticks);
int32_t ComFlushInput(ComHandle handle);
int32_t ComWrite(ComHandle handle, const void* io_buffer, uint32_t byte_count,
                 uint32_t* transferred_out);
int32_t ComRead(ComHandle handle, void* io_buffer, uint32_t byte_count, uint32_t* transferred_out);
int32_t ComSendBreak(uint32_t break_ms, ComHandle handle);
int32_t ComSleep(uint32_t sleep_ms);

}  // namespace kenelec
