// The steps ComRead and the input drain take on every platform; each
// backend supplies its one-call "read up to n bytes within the port's read
// time-out" primitive.
#pragma once

#include <cstdint>

#include "serial/com.h"

namespace kenelec {

// read_once(buffer, count, &received) -> true unless the read failed.
template <typename ReadOnce>
int32_t ReadExactly(uint8_t* bytes, uint32_t byte_count, uint32_t* transferred_out, ReadOnce read_once) {
    if (transferred_out != nullptr) *transferred_out = 0;
    uint32_t total = 0;
    do {
        // The platform call takes a 16-bit count: ask for the rest modulo 65536.
        const uint32_t ask = (byte_count - total) & 0xFFFFu;
        uint32_t received = 0;
        if (!read_once(bytes + total, ask, &received) || received == 0) return kComIoFailed;
        total += received;
        if (transferred_out != nullptr) *transferred_out = total;
    } while (total < byte_count);
    return kComOk;
}

// Reads 512-byte blocks with a 50 ms time-out until one comes back short,
// then puts back the time-out it found (unless that read as 0).
template <typename ReadOnce>
int32_t DrainInput(ComHandle handle, ReadOnce read_once) {
    const int32_t saved = ComSetReadTimeout(handle, kComDrainTimeoutTicks);
    uint8_t drain[kComDrainBlock];
    uint32_t received = 0;
    bool read_ok = false;
    do {
        received = 0;
        read_ok = read_once(drain, static_cast<uint32_t>(sizeof drain), &received);
    } while (read_ok && received == sizeof drain);
    if (saved != 0) ComSetReadTimeout(handle, saved);
    return read_ok ? kComOk : kComOpenFailed;
}

}  // namespace kenelec
