// The outcome of one read of a point, as the poller hands it to the cache.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string_view>

namespace plant {

using Clock = std::chrono::steady_clock;

enum class ReadStatus : uint8_t { kNeverRead = 0, kOk = 1, kFailed = 2 };

// Why a read failed, from the report the driver raised for its last attempt.
enum class ReadFailure : uint8_t {
    kNone = 0,
    kSendFailed,   // "(rc=104)"
    kNoAnswer,     // "(rc=150)"
    kErAnswer,     // "(rc=145)"
    kBadChecksum,  // "(rc=172)"
    kMalformed,    // "(rc=173)"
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

// The driver's result words in reply order: a D read leaves the first
// number in word2, the second in word0 and the third in word1.
constexpr std::array<uint32_t, 3> ReplyOrder(char type, uint32_t word0, uint32_t word1, uint32_t word2) {
    if (type == 'D') return {word2, word0, word1};
    return {word0, 0, 0};
}

// The failure a driver report names by its "(rc=N)" ending; kOther when it
// names none of them.
ReadFailure FailureFromReport(std::string_view report);

std::string_view FailureName(ReadFailure failure);  // "no answer", "ER answer", ...

}  // namespace plant
