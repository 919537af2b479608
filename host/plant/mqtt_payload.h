// What a point's MQTT topic says: its latest read judged as subscribers see
// it (good, stale or failed), and the retained JSON message for it:
//   {"value": 215, "scaled": 21.5, "unit": "degC", "quality": "good",
//    "time": "2026-12-13T05:30:00.123Z"}
// A D point's value and scaled are arrays of its three numbers; a failed
// read has no value but "failure": "no answer" (read_outcome.h names them).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/plant/plant.h"
#include "host/plant/read_outcome.h"

namespace plant {

enum class Quality : uint8_t { kUnread, kGood, kStale, kFailed };  // kUnread is never published

std::string_view QualityName(Quality quality);  // "good", "stale", "failed"

using WallClock = std::chrono::system_clock;

struct PointSample {
    Quality quality = Quality::kUnread;
    ReadFailure failure = ReadFailure::kNone;
    std::array<uint32_t, 3> numbers{};  // raw, in reply order, as the cache keeps them
    WallClock::time_point time{};       // when the read ended

    // What subscribers are told of: the value, the quality and why a read
    // failed. A new read of the same value is no news.
    bool SameNews(const PointSample& other) const {
        return quality == other.quality && failure == other.failure && numbers == other.numbers;
    }
};

// `outcome` judged at `now` against the point's max_age_ms; `time` is the
// read's time, which the caller dates once per read (see Clocks).
PointSample SamplePoint(const Point& point, const ReadOutcome& outcome, Clock::time_point now,
                        WallClock::time_point time);

// The wall-clock time of a steady-clock instant, seen from one moment when
// both clocks were read.
struct Clocks {
    Clock::time_point steady;
    WallClock::time_point wall;

    static Clocks Now() { return {Clock::now(), WallClock::now()}; }
    WallClock::time_point WallOf(Clock::time_point at) const {
        return wall - std::chrono::duration_cast<WallClock::duration>(steady - at);
    }
};

std::string PointPayload(const Point& point, const PointSample& sample);

// "2026-12-13T05:30:00.123Z": UTC, milliseconds.
std::string IsoTime(WallClock::time_point time);

}  // namespace plant
