/*
 * Turns the reads counted per port into ping-style text blocks. PortTotals::Count sorts each ended
 * ReadRow into succeeded or failed by kind, and feeds the matching latency figures and the
 * late-answer tally. Merge adds one port's totals to another's. PrintSummary prints a block per
 * port when there are several, then one for their merged total. Reads that found the port closed
 * count as sent and failed, but they stay out of the requests, the failure rate and the latency.
 */
#include "host/moxhost/polling/poll_summary.h"

#include <fmt/core.h>

#include "host/moxhost/output/diagnostics.h"

namespace moxhost {
namespace {

using kenelec::host::LateAnswersText;

// Singular only for exactly 1: Counted(0, ...) and Counted(2, ...) both take the plural.
std::string Counted(uint64_t count, const char* one, const char* many) {
    return fmt::format("{} {}", count, count == 1 ? one : many);
}

std::string ReopenText(const PortTotals& totals) {
    std::string text;
    if (totals.reopens != 0) text += ", " + Counted(totals.reopens, "reopen", "reopens");
    if (totals.failed_reopens != 0) text += ", " + Counted(totals.failed_reopens, "failed reopen", "failed reopens");
    return text;
}

uint64_t ClosedRows(const PortTotals& totals) { return totals.failures[static_cast<int>(FailureKind::kClosed)]; }

// "4 requests sent, 3 succeeded, 1 failed, 25.0% failure": the requests
// that went out, a read stopped on the wire among them, and apart from
// them the reads that found the port closed.
std::string CountsText(const PortTotals& totals) {
    const uint64_t closed = ClosedRows(totals);
    // E.g. sent 5 with 1 closed, 2 failed and none in flight gives 1 failed on the wire, 4
    // requests and 4 ended, so 1/4 = 25.0%. No ended request gives 0.0% rather than a division by
    // zero.
    const uint64_t failed = totals.failed - closed;
    const uint64_t ended = totals.Requests() - totals.in_flight;
    std::string text = fmt::format("{} sent, {} succeeded, {} failed, {:.1f}% failure",
                                   Counted(totals.Requests(), "request", "requests"), totals.succeeded, failed,
                                   ended != 0 ? 100.0 * failed / ended : 0.0);
    if (totals.in_flight != 0) text += fmt::format(", {} cut short", totals.in_flight);
    if (closed != 0) text += fmt::format(", {} with the port closed", Counted(closed, "read", "reads"));
    return text;
}

// The failed requests by kind and what they took; the reads that found the
// port closed took nothing and are counted beside the requests.
void TellFailedRequests(const PortTotals& totals) {
    // The closed reads are zeroed in a copy so the list names wire failures only. When closed
    // reads are all the failures, no line is told at all.
    FailureCounts failures = totals.failures;
    failures[static_cast<int>(FailureKind::kClosed)] = 0;
    if (totals.failed == ClosedRows(totals)) return;
    const LatencyStats& bad = totals.failed_latency;
    Tell(fmt::format("failed reads: {}; they took min/avg/max = {:.3f}/{:.3f}/{:.3f} ms", FailureCountsText(failures),
                     bad.MinMs(), bad.AvgMs(), bad.MaxMs()));
}

void PrintBlock(const std::string& title, const PortTotals& totals, double seconds, const char* never_open) {
    Tell(fmt::format("--- {} poll statistics ---", title));
    const std::string time = fmt::format("time {:.0f} ms{}", seconds * 1000.0, ReopenText(totals));
    // Only a port that was never read while open gets this short form; with no reads at all the
    // normal lines follow, showing zeros.
    if (totals.Requests() == 0 && ClosedRows(totals) != 0) {
        // Nothing went out: no rate, no latency to tell.
        Tell(fmt::format("no request sent: {} ({} found it closed), {}", never_open,
                         Counted(ClosedRows(totals), "read", "reads"), time));
        return;
    }
    Tell(fmt::format("{}, {}", CountsText(totals), time));
    const LatencyStats& good = totals.succeeded_latency;
    // Requests, not ended reads, so one still in flight counts; a zero duration gives 0 rather
    // than dividing.
    const double rate = seconds > 0 ? totals.Requests() / seconds : 0.0;
    if (good.count() == 0) {
        Tell(fmt::format("latency: no read succeeded, {:.1f} reads/s", rate));
    } else {
        Tell(fmt::format("latency min/avg/max/p99 = {:.3f}/{:.3f}/{:.3f}/{:.3f} ms, {:.1f} reads/s", good.MinMs(),
                         good.AvgMs(), good.MaxMs(), good.QuantileMs(0.99), rate));
    }
    TellFailedRequests(totals);
    // Beside the failures: each late answer cost an attempt, even where the read then succeeded.
    if (const std::string late = LateAnswersText(totals.late_answers.totals()); !late.empty()) Tell(late);
}

}  // namespace

FailureKind KindOfFailedRead(const ReadRow& row) {
    if (row.outcome == ReadOutcome::kClosed) return FailureKind::kClosed;
    return row.reports.empty() ? FailureKind::kOther : KindOfReport(row.reports.back());
}

// A missing count resets seen_, so the next port's count is taken whole from 0. E.g. seen_ 7 then
// 10 adds 3; seen_ 7 then 3 adds 3 as a fresh port.
void LateAnswerTally::Observe(const std::optional<KenelecLateAnswerCounts>& now) {
    if (!now) {
        seen_ = 0;
        return;
    }
    // Fewer than last time: a fresh port, counting from 0 again.
    const uint32_t added = now->discarded >= seen_ ? now->discarded - seen_ : now->discarded;
    totals_.Add(added, now->latest_ms, now->keep_ms);
    seen_ = now->discarded;
}

void PortTotals::Count(const ReadRow& row) {
    late_answers.Observe(row.late_answers);
    // The read that just ended is the one marked in flight before it, so the mark goes.
    in_flight = 0;
    ++sent;
    if (row.outcome == ReadOutcome::kOk) {
        ++succeeded;
        succeeded_latency.Add(row.latency_us);
        return;
    }
    ++failed;
    ++failures[static_cast<int>(KindOfFailedRead(row))];
    // A closed read took no time on the wire and stays out of the failed reads' latency.
    if (row.outcome != ReadOutcome::kClosed) failed_latency.Add(row.latency_us);
}

// E.g. sent 5 with 1 closed and 1 more in flight: 5 requests.
uint64_t PortTotals::Requests() const { return sent - ClosedRows(*this) + in_flight; }

void PortTotals::Merge(const PortTotals& other) {
    sent += other.sent;
    in_flight += other.in_flight;
    succeeded += other.succeeded;
    failed += other.failed;
    reopens += other.reopens;
    failed_reopens += other.failed_reopens;
    for (int i = 0; i < kFailureKinds; ++i) failures[i] += other.failures[i];
    succeeded_latency.Merge(other.succeeded_latency);
    failed_latency.Merge(other.failed_latency);
    late_answers.Merge(other.late_answers);
}

// With one port its block comes from the merged total, which then equals that port's own; with
// none, a single "0 ports in total" block is printed.
void PrintSummary(const std::vector<PortSummary>& ports, double seconds) {
    PortTotals total;
    for (const PortSummary& port : ports) {
        if (ports.size() > 1) PrintBlock(port.port, port.totals, seconds, "the port never opened");
        total.Merge(port.totals);
    }
    if (ports.size() == 1) {
        PrintBlock(ports[0].port, total, seconds, "the port never opened");
    } else {
        PrintBlock(Counted(ports.size(), "port", "ports") + " in total", total, seconds, "no port ever opened");
    }
}

}  // namespace moxhost
