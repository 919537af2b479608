/*
 * Accumulates late-answer counts and formats them as one line, suggesting a read time-out rounded
 * up to whole ticks. Add keeps the sum of counts and the largest latest and keep times seen.
 */
#include "host/support/text/late_answers.h"

#include <fmt/format.h>

#include <algorithm>

namespace kenelec::host {
namespace {

// Read time-outs are set in ticks of 10 ms: the suggestion is a whole one.
constexpr uint64_t kTickMs = 10;

// Rounds up to a multiple of 10: 31 gives 40, 30 stays 30, 0 stays 0; widening to 64 bits keeps
// the addition from overflowing.
uint64_t WholeTicksMs(uint32_t ms) { return (uint64_t{ms} + kTickMs - 1) / kTickMs * kTickMs; }

}  // namespace

void LateAnswerTotals::Add(uint64_t count, uint32_t latest, uint32_t keep) {
    discarded += count;
    // Maximums, not sums: the text reports the worst delay over all adds.
    latest_ms = std::max(latest_ms, latest);
    keep_ms = std::max(keep_ms, keep);
}

std::string LateAnswersText(const LateAnswerTotals& late) {
    // Nothing discarded gives the empty string, so callers can skip the line.
    if (late.discarded == 0) return "";
    const bool one = late.discarded == 1;
    std::string text = fmt::format("late answers: {} discarded", late.discarded);
    // A zero time leaves its clause out.
    if (late.latest_ms != 0) {
        text += fmt::format(", {}{} ms after its request", one ? "" : "the latest ", late.latest_ms);
    }
    if (late.keep_ms != 0) {
        text += fmt::format("; a read time-out of {} ms or more would keep {}", WholeTicksMs(late.keep_ms),
                            one ? "it" : "them");
    }
    return text;
}

}  // namespace kenelec::host
