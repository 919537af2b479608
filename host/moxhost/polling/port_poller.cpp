#include "host/moxhost/polling/port_poller.h"

#include <algorithm>

#include <fmt/core.h>

#include "host/moxhost/platform/port_checks.h"
#include "host/moxhost/platform/stop_requests.h"
#include "host/moxhost/polling/read_progress.h"

namespace moxhost {
namespace {

using Clock = StopFlag::Clock;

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

PortPoller::PortPoller(const Driver& driver, std::string port, const LineSettings& line, uint32_t reopen_after)
    : channel_(driver), port_(std::move(port)), line_(line), reopen_(reopen_after) {}

void PortPoller::Run(StopFlag& stop) {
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

PortTotals PortPoller::totals() const {
    std::lock_guard<std::mutex> hold(totals_lock_);
    return totals_;
}

// Marks the time a driver call began, for the watchdog.
template <typename Call>
auto PortPoller::Timed(Call call) {
    call_began_ns_.store(std::max<int64_t>(1, Clock::now().time_since_epoch().count()));
    auto result = call();
    call_began_ns_.store(0);
    return result;
}

bool PortPoller::StuckLongerThan(std::chrono::microseconds limit) const {
    const int64_t began = call_began_ns_.load();
    return began != 0 && Clock::now() - Clock::time_point(Clock::duration(began)) > limit;
}

// Opcode 1 for a port never opened; opcode 15 with the channel's own name for
// one that was: the driver closes the dead handle first (its open is
// exclusive, so opening beside it would always fail while the device is
// there) and puts back the channel's read time-out.
bool PortPoller::OpenPort(uint32_t after_failed_reads) {
    const bool reopen = channel_.WasOpened();
    const bool opened = Timed([&] { return reopen ? channel_.Reopen() : channel_.Open(port_, line_); }) == MOX_DONE;
    PortEvent event{port_, reopen ? "reopen" : "open", opened, after_failed_reads, "", {}, {}};
    event.reports = TakeReports(kenelec::host::ReportsOf::kThisThread);
    event.when = std::chrono::system_clock::now();
    if (after_failed_reads != 0) {
        std::lock_guard<std::mutex> hold(totals_lock_);
        ++(opened ? totals_.reopens : totals_.failed_reopens);
    }
    OpenDiagnosis diagnosis;
    if (!opened) diagnosis = DiagnoseOpenFailure(port_, line_);
    event.why = diagnosis.why;
    TellOpen(event, diagnosis.device);
    return opened;
}

ReadRow PortPoller::Read(const Address& address) {
    if (channel_.IsOpen()) {
        // On the wire from now on: a summary made before the read ends counts it.
        std::lock_guard<std::mutex> hold(totals_lock_);
        totals_.in_flight = 1;
    }
    ReadRow row = Timed([&] { return ReadAddress(channel_, port_, address); });
    reopen_.Count(row.outcome == ReadOutcome::kOk);
    std::lock_guard<std::mutex> hold(totals_lock_);
    totals_.Count(row);
    return row;
}

void PortPoller::MaybeReopen() {
    if (const uint32_t failures = reopen_.ReopenNow(); failures != 0) OpenPort(failures);
}

}  // namespace moxhost
