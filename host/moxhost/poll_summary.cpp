/*
 * Builds the summary printed at the end of a poll from per-port PortTotals. Count folds each
 * ReadRow into counts, failures by kind and separate latency figures for good and failed reads,
 * and Merge adds ports together. PrintSummary prints a block per port only when there are several,
 * then one block for their total. LateAnswerTally turns the running count of discarded late
 * answers that a port reports into increments.
 */
#include "host/moxhost/poll_summary.h"

#include <fmt/core.h>

#include "host/moxhost/diagnostics.h"

namespace moxhost {
namespace {

using kenelec::host::LateAnswersText;

std::string Counted(uint64_t count, const char* one, const char* many) {
    return fmt::format("{} {}", count, count == 1 ? one : many);
}

// The failed attempt that ended a read tells its kind.
FailureKind KindOfFailedRead(const ReadRow& row) {
    // A read that found the port closed is counted as kClosed; otherwise its last report decides,
    // and a failed read without reports is kOther.
    if (row.outcome == ReadOutcome::kClosed) return FailureKind::kClosed;
    return row.reports.empty() ? FailureKind::kOther : KindOfReport(row.reports.back());
}

std::string ReopenText(const PortTotals& totals) {
    std::string text;
    if (totals.reopens != 0) text += ", " + Counted(totals.reopens, "reopen", "reopens");
    if (totals.failed_reopens != 0) text += ", " + Counted(totals.failed_reopens, "failed reopen", "failed reopens");
    return text;
}

void PrintBlock(const std::string& title, const PortTotals& totals, double seconds) {
    // The percentage is 0 when nothing was sent; 1 failed of 8 gives 12.5%.
    const double failure = totals.sent ? 100.0 * totals.failed / totals.sent : 0.0;
    const LatencyStats& good = totals.succeeded_latency;
    Tell(fmt::format("--- {} poll statistics ---", title));
    Tell(fmt::format("{} sent, {} succeeded, {} failed, {:.1f}% failure, time {:.0f} ms{}",
                     Counted(totals.sent, "request", "requests"), totals.succeeded, totals.failed, failure,
                     seconds * 1000.0, ReopenText(totals)));
    const double rate = seconds > 0 ? totals.sent / seconds : 0.0;
    // With no good read there are no latency figures, so this line says so instead of printing
    // zeros.
    if (good.count() == 0) {
        Tell(fmt::format("latency: no read succeeded, {:.1f} reads/s", rate));
    } else {
        Tell(fmt::format("latency min/avg/max/p99 = {:.3f}/{:.3f}/{:.3f}/{:.3f} ms, {:.1f} reads/s", good.MinMs(),
                         good.AvgMs(), good.MaxMs(), good.QuantileMs(0.99), rate));
    }
    if (totals.failed != 0) {
        const LatencyStats& bad = totals.failed_latency;
        Tell(fmt::format("failed reads: {}; they took min/avg/max = {:.3f}/{:.3f}/{:.3f} ms",
                         FailureCountsText(totals.failures), bad.MinMs(), bad.AvgMs(), bad.MaxMs()));
    }
    // Beside the failures: each late answer cost an attempt, even where the read then succeeded.
    if (const std::string late = LateAnswersText(totals.late_answers.totals()); !late.empty()) Tell(late);
}

}  // namespace

void LateAnswerTally::Observe(const std::optional<KenelecLateAnswerCounts>& now) {
    // A row without counts forgets the last one seen, so the next counts are all taken as new.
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
    // Late answers are observed on every row, good or failed.
    late_answers.Observe(row.late_answers);
    ++sent;
    if (row.outcome == ReadOutcome::kOk) {
        ++succeeded;
        succeeded_latency.Add(row.latency_us);
        return;
    }
    ++failed;
    ++failures[static_cast<int>(KindOfFailedRead(row))];
    failed_latency.Add(row.latency_us);
}

void PortTotals::Merge(const PortTotals& other) {
    sent += other.sent;
    succeeded += other.succeeded;
    failed += other.failed;
    reopens += other.reopens;
    failed_reopens += other.failed_reopens;
    for (int i = 0; i < kFailureKinds; ++i) failures[i] += other.failures[i];
    succeeded_latency.Merge(other.succeeded_latency);
    failed_latency.Merge(other.failed_latency);
    late_answers.Merge(other.late_answers);
}

void PrintSummary(const std::vector<PortSummary>& ports, double seconds) {
    PortTotals total;
    for (const PortSummary& port : ports) {
        if (ports.size() > 1) PrintBlock(port.port, port.totals, seconds);
        total.Merge(port.totals);
    }
    // The total block takes the port's name when there is only one, or otherwise a title such as
    // "3 ports in total".
    PrintBlock(ports.size() == 1 ? ports[0].port : Counted(ports.size(), "port", "ports") + " in total", total,
               seconds);
}

}  // namespace moxhost
