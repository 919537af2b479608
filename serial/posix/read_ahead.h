// Bytes taken from a port's descriptor but not yet handed to a caller.
//
// The driver asks for a reply one byte at a time. Rather than one read(2)
// per byte, a small read fills this buffer with whatever the line holds and
// later one-byte reads are served from it. The buffer is part of the port's
// input: whatever asks whether input is pending, or throws input away, counts
// these bytes first.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace kenelec::posix {

class ReadAhead {
public:
    // Room for the longest reply (40 bytes) and the start of whatever follows.
    static constexpr uint32_t kCapacity = 64;

    bool empty() const { return begin_ == end_; }
    uint32_t size() const { return end_ - begin_; }

    // Moves up to `count` buffered bytes, oldest first, to `out`.
    uint32_t Take(uint8_t* out, uint32_t count) {
        const uint32_t taken = std::min(count, size());
        if (taken != 0) std::memcpy(out, bytes_ + begin_, taken);
        begin_ += taken;
        if (begin_ == end_) Clear();
        return taken;
    }

    // Where a read puts new input; only an empty buffer is filled, so the
    // whole capacity is free.
    uint8_t* fill_area() { return bytes_; }
    void Filled(uint32_t count) {
        begin_ = 0;
        end_ = std::min(count, kCapacity);
    }

    void Clear() { begin_ = end_ = 0; }

private:
    uint8_t bytes_[kCapacity] = {};
    uint32_t begin_ = 0;
    uint32_t end_ = 0;
};

}  // namespace kenelec::posix
