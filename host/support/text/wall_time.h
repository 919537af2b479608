// Wall-clock stamps as every tool writes them: RFC 3339 in UTC ("Z") or in
// local time with its offset ("+02:00"), so that a row, a log line and a
// trace line of one moment read alike.
#pragma once

#include <chrono>
#include <ctime>
#include <string>

namespace kenelec::host {

using WallTime = std::chrono::system_clock::time_point;

std::tm CalendarTime(WallTime when, bool local_time);
// The millisecond within its second, 0 to 999.
int Milliseconds(WallTime when);

// "+02:00": local time less UTC at `when`.
std::string UtcOffset(WallTime when);

// "2026-05-01T12:00:01.250Z", to the millisecond (rows and logs).
std::string Rfc3339(WallTime when, bool local_time);
// "2026-05-01T12:00:01.250123Z", to the microsecond (the frame trace).
std::string Rfc3339Micros(WallTime when, bool local_time);

}  // namespace kenelec::host
