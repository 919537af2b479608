#include "host/moxhost/polling/channel_poller.h"

#include <chrono>

#include <fmt/core.h>

#include "host/moxhost/output/diagnostics.h"
#include "host/moxhost/output/output.h"
#include "host/moxhost/platform/port_checks.h"
#include "host/moxhost/platform/stop_requests.h"
#include "host/moxhost/polling/read_progress.h"

namespace moxhost {
namespace {

using Clock = std::chrono::steady_clock;

bool Write(const std::string& text) { return text.empty() || StandardOutput().Write(text); }

std::string FailedReads(uint32_t count) { return fmt::format("{} failed read{}", count, count == 1 ? "" : "s"); }

}  // namespace

// "COM8: reopened after 3 failed reads", "COM8: tried to reopen after 3 failed
// reads: cannot open port 'COM8' (/dev/COM8): no such device".
std::string PortEventText(const PortEvent& event, const std::string& device, uint32_t retry_after) {
    const std::string cannot = fmt::format("cannot open port '{}' ({}): {}", event.port, device, event.why);
    if (event.after_failed_reads == 0) {
        const std::string retry = retry_after == 0 ? "" : "; trying again after every " + FailedReads(retry_after);
        return "moxhost: " + cannot + retry;
    }
    const std::string after = FailedReads(event.after_failed_reads);
    if (event.opened) return fmt::format("moxhost: {}: {}ed after {}", event.port, event.event, after);
    return fmt::format("moxhost: {}: tried to {} after {}: {}", event.port, event.event, after, cannot);
}

ChannelPoller::ChannelPoller(const Driver& driver, const PollOptions& options, std::string port)
    : channel_(driver), options_(options), port_(std::move(port)), reopen_(options.reopen_after) {}

bool ChannelPoller::Open() { return OpenPort(0); }

// Opcode 1 for a port never opened; opcode 15 with the channel's own name for
// one that was: the driver closes the dead handle first (its open is
// exclusive, so opening beside it would always fail while the device is
// there) and puts back the channel's read time-out.
bool ChannelPoller::OpenPort(uint32_t after_failed_reads) {
    const bool reopen = channel_.WasOpened();
    const bool opened = (reopen ? channel_.Reopen() : channel_.Open(port_, options_.line)) == MOX_DONE;
    PortEvent event{port_, reopen ? "reopen" : "open", opened, after_failed_reads, "", {}, {}};
    event.reports = TakeReports(kenelec::host::ReportsOf::kThisThread);
    event.when = std::chrono::system_clock::now();
    if (after_failed_reads != 0) CountReopen(opened);
    if (opened && after_failed_reads == 0) return true;  // the usual start: nothing to tell
    OpenDiagnosis diagnosis;
    if (!opened) diagnosis = DiagnoseOpenFailure(port_, options_.line);
    event.why = diagnosis.why;
    Announce(event, diagnosis.device);
    return opened;
}

void ChannelPoller::CountReopen(bool opened) {
    std::lock_guard<std::mutex> hold(totals_lock_);
    ++(opened ? totals_.reopens : totals_.failed_reopens);
}

void ChannelPoller::Announce(const PortEvent& event, const std::string& device) const {
    Tell(PortEventText(event, device, options_.reopen_after));
    if (options_.style.format == OutputFormat::kJsonl && !options_.quiet) Write(EventJson(event, options_.style));
}

void ChannelPoller::Run(StopFlag& stop) {
    try {
        Poll(stop);
    } catch (const std::exception& error) {
        error_ = error.what();
        stop.Request();
    } catch (...) {
        error_ = "unknown exception";
        stop.Request();
    }
    channel_.Close();
    done_.store(true);
    WakeMain();
}

PortTotals ChannelPoller::totals() const {
    std::lock_guard<std::mutex> hold(totals_lock_);
    return totals_;
}

void ChannelPoller::Poll(StopFlag& stop) {
    const auto interval = std::chrono::milliseconds(options_.interval_ms);
    // Flat out (-i 0), a round without a port to read waits a read time-out,
    // so an absent port is not tried again in a busy loop; otherwise its
    // rounds keep the interval as the others do.
    const auto idle_round = std::chrono::milliseconds(options_.line.timeout_ticks * 10);
    auto next = Clock::now();
    for (uint64_t round = 0; !stop.requested() && (options_.count == 0 || round < options_.count); ++round) {
        if (round != 0 && !stop.SleepUntil(next)) break;
        next = NextRound(next, Clock::now(), interval);
        if (!channel_.IsOpen() && options_.interval_ms == 0) next = Clock::now() + idle_round;
        for (const Address& address : options_.addresses) {
            if (stop.requested()) break;
            if (!ReadOne(address)) stop.Request();
        }
    }
}

bool ChannelPoller::ReadOne(const Address& address) {
    if (channel_.IsOpen()) {
        // On the wire from now on: a summary made before the read ends counts it.
        std::lock_guard<std::mutex> hold(totals_lock_);
        totals_.in_flight = 1;
    }
    const ReadRow row = Read(address);
    Count(row);
    const bool written = options_.quiet ? !StandardOutput().failed() : Write(RowText(row, options_.style));
    MaybeReopen();
    return written;
}

ReadRow ChannelPoller::Read(const Address& address) { return ReadAddress(channel_, port_, address); }

// A channel without a port is not read: the row says so ("closed").
ReadRow ReadAddress(Channel& channel, const std::string& port, const Address& address) {
    ReadRow row;
    row.port = port;
    row.address = &address;
    if (channel.IsOpen()) {
        ReadProgress::Begin(port, address.text);
        const auto start = Clock::now();
        row.outcome = channel.Read(address, &row.words) == MOX_DONE ? ReadOutcome::kOk : ReadOutcome::kFailed;
        row.latency_us = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
        ReadProgress::End();
    } else {
        row.outcome = ReadOutcome::kClosed;
    }
    row.ended = std::chrono::system_clock::now();
    row.reports = TakeReports(kenelec::host::ReportsOf::kThisThread);
    row.late_answers = channel.LateAnswers();
    return row;
}

void ChannelPoller::Count(const ReadRow& row) {
    reopen_.Count(row.outcome == ReadOutcome::kOk);
    std::lock_guard<std::mutex> hold(totals_lock_);
    totals_.Count(row);
}

// After a line loss the held descriptor is dead: after so many failed reads
// in a row the port is opened again by name.
void ChannelPoller::MaybeReopen() {
    if (const uint32_t failures = reopen_.ReopenNow(); failures != 0) OpenPort(failures);
}

}  // namespace moxhost
