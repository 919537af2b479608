// The schedule and reopen rules both pollers follow, on made-up times.
#include <gtest/gtest.h>

#include "host/moxhost/polling/poll_rules.h"

namespace moxhost {
namespace {

using std::chrono::milliseconds;

// Times are whole milliseconds from the PollClock epoch, so cases can be written as plain numbers.
PollClock::time_point At(int ms) { return PollClock::time_point(milliseconds(ms)); }
int Ms(PollClock::time_point t) {
    return static_cast<int>(std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count());
}

TEST(PollRules, NextRoundKeepsItsPhaseUnlessAWholeIntervalLate) {
    const struct {
        const char* what;
        int due, began, next;
    } cases[] = {
        {"on time", 1000, 1000, 1100},
        {"a little late: the phase kept", 1000, 1060, 1100},
        {"late by just the interval", 1000, 1100, 1100},
        {"late by more: from its start, no rounds back to back", 1000, 1350, 1350},
    };
    // With a 100 ms interval, all four cases fit "the later of due + interval and the round's
    // start": 1100, 1100, 1100, then 1350.
    for (const auto& c : cases) EXPECT_EQ(Ms(NextRound(At(c.due), At(c.began), milliseconds(100))), c.next) << c.what;
}

TEST(PollRules, APointReadLateIsNextDueAnIntervalAfterItsRead) {
    const struct {
        const char* what;
        int due, began, next;
    } cases[] = {
        {"on time", 1000, 1000, 1500},
        {"late", 1000, 1020, 1520},
        {"late by several intervals", 1000, 2700, 3200},
    };
    for (const auto& c : cases) {
        // All three cases give the read's start plus 500 ms, however late the read was.
        EXPECT_EQ(Ms(NextPointRead(At(c.due), At(c.began), milliseconds(500))), c.next) << c.what;
    }
}

TEST(PollRules, ReopensAfterTheLimitOfFailuresInARowAndStartsCountingAgain) {
    // With a limit of 3, a good read resets the count. ReopenNow gives 3 on the read that makes
    // the third failure in a row, and 0 otherwise, after which counting begins again.
    ReopenRule rule(3);
    const struct {
        bool good;
        uint32_t reopen;
    } reads[] = {{false, 0}, {false, 0}, {true, 0},  {false, 0}, {false, 0},
                 {false, 3}, {false, 0}, {false, 0}, {false, 3}};
    for (size_t i = 0; i < std::size(reads); ++i) {
        rule.Count(reads[i].good);
        EXPECT_EQ(rule.ReopenNow(), reads[i].reopen) << "read " << i;
    }

    // A limit of 0 never asks for a reopen, even after 1000 failures.
    ReopenRule never(0);
    for (int i = 0; i < 1000; ++i) never.Count(false);
    EXPECT_EQ(never.ReopenNow(), 0u);
}

}  // namespace
}  // namespace moxhost
