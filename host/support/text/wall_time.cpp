/*
 * Writes RFC 3339 stamps for a system-clock time. The calendar part comes from gmtime or localtime
 * through fmt, and the fraction comes from the microseconds since the epoch. The suffix is "Z" in
 * UTC, or in local time an offset found by comparing the local and UTC calendar times of the same
 * second. Rfc3339 and Rfc3339Micros differ only in the fraction's unit and its zero-padded width.
 */
#include "host/support/text/wall_time.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace kenelec::host {
namespace {

// The part of the second after `when`'s whole second, in units of 1/`per_second`.
int64_t Fraction(WallTime when, int64_t per_second) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
    // Kept non-negative for times before the epoch: -1 µs gives (-1 + 1000000) % 1000000 = 999999.
    const int64_t in_second = (micros % 1000000 + 1000000) % 1000000;
    return in_second / (1000000 / per_second);
}

std::string Stamp(WallTime when, bool local_time, int64_t per_second, int digits) {
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:0{}}{}", CalendarTime(when, local_time), Fraction(when, per_second),
                       digits, local_time ? UtcOffset(when) : "Z");
}

}  // namespace

std::tm CalendarTime(WallTime when, bool local_time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    return local_time ? fmt::localtime(seconds) : fmt::gmtime(seconds);
}

int Milliseconds(WallTime when) { return static_cast<int>(Fraction(when, 1000)); }

// From the two calendar times (no %z, which not every C library writes as
// a number).
std::string UtcOffset(WallTime when) {
    const std::tm local = CalendarTime(when, true);
    const std::tm utc = CalendarTime(when, false);
    int days = local.tm_yday - utc.tm_yday;
    // Across a year's end the yday difference wraps (0 less 364), so the day difference is taken
    // from the years as +1 or -1 instead.
    if (local.tm_year != utc.tm_year) days = local.tm_year > utc.tm_year ? 1 : -1;
    const int minutes = days * 1440 + (local.tm_hour - utc.tm_hour) * 60 + (local.tm_min - utc.tm_min);
    const int magnitude = minutes < 0 ? -minutes : minutes;
    return fmt::format("{}{:02}:{:02}", minutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
}

std::string Rfc3339(WallTime when, bool local_time) { return Stamp(when, local_time, 1000, 3); }

std::string Rfc3339Micros(WallTime when, bool local_time) { return Stamp(when, local_time, 1000000, 6); }

}  // namespace kenelec::host
