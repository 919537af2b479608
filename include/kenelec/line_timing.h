/* How long the driver waits on a line, and so how long one read can take:
 * the rules the driver's link (protocol/ha_exchange) follows and the
 * numbers a tool tells an engineer before the first read, in one place.
 * C++ only. */
#ifndef KENELEC_LINE_TIMING_H
#define KENELEC_LINE_TIMING_H

#include <algorithm>
#include <cstdint>

#include "kenelec/mox.h"

namespace kenelec::line_timing {

inline constexpr uint32_t kAttempts = 5;
inline constexpr uint32_t kFrameCharacters = 8;
inline constexpr uint32_t kMaxReplyCharacters = 40;
// Byte reads one attempt may make: 40, and one more to see whether an
// answer follows a reply that may be a written-off request's.
inline constexpr uint32_t kReceiveReads = kMaxReplyCharacters + 1;
// A line of unknown speed counts as the slowest usual one.
inline constexpr uint32_t kSlowestBaud = 300;
// "The PLC has stopped": a few character times of quiet, at least the floor
// (USB adapters hold bytes back for up to 16 ms).
inline constexpr uint32_t kGuardFloorMs = 20;
inline constexpr uint32_t kGuardCharacters = 4;
// A babbling line holds a quiet wait at most this long, or two replies' time.
inline constexpr uint32_t kBabbleFloorMs = 200;
// An owed answer is waited for this many read time-outs, or twice the
// lateness the line has shown, up to the cap.
inline constexpr uint32_t kHorizonTimeouts = 2;
inline constexpr uint32_t kHorizonCapTimeouts = 10;
inline constexpr uint32_t kHorizonCapFloorMs = 1000;

constexpr uint32_t CeilDiv(uint64_t value, uint64_t divisor) {
    return static_cast<uint32_t>((value + divisor - 1) / divisor);
}

constexpr uint32_t Saturated(uint64_t value) { return static_cast<uint32_t>(std::min<uint64_t>(value, UINT32_MAX)); }

// Start, data, parity and stop bits of one character, in microseconds.
constexpr uint32_t CharacterTimeUs(const LineParams& line) {
    const uint32_t data = line.data_bits & 0xFFu;
    const uint32_t bits = 1 + (data >= 5 && data <= 8 ? data : 8) + ((line.parity & 0xFFu) == 0 ? 0 : 1) +
                          ((line.stop_bits & 0xFFu) == 0 ? 1 : 2);
    return CeilDiv(uint64_t{bits} * 1000000u, line.baud != 0 ? line.baud : kSlowestBaud);
}

constexpr uint32_t GuardMs(uint32_t char_us) {
    return std::max(kGuardFloorMs, CeilDiv(uint64_t{kGuardCharacters} * char_us, 1000));
}

constexpr uint32_t BabbleLimitMs(uint32_t char_us, uint32_t guard_ms) {
    return std::max(kBabbleFloorMs, CeilDiv(uint64_t{2} * kMaxReplyCharacters * char_us, 1000) + guard_ms);
}

constexpr uint32_t HorizonCapMs(uint32_t timeout_ms) {
    return Saturated(std::max<uint64_t>(uint64_t{kHorizonCapTimeouts} * timeout_ms, kHorizonCapFloorMs));
}

// `need_ms`: the longest wait this line's answers have needed.
constexpr uint32_t HorizonMs(uint32_t timeout_ms, uint32_t need_ms, uint32_t guard_ms) {
    const uint64_t floor = uint64_t{kHorizonTimeouts} * timeout_ms;
    const uint64_t learned = std::min<uint64_t>(uint64_t{2} * need_ms + guard_ms, HorizonCapMs(timeout_ms));
    return Saturated(std::max(floor, learned));
}

struct ReadBounds {
    uint64_t silent_ms;  // a PLC that never answers: each attempt waits out the horizon
    uint64_t worst_ms;   // the longest any line can hold a read
};

// Silent: each attempt waits out the first horizon from its request. Worst:
// each attempt may wait the capped horizon and a babbling line for owed
// answers and the guard's drain after them, make its 40 byte reads and one
// capped wait for an answer behind a held reply, and let a babbling line go
// quiet after (each quiet wait may overrun its limit by one wait); a port
// without a ledger slot of its own waits for what is owed once more at the end.
constexpr ReadBounds ReadBoundsFor(const LineParams& line, uint32_t timeout_ms) {
    const uint32_t char_us = CharacterTimeUs(line);
    const uint64_t frame_ms = CeilDiv(uint64_t{kFrameCharacters} * char_us, 1000);
    const uint32_t guard = GuardMs(char_us);
    const uint64_t babble = BabbleLimitMs(char_us, guard);
    const uint64_t silent_attempt =
        frame_ms + std::max<uint64_t>(HorizonMs(timeout_ms, 0, guard), uint64_t{timeout_ms} + guard);
    const uint64_t await = HorizonCapMs(timeout_ms) + 2 * (babble + guard);
    const uint64_t follower = HorizonCapMs(timeout_ms);
    const uint64_t worst_attempt =
        await + frame_ms + uint64_t{kMaxReplyCharacters} * timeout_ms + follower + babble + guard;
    return {kAttempts * silent_attempt, kAttempts * worst_attempt + await};
}

}  // namespace kenelec::line_timing

#endif
