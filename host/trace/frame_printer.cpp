#include "host/trace/frame_printer.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "host/support/text/byte_text.h"

namespace kenelec::host {
namespace {

// The driver reads a reply up to its CR or this many bytes.
constexpr size_t kReplyLimit = 40;
// And makes at most this many attempts per read.
constexpr int kAttemptsPerRead = 5;
// Gaps inside a reply worth showing: a few characters' time, at least this.
constexpr uint64_t kGapFloorUs = 5000;
constexpr uint64_t kGapCharacters = 3;
constexpr size_t kGapsShown = 3;
constexpr uint64_t kUnreadableShown = 10;
constexpr size_t kUnreadableChars = 80;
// Discarded bytes shown per quiet-line wait; the count says how many there were.
constexpr size_t kDiscardShown = 64;

// A port's name, or an address, as text on one line.
std::string Label(std::string_view name) {
    const std::string quoted = QuotedText(name);
    return quoted.substr(1, quoted.size() - 2);
}

// The driver's reports of a rejected attempt, by the code that ends them.
struct Verdict {
    const char* code;
    const char* reason;
    bool checksum;  // the reply's checksum did not match
};
constexpr Verdict kVerdicts[] = {
    {"(rc=104)", "send failed", false}, {"(rc=150)", "no answer", false}, {"(rc=145)", "ER", false},
    {"(rc=172)", "checksum", true},     {"(rc=173)", "malformed", false},
};

const Verdict* VerdictOf(std::string_view report) {
    for (const Verdict& verdict : kVerdicts) {
        if (report.ends_with(verdict.code)) return &verdict;
    }
    return nullptr;
}

// The two characters before a reply's last byte are the checksum of all
// before them: those received beside those computed.
std::string Checksums(std::string_view reply) {
    if (reply.size() < 3) return "";
    const size_t at = reply.size() - 3;
    return fmt::format(" (received {}, computed \"{}\")", QuotedText(reply.substr(at, 2)),
                       ChecksumText(reply.substr(0, at)));
}

// ">123DDA\r": "123D", the address as the frame carries it.
std::string FrameKey(std::string_view request) {
    return request.size() >= 5 && request[0] == '>' ? Label(request.substr(1, 4)) : "";
}

std::string Outcome(ResultCode result) {
    switch (result) {
        case MOX_DONE: return "done";
        case MOX_FAILED: return "failed";
        case MOX_REFUSED: return "refused";
    }
    return fmt::format("result {}", result);
}

std::string Attempts(int count) {
    return count == 1 ? std::string("at the first attempt") : fmt::format("after {} attempts", count);
}

std::string Ms(uint64_t us) { return fmt::format("{}.{:03} ms", us / 1000, us % 1000); }

std::string Bytes(uint64_t count) { return fmt::format("{} byte{}", count, count == 1 ? "" : "s"); }

uint64_t Since(uint64_t later, uint64_t earlier) { return later > earlier ? later - earlier : 0; }

// "9600 7E1", from the open's line parameters.
std::string LineText(const LineParams& line) {
    static constexpr char kParity[] = "NOEMS";
    static constexpr const char* kStopBits[] = {"1", "1.5", "2"};
    const char parity = line.parity < 5 ? kParity[line.parity] : '?';
    const char* stop = line.stop_bits < 3 ? kStopBits[line.stop_bits] : "?";
    return fmt::format("{} {}{}{}", line.baud, line.data_bits, parity, stop);
}

// One character on the line: start, data, parity and stop bits.
uint64_t CharacterUs(const LineParams& line) {
    if (line.baud == 0) return 0;
    const uint64_t bits = 1u + line.data_bits + (line.parity != 0 ? 1u : 0u) + (line.stop_bits == 0 ? 1u : 2u);
    return bits * 1000000u / line.baud;
}

// `text  hex`, and how many more bytes there were than the record showed.
std::string Shown(std::string_view bytes, uint64_t count) {
    std::string shown = QuotedText(bytes) + "  " + HexBytes(bytes);
    if (count > bytes.size()) shown += fmt::format(" ... and {} more", count - bytes.size());
    return shown;
}

}  // namespace

FramePrinter::FramePrinter(const TraceClock& clock, Sink sink) : clock_(clock), sink_(std::move(sink)) {
    sink_(fmt::format("trace: {} times; >> request, << reply, == end of a read, xx discarded, .. quiet line, "
                      "!! failed or rejected, -- port",
                      clock_.local_time ? "local" : "UTC"));
}

FramePrinter::Port& FramePrinter::PortOf(uint32_t handle) {
    auto [it, added] = ports_.try_emplace(handle);
    // Handle 0 is never a port's: it stands for reports from a thread that used none.
    if (added) it->second.label = handle == 0 ? "-" : fmt::format("#{:08X}", handle);
    return it->second;
}

void FramePrinter::Print(uint64_t time_us, const Port& port, std::string_view body) {
    const auto since_start = std::chrono::microseconds(static_cast<int64_t>(time_us - clock_.start_us));
    const std::string stamp = Rfc3339Micros(clock_.start_wall + since_start, clock_.local_time);
    sink_(fmt::format("{}  {:<8}  {}", stamp, port.label, body));
}

void FramePrinter::CountSequence(uint64_t sequence) {
    if (totals_.records == 0) first_sequence_ = last_sequence_ = sequence;
    first_sequence_ = std::min(first_sequence_, sequence);
    last_sequence_ = std::max(last_sequence_, sequence);
    ++totals_.records;
}

void FramePrinter::Record(const SerialRecord& r) {
    CountSequence(r.sequence);
    port_of_thread_[r.thread] = r.handle;
    Port& port = PortOf(r.handle);
    // The link's own notes about the line: no reply or quiet-line wait ends with them.
    if (r.event == SerialEvent::kLate) return LateAnswer(r, port);
    if (r.event == SerialEvent::kWriteoff) return WrittenOff(r, port);
    if (r.event != SerialEvent::kRead) EndReply(port);
    if (r.event != SerialEvent::kAvail) EndQuiet(port, false, r.time_us);
    switch (r.event) {
        case SerialEvent::kOpen: Opened(r, port); break;
        case SerialEvent::kClose:
            Print(r.time_us, port, r.result == 0 ? "-- close" : fmt::format("-- close failed (result {})", r.result));
            break;
        case SerialEvent::kWrite: Wrote(r, port); break;
        case SerialEvent::kRead: ReplyRead(r, port); break;
        case SerialEvent::kAvail: QuietRead(r, port); break;
        case SerialEvent::kFlush: Flushed(r, port); break;
        case SerialEvent::kLate:
        case SerialEvent::kWriteoff: break;  // notes, above
    }
    port.last_us = r.time_us;
    // Done with: a handle comes back only after its slot has been reopened 2^24 times.
    if (r.event == SerialEvent::kClose) ports_.erase(r.handle);
}

void FramePrinter::Opened(const SerialRecord& r, Port& port) {
    port = Port{};
    port.label = Label(r.bytes);
    port.gap_us = std::max(kGapFloorUs, kGapCharacters * CharacterUs(r.line));
    if (r.result == 0) {
        Print(r.time_us, port, fmt::format("-- open {} (handle {:08X})", LineText(r.line), r.handle));
    } else {
        Print(r.time_us, port, fmt::format("-- open {} failed (result {})", LineText(r.line), r.result));
    }
}

// Every request starts an attempt: the next of the read the host's thread
// is making, or, where the host does not say, of the read whose attempt was
// rejected; else the first of a new read.
void FramePrinter::StartAttempt(const SerialRecord& r, Port& port) {
    const auto host = host_reads_.find(r.thread);
    const bool said = host != host_reads_.end();
    const bool next = said ? host->second.begun && host->second.handle == r.handle
                           : port.rejected && port.attempt < kAttemptsPerRead;
    if (next) {
        ++port.attempt;
    } else {
        ++port.reads;
        port.attempt = 1;
        port.read_address = said ? host->second.address : FrameKey(r.bytes);
        if (said) host->second = {host->second.address, true, r.handle};
    }
    port.rejected = false;
    port.last_reply.clear();
}

void FramePrinter::Wrote(const SerialRecord& r, Port& port) {
    StartAttempt(r, port);
    port.request_us = r.time_us;
    port.reply_bytes = 0;
    const std::string address = port.read_address.empty() ? "" : " (" + port.read_address + ")";
    const std::string attempt = fmt::format("  read {}{}, attempt {}", port.reads, address, port.attempt);
    if (r.result == 0 && r.count == r.asked) {
        Print(r.time_us, port, ">> " + Shown(r.bytes, r.count) + attempt);
    } else {
        Print(r.time_us, port,
              fmt::format("!! send failed: {} of {} went out (result {})", r.count, Bytes(r.asked), r.result) +
                  (r.count != 0 ? "  " + Shown(r.bytes, r.count) : "") + attempt);
    }
}

void FramePrinter::AddReplyBytes(const SerialRecord& r, Port& port) {
    for (const char byte : r.bytes) {
        if (port.reply.empty()) {
            port.reply_first_us = r.time_us;
        } else if (r.time_us - port.reply_last_us > port.gap_us) {
            port.gaps.push_back({port.reply.size(), r.time_us - port.reply_last_us});
        }
        port.reply.push_back(byte);
        port.reply_last_us = r.time_us;
        ++port.reply_bytes;
        if (byte == '\r' || port.reply.size() >= kReplyLimit) EndReply(port);
    }
}

void FramePrinter::ReplyRead(const SerialRecord& r, Port& port) {
    AddReplyBytes(r, port);
    if (r.status == ByteWait::kOk) return;
    EndReply(port);
    if (r.status == ByteWait::kFailed) {
        Print(r.time_us, port, "!! line failed: hangup or read error");
    } else if (port.reply_bytes == 0) {
        Print(r.time_us, port, fmt::format("!! no reply: the byte wait of {} ms ran out", r.wait_ms));
    } else {
        Print(r.time_us, port,
              fmt::format("!! the byte wait of {} ms ran out after {} of reply", r.wait_ms, Bytes(port.reply_bytes)));
    }
}

void FramePrinter::EndReply(Port& port) {
    if (port.reply.empty()) return;
    std::string line = "<< " + Shown(port.reply, port.reply.size());
    line += fmt::format("  first byte {} after the request", Ms(Since(port.reply_first_us, port.request_us)));
    for (size_t i = 0; i < port.gaps.size() && i < kGapsShown; ++i) {
        line += fmt::format("; {} gap after byte {}", Ms(port.gaps[i].us), port.gaps[i].after);
    }
    if (port.gaps.size() > kGapsShown) line += fmt::format("; {} more gaps", port.gaps.size() - kGapsShown);
    Print(port.reply_last_us, port, line);
    port.last_reply = std::move(port.reply);
    port.reply.clear();
    port.gaps.clear();
}

// Consecutive quiet-line reads are one wait; it ends when a read finds the
// line quiet, or with the port's next event (the wait gave up on a line
// that kept talking).
void FramePrinter::QuietRead(const SerialRecord& r, Port& port) {
    if (!port.quiet) {
        port.quiet = true;
        port.quiet_start_us = port.last_us;
        port.discarded.clear();
        port.discarded_count = 0;
    }
    port.quiet_last_us = r.time_us;
    port.discarded += r.bytes.substr(0, kDiscardShown - std::min(kDiscardShown, port.discarded.size()));
    port.discarded_count += r.count;
    if (r.status == ByteWait::kFailed) {
        EndQuiet(port, false, r.time_us);
        Print(r.time_us, port, "!! line failed: hangup or read error");
    } else if (r.count == 0) {
        EndQuiet(port, true, r.time_us);
    }
}

// A wait that did not end quiet was given up at `end_us`, the port's next
// event: the line kept talking.
void FramePrinter::EndQuiet(Port& port, bool went_quiet, uint64_t end_us) {
    if (!port.quiet) return;
    port.quiet = false;
    const std::string waited = Ms(Since(end_us, port.quiet_start_us));
    if (port.discarded_count == 0) {
        Print(end_us, port, fmt::format(".. quiet-line wait: nothing to discard ({})", waited));
        return;
    }
    const std::string end = went_quiet ? fmt::format("quiet again after {}", waited)
                                       : fmt::format("still talking after {}", waited);
    Print(end_us, port,
          fmt::format("xx quiet-line discard: {}  {}  ({})", Bytes(port.discarded_count),
                      Shown(port.discarded, port.discarded_count), end));
}

void FramePrinter::Flushed(const SerialRecord& r, Port& port) {
    if (r.count != 0) Print(r.time_us, port, fmt::format("xx flushed {}  {}", Bytes(r.count), Shown(r.bytes, r.count)));
    if (r.status == ByteWait::kFailed) Print(r.time_us, port, "!! line failed during the flush: hangup or read error");
}

// An answer to an earlier request, which the link threw away.
void FramePrinter::LateAnswer(const SerialRecord& r, const Port& port) {
    totals_.late_answers.Add(1, r.late_ms, r.need_ms);
    std::string line = r.late_ms != 0
                           ? fmt::format("xx late answer discarded: first byte {} ms after its request", r.late_ms)
                           : std::string("xx late answer discarded: its request not known");
    if (r.need_ms > r.late_ms) line += fmt::format(", {} ms between two of its bytes", r.need_ms);
    Print(r.time_us, port, line);
}

// Owed answers the link stopped waiting for before its next request.
void FramePrinter::WrittenOff(const SerialRecord& r, const Port& port) {
    const bool one = r.owed == 1;
    Print(r.time_us, port,
          fmt::format(".. gave up {} owed answer{} after {} ms; a reply that may be {} is held until no other answer "
                      "follows",
                      r.owed, one ? "" : "s", r.horizon_ms, one ? "it" : "one of them"));
}

void FramePrinter::Report(uint64_t time_us, uint64_t thread, std::string_view text) {
    ++totals_.reports;
    const auto known = port_of_thread_.find(thread);
    Port& port = PortOf(known != port_of_thread_.end() ? known->second : 0);
    EndReply(port);
    EndQuiet(port, false, time_us);
    const Verdict* verdict = VerdictOf(text);
    const std::string quoted = QuotedText(text);
    if (verdict == nullptr) return Print(time_us, port, "!! report: " + quoted);
    port.rejected = true;
    port.last_reason = verdict->reason;
    const std::string checksums = verdict->checksum ? Checksums(port.last_reply) : "";
    Print(time_us, port, fmt::format("!! rejected: {}{}  {}", verdict->reason, checksums, quoted));
}

void FramePrinter::ReadStarted(uint64_t thread, std::string_view address) {
    host_reads_[thread] = {Label(address), false, 0};
}

void FramePrinter::ReadEnded(uint64_t time_us, uint64_t thread, ResultCode result) {
    const auto host = host_reads_.find(thread);
    if (host == host_reads_.end()) return;
    const HostRead read = host->second;
    host_reads_.erase(host);
    const auto on = read.begun ? ports_.find(read.handle) : ports_.end();
    if (on == ports_.end()) {
        const auto known = port_of_thread_.find(thread);
        Print(time_us, PortOf(known != port_of_thread_.end() ? known->second : 0),
              fmt::format("== {}: {}, with nothing sent", read.address, Outcome(result)));
        return;
    }
    Port& port = on->second;
    EndReply(port);
    EndQuiet(port, false, time_us);
    std::string line = fmt::format("== read {} ({}): {} {}", port.reads, read.address, Outcome(result),
                                   Attempts(port.attempt));
    if (result != MOX_DONE && port.rejected && port.last_reason != nullptr) {
        line += fmt::format("; the last: {}", port.last_reason);
    }
    Print(time_us, port, line);
}

void FramePrinter::Unreadable(std::string_view line) {
    if (totals_.unreadable++ >= kUnreadableShown) return;
    sink_("trace: unreadable record " + QuotedText(line.substr(0, kUnreadableChars)));
}

TraceTotals FramePrinter::Finish() {
    for (auto& [handle, port] : ports_) {
        EndReply(port);
        EndQuiet(port, false, port.quiet_last_us);
    }
    if (totals_.records != 0) totals_.lost = last_sequence_ - first_sequence_ + 1 - totals_.records;
    sink_(fmt::format("trace: {} records, {} lost, {} unreadable; {} reports", totals_.records, totals_.lost,
                      totals_.unreadable, totals_.reports));
    if (const std::string late = LateAnswersText(totals_.late_answers); !late.empty()) sink_("trace: " + late);
    return totals_;
}

}  // namespace kenelec::host
