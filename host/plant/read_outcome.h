// The outcome of one read of a point, as the poller hands it to the cache.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string_view>

namespace plant {

using Clock = std::chrono::steady_clock;

enum class ReadStatus : uint8_t { kNeverRead = 0, kOk = 1, kFailed = 2 };

// Why a read failed (the host tells it from the report the driver raised
// for the read's last attempt).
enum class ReadFailure : uint8_t {
    kNone = 0,
    kSendFailed,
    kNoAnswer,
    kErAnswer,
    kBadChecksum,
    kMalformed,
    kRefused,      // the request itself was refused (result 1)
    kPortClosed,   // the channel holds no open port
    kOther,
};

struct ReadOutcome {
    ReadStatus status = ReadStatus::kNeverRead;
    ReadFailure failure = ReadFailure::kNone;
    // The numbers in the PLC's reply order: one for C and S (its low 16
    // bits), three for D. Zero unless status is kOk.
    std::array<uint32_t, 3> numbers{};
    Clock::time_point read_at{};  // when the read ended
    uint32_t reads = 0;           // outcomes stored for the point so far, this one included

    static ReadOutcome Ok(std::array<uint32_t, 3> numbers, Clock::time_point at) {
        return {ReadStatus::kOk, ReadFailure::kNone, numbers, at, 0};
    }
    static ReadOutcome Failed(ReadFailure why, Clock::time_point at) {
        return {ReadStatus::kFailed, why, {}, at, 0};
    }
};

std::string_view FailureName(ReadFailure failure);  // "no answer", "ER answer", ...

}  // namespace plant
