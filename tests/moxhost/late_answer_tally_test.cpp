// The poll summary's late answers: the driver counts since the port opened,
// the summary across the port's reopens and fresh opens.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "host/moxhost/polling/poll_summary.h"

namespace moxhost {
namespace {

using Counts = std::optional<KenelecLateAnswerCounts>;

TEST(LateAnswerTally, AddsWhatIsNewAcrossReopensAndFreshPorts) {
    struct Case {
        const char* name;
        std::vector<Counts> after_each_read;
        uint64_t discarded;
        uint32_t latest_ms, keep_ms;
    };
    const Case cases[] = {
        {"one port, counting up", {Counts{{2, 150, 160}}, Counts{{2, 150, 160}}, Counts{{5, 243, 250}}}, 5, 243, 250},
        {"a closed port, then a fresh one from 0", {Counts{{3, 150, 150}}, std::nullopt, Counts{{1, 120, 130}}}, 4, 150,
         150},
        {"a fresh port seen first with a smaller count", {Counts{{4, 200, 200}}, Counts{{1, 300, 310}}}, 5, 300, 310},
        {"a fresh port seen first with the same count", {Counts{{2, 90, 90}}, std::nullopt, Counts{{2, 80, 95}}}, 4, 90,
         95},
        {"a driver that does not tell", {std::nullopt, std::nullopt}, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LateAnswerTally tally;
        for (const Counts& counts : c.after_each_read) tally.Observe(counts);
        EXPECT_EQ(tally.totals().discarded, c.discarded);
        EXPECT_EQ(tally.totals().latest_ms, c.latest_ms);
        EXPECT_EQ(tally.totals().keep_ms, c.keep_ms);
    }
}

// Several ports' total: every discarded answer, the latest and the longest
// wait of any.
TEST(LateAnswerTally, PortsAddUpInTheTotal) {
    PortTotals first, second;
    first.late_answers.Observe(Counts{{2, 243, 250}});
    second.late_answers.Observe(Counts{{3, 150, 310}});
    first.Merge(second);
    EXPECT_EQ(first.late_answers.totals().discarded, 5u);
    EXPECT_EQ(first.late_answers.totals().latest_ms, 243u);
    EXPECT_EQ(first.late_answers.totals().keep_ms, 310u);
}

}  // namespace
}  // namespace moxhost
