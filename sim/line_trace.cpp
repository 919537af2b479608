/*
 * Turns each event on the line into one timestamped text line. Every public method builds a body
 * and hands it to Print, which puts in front the time since construction in seconds and flushes at
 * once, so a reader of a pipe or file sees each event as it happens. Bytes go through Shown, which
 * sets the quoted and hexadecimal forms side by side. The answer's timing is described only for
 * the parts that are set.
 */
#include "sim/line_trace.h"

#include <fmt/format.h>

#include "host/support/text/byte_text.h"
#include "sim/waits.h"

namespace moxsim {
namespace {

using kenelec::host::HexBytes;
using kenelec::host::QuotedText;

std::string Shown(std::string_view bytes) { return QuotedText(bytes) + "  " + HexBytes(bytes); }

// How the answer is spread out in time, when it is.
std::string Timing(const Answer& answer) {
    std::string timing;
    // Only nonzero settings are named: delay 50, gap 0 and pause 0 give ", after 50 ms".
    if (answer.delay_ms != 0) timing += fmt::format(", after {} ms", answer.delay_ms);
    if (answer.gap_ms != 0) timing += fmt::format(", one byte every {} ms", answer.gap_ms);
    if (answer.pause_ms != 0) timing += fmt::format(", a pause of {} ms after {} bytes", answer.pause_ms, answer.pause_at);
    return timing;
}

}  // namespace

LineTrace::LineTrace(std::FILE* out) : out_(out), start_ns_(NowNs()) {
    std::fprintf(out_,
                 "moxsim trace: seconds since the start; << received, >> sent, .. waiting, xx ignored, -- the line\n");
    std::fflush(out_);
}

std::string LineTrace::Seconds(uint64_t time_ns) const {
    // A time before the start counts as 0, so the subtraction cannot wrap. Whole microseconds
    // become seconds with six decimals: 1,500,000,000 ns after the start gives "1.500000".
    const uint64_t us = (time_ns > start_ns_ ? time_ns - start_ns_ : 0) / 1000;
    return fmt::format("{}.{:06}", us / 1000000, us % 1000000);
}

void LineTrace::Print(uint64_t time_ns, const std::string& body) {
    // The time is right-aligned in 12 columns, so the bodies line up until the run passes 99,999
    // seconds.
    std::fprintf(out_, "%12s  %s\n", Seconds(time_ns).c_str(), body.c_str());
    std::fflush(out_);
}

void LineTrace::Received(const uint8_t* bytes, size_t count) {
    Print(NowNs(), "<< " + Shown({reinterpret_cast<const char*>(bytes), count}));
}

void LineTrace::Planned(const Answer& answer) {
    // An answer without a key is traced as a bad frame answered with its bytes, with no fault or
    // timing.
    if (answer.key.empty()) {
        Print(NowNs(), "bad frame: answer ER  " + Shown(answer.bytes));
        return;
    }
    const std::string kind = answer.fault ? std::string("fault ") + FaultName(*answer.fault) : "good";
    // A hangup is reported before the empty-bytes case, so a dropping answer reads as the line
    // dropping whatever bytes it carries.
    if (answer.hangup) {
        Print(NowNs(), fmt::format("request {}: {}: no answer, the line drops", answer.key, kind));
    } else if (answer.bytes.empty()) {
        Print(NowNs(), fmt::format("request {}: {}: no answer", answer.key, kind));
    } else {
        Print(NowNs(), fmt::format("request {}: {}: {} bytes{}  {}", answer.key, kind, answer.bytes.size(),
                                   Timing(answer), Shown(answer.bytes)));
    }
}

void LineTrace::Sent(std::string_view sent, size_t total, uint64_t first_ns) {
    // The note shows only for a cut part: 3 of 8 bytes gives ", stopped after 3 of 8".
    const std::string cut = sent.size() < total ? fmt::format(", stopped after {} of {}", sent.size(), total) : "";
    Print(NowNs(), fmt::format(">> {}  {} bytes, the first at {}{}", Shown(sent), sent.size(), Seconds(first_ns), cut));
}

void LineTrace::Waiting(const char* what, uint32_t ms) { Print(NowNs(), fmt::format(".. {} {} ms", what, ms)); }

void LineTrace::Ignored(std::string_view bytes) {
    Print(NowNs(), fmt::format("xx ignored while busy: {} bytes  {}", bytes.size(), Shown(bytes)));
}

void LineTrace::HungUp(uint32_t downtime_ms) {
    Print(NowNs(), fmt::format("-- hangup: the line is down for {} ms", downtime_ms));
}

void LineTrace::LineBack(const std::string& path) { Print(NowNs(), "-- line back on " + path); }

}  // namespace moxsim
