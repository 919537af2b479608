// The ping-style summary of a poll, on standard error: one block per port
// when several were polled, then their total. Failed reads are counted by
// kind and kept out of the latency figures, which are those of the reads
// that succeeded; the failed reads' own times follow on a line of their own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/moxhost/output/row_format.h"
#include "host/moxhost/polling/latency_stats.h"
#include "host/moxhost/polling/report_kinds.h"
#include "host/support/text/late_answers.h"

namespace moxhost {

// The late answers the driver discarded on one port, across the port's
// reopens. The driver counts since the port opened: a reopen by opcode 15
// carries its count over, a fresh open (after a close, or a reopen that
// failed) starts again from 0.
class LateAnswerTally {
public:
    // The driver's count after a read; none: the port is closed (its count is
    // gone) or the driver does not tell.
    void Observe(const std::optional<KenelecLateAnswerCounts>& now);
    void Merge(const LateAnswerTally& other) { totals_.Merge(other.totals_); }
    const kenelec::host::LateAnswerTotals& totals() const { return totals_; }

private:
    kenelec::host::LateAnswerTotals totals_;
    uint32_t seen_ = 0;  // the driver's count when last asked
};

// The kind of a read that failed: "port closed" when no request went out,
// else that of the report of its last failed attempt.
FailureKind KindOfFailedRead(const ReadRow& row);

struct PortTotals {
    // Reads that ended, a row each: those that found the port closed (no
    // request went out) are failed reads of kind kClosed.
    uint64_t sent = 0, succeeded = 0, failed = 0, reopens = 0, failed_reopens = 0;
    uint64_t in_flight = 0;  // requests on the wire whose read has not ended (one per port at most)
    FailureCounts failures{};
    LatencyStats succeeded_latency;
    LatencyStats failed_latency;
    LateAnswerTally late_answers;

    void Count(const ReadRow& row);  // a read that ended; no longer in flight
    void Merge(const PortTotals& other);
    // The requests that went out: reads of an open port, ended or in flight.
    uint64_t Requests() const;
};

struct PortSummary {
    std::string port;
    PortTotals totals;
};

void PrintSummary(const std::vector<PortSummary>& ports, double seconds);

}  // namespace moxhost
