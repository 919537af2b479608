// Late answers a line's reads discarded, added up for an engineer: moxhost's
// summary and the frame trace's totals say them in the same words.
#pragma once

#include <cstdint>
#include <string>

namespace kenelec::host {

struct LateAnswerTotals {
    uint64_t discarded = 0;
    uint32_t latest_ms = 0;  // the latest of them: its first byte after its request (0: not known)
    uint32_t keep_ms = 0;    // a read time-out this long would have kept every one

    // `count` more, the latest of them `latest_ms` late, needing `keep_ms`.
    void Add(uint64_t count, uint32_t latest_ms, uint32_t keep_ms);
    void Merge(const LateAnswerTotals& other) { Add(other.discarded, other.latest_ms, other.keep_ms); }
};

// "late answers: 12 discarded, the latest 243 ms after its request; a read
// time-out of 250 ms or more would keep them"; empty when none were.
std::string LateAnswersText(const LateAnswerTotals& late);

}  // namespace kenelec::host
