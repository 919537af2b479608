// The steps ComRead and the input drain take on every platform, over the
// backend's single read call.
#pragma once

#include <cstdint>

#include "serial/com.h"

namespace kenelec {

// The backend's one read call under the port's total read time-out; false
// only when the read failed (a time-out is a short read, not a failure).
using ReadOnceFn = bool (*)(ComHandle handle, uint8_t* buffer, uint32_t count, uint32_t* received);

inline ComResult ReadExactly(ComHandle handle, ReadOnceFn read_once, uint8_t* bytes, uint32_t byte_count,
                             uint32_t* transferred_out) {
    if (transferred_out != nullptr) *transferred_out = 0;
    uint32_t total = 0;
    do {
        // The platform call takes a 16-bit count: ask for the rest modulo 65536.
        const uint32_t ask = (byte_count - total) & 0xFFFFu;
        uint32_t received = 0;
        if (!read_once(handle, bytes + total, ask, &received) || received == 0) return ComResult::kIoFailed;
        total += received;
        if (transferred_out != nullptr) *transferred_out = total;
    } while (total < byte_count);
    return ComResult::kOk;
}

// Reads 512-byte blocks with a 50 ms time-out until one comes back short,
// then puts back the time-out it found, in whole 10 ms steps; a time-out
// under 10 ms, or one that could not be read, is not put back.
inline ComResult DrainInput(ComHandle handle, ReadOnceFn read_once) {
    uint32_t saved_ms = 0;
    const bool saved = ComSetReadTimeout(handle, kComDrainWaitMs, &saved_ms) == ComResult::kOk;
    uint8_t drain[kComDrainBlock];
    uint32_t received = 0;
    bool read_ok = false;
    do {
        received = 0;
        read_ok = read_once(handle, drain, static_cast<uint32_t>(sizeof drain), &received);
    } while (read_ok && received == sizeof drain);
    const uint32_t restore_ms = saved_ms / 10u * 10u;
    if (saved && restore_ms != 0) ComSetReadTimeout(handle, restore_ms, nullptr);
    return read_ok ? ComResult::kOk : ComResult::kDrainFailed;
}

}  // namespace kenelec
