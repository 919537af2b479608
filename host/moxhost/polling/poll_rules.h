// The rules both pollers (plain poll's rounds, a plant channel's points)
// follow, kept apart from any clock or port so that each has one copy and a
// test of its own.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>

namespace moxhost {

using PollClock = std::chrono::steady_clock;

// When a round of plain poll that was due at `due` and began at `began` is
// followed by the next one. A round late by less than the interval keeps the
// schedule's phase; one later than that does not make the rounds that follow
// fire back to back to catch up: the schedule restarts from its start, as
// ping does.
inline PollClock::time_point NextRound(PollClock::time_point due, PollClock::time_point began,
                                       std::chrono::milliseconds interval) {
    return std::max(due, began - interval) + interval;
}

// When a plant point whose read was due at `due` and began at `began` is due
// again: one interval after the later of the two, so that a point read late
// (a slow read before it) is never read again at once to catch up.
inline PollClock::time_point NextPointRead(PollClock::time_point due, PollClock::time_point began,
                                           std::chrono::milliseconds interval) {
    return std::max(due, began) + interval;
}

// After a line loss the held descriptor is dead: after `limit` failed reads
// in a row (0: never) the port is opened again by name.
class ReopenRule {
public:
    explicit ReopenRule(uint32_t limit) : limit_(limit) {}

    void Count(bool good) { in_a_row_ = good ? 0 : in_a_row_ + 1; }

    // The failed reads in a row when the port is to be reopened now (the
    // count then starts again), else 0.
    uint32_t ReopenNow() {
        if (limit_ == 0 || in_a_row_ < limit_) return 0;
        return std::exchange(in_a_row_, 0);
    }

private:
    uint32_t limit_;
    uint32_t in_a_row_ = 0;
};

}  // namespace moxhost
