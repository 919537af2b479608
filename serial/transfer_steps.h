// The steps ComRead and the input drain take on every platform, over the
// backend's single read call.
#pragma once

#include <cstdint>

#include "serial/com.h"

namespace kenelec {

// The backend's one read call under the port's total read time-out; false
// only when the read failed (a time-out is a short read, not a failure).
using ReadOnceFn = bool (*)(ComHandle handle, uint8_t* buffer, uint32_t count, uint32_t* received);

inline int32_t ReadExactly(ComHandle handle, ReadOnceFn read_once, uint8_t* bytes, uint32_t byte_count,
                           uint32_t* transferred_out) {
    if (transferred_out != nullptr) *transferred_out = 0;
    uint32_t total = 0;
    do {
        // The platform call takes a 16-bit count: ask for the rest modulo 65536.
        const uint32_t ask = (byte_count - total) & 0xFFFFu;
        uint32_t received = 0;
        if (!read_once(handle, bytes + total, ask, &received) || received == 0) return kComIoFailed;
        total += received;
        if (transferred_out != nullptr) *transferred_out = total;
    } while (total < byte_count);
    return kComOk;
}

// Reads 512-byte blocks with a 50 ms time-out until one comes back short,
// then puts back the time-out it found (unless that read as 0).
inline int32_t DrainInput(ComHandle handle, ReadOnceFn read_once) {
    const int32_t saved = ComSetReadTimeout(handle, kComDrainTimeoutTicks);
    uint8_t drain[kComDrainBlock];
    uint32_t received = 0;
    bool read_ok = false;
    do {
        received = 0;
        read_ok = read_once(handle, drain, static_cast<uint32_t>(sizeof drain), &received);
    } while (read_ok && received == sizeof drain);
    if (saved != 0) ComSetReadTimeout(handle, saved);
    return read_ok ? kComOk : kComOpenFailed;
}

}  // namespace kenelec
