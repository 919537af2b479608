// The ping-style summary of a poll, on standard error: one block per port
// when several were polled, then their total. Failed reads are counted by
// kind and kept out of the latency figures, which are those of the reads
// that succeeded; the failed reads' own times follow on a line of their own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/moxhost/latency_stats.h"
#include "host/moxhost/report_kinds.h"
#include "host/moxhost/row_format.h"

namespace moxhost {

struct PortTotals {
    uint64_t sent = 0, succeeded = 0, failed = 0, reopens = 0, failed_reopens = 0;
    FailureCounts failures{};
    LatencyStats succeeded_latency;
    LatencyStats failed_latency;

    void Count(const ReadRow& row);
    void Merge(const PortTotals& other);
};

struct PortSummary {
    std::string port;
    PortTotals totals;
};

void PrintSummary(const std::vector<PortSummary>& ports, double seconds);

}  // namespace moxhost
