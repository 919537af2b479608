/*
 * Turns a point's cached read outcome into the sample that subscribers see and into its JSON text.
 * SamplePoint judges the outcome's freshness at a steady-clock instant and maps it to a Quality,
 * keeping the raw numbers and the wall-clock time. PointPayload scales those numbers through
 * ValueOf and writes the keys in a fixed order, since ordered_json keeps insertion order. IsoTime
 * formats the time in UTC to the millisecond.
 */
#include "host/plant/mqtt_payload.h"

#include <ctime>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "host/plant/point_value.h"
#include "host/plant/value_cache.h"

namespace plant {
namespace {

using nlohmann::ordered_json;

Quality QualityOf(Freshness freshness) {
    switch (freshness) {
        case Freshness::kFresh: return Quality::kGood;
        case Freshness::kStale: return Quality::kStale;
        case Freshness::kFailed: return Quality::kFailed;
        case Freshness::kNeverRead: return Quality::kUnread;
    }
    // Reached only for a value outside the enum.
    return Quality::kUnread;
}

// One number for C and S points, an array of three for D.
template <typename Number>
ordered_json Numbers(const PointValue& value, const std::array<Number, 3>& numbers) {
    // A count of 1 gives a bare number; any other count gives all three elements.
    if (value.count == 1) return numbers[0];
    return ordered_json::array({numbers[0], numbers[1], numbers[2]});
}

}  // namespace

std::string_view QualityName(Quality quality) {
    switch (quality) {
        case Quality::kGood: return "good";
        case Quality::kStale: return "stale";
        case Quality::kFailed: return "failed";
        case Quality::kUnread: break;
    }
    return "unread";
}

PointSample SamplePoint(const Point& point, const ReadOutcome& outcome, Clock::time_point now,
                        WallClock::time_point time) {
    PointSample sample;
    sample.quality = QualityOf(Judge(outcome, now, std::chrono::milliseconds(point.max_age_ms)));
    sample.failure = outcome.failure;
    sample.numbers = outcome.numbers;
    sample.time = time;
    return sample;
}

std::string PointPayload(const Point& point, const PointSample& sample) {
    ordered_json payload = ordered_json::object();
    // Only good and stale samples carry numbers; failed and unread ones carry none.
    if (sample.quality == Quality::kGood || sample.quality == Quality::kStale) {
        const PointValue value = ValueOf(point, sample.numbers);
        payload["value"] = Numbers(value, value.numbers);
        payload["scaled"] = Numbers(value, value.scaled);
    }
    payload["unit"] = point.unit;
    payload["quality"] = QualityName(sample.quality);
    // The reason is given only for a failed read.
    if (sample.quality == Quality::kFailed) payload["failure"] = FailureName(sample.failure);
    payload["time"] = IsoTime(sample.time);
    return payload.dump();
}

std::string IsoTime(WallClock::time_point time) {
    // Floor, not truncation, toward whole milliseconds. For ms = 5123, seconds is 5 and the
    // printed fraction is 123.
    const auto ms = std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch()).count();
    const auto seconds = static_cast<time_t>(ms / 1000);  // reads are all after 1970
    std::tm utc{};
    // gmtime_r fills a tm the caller owns, with no shared static buffer.
    gmtime_r(&seconds, &utc);
    // tm_year counts from 1900 and tm_mon from 0, hence the offsets.
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                       utc.tm_hour, utc.tm_min, utc.tm_sec, ms - static_cast<int64_t>(seconds) * 1000);
}

}  // namespace plant
