// The driver's reports by kind, and a failed read told in a few words
// ("5x no answer", "ER, checksum") for the table and the summary.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace moxhost {

enum class FailureKind { kNoAnswer, kEr, kChecksum, kMalformed, kSend, kClosed, kOther };
inline constexpr int kFailureKinds = 7;

// Told by the number each fixed report text ends with: "(rc=150)" no answer,
// 145 ER, 172 checksum, 173 malformed, 104 send.
FailureKind KindOfReport(std::string_view report);
const char* KindName(FailureKind kind);

// The kinds in order, runs of one kind counted: "5x no answer", "ER, 2x checksum".
std::string SummariseReports(const std::vector<std::string>& reports);

// Failed reads counted by the kind of their last failed attempt.
using FailureCounts = std::array<uint64_t, kFailureKinds>;
// "2 no answer, 1 ER": the kinds that occurred, in a fixed order.
std::string FailureCountsText(const FailureCounts& counts);

}  // namespace moxhost
