#include "host/moxhost/polling/channel_poller.h"

#include <chrono>

#include "host/moxhost/output/diagnostics.h"
#include "host/moxhost/output/output.h"

namespace moxhost {
namespace {

using Clock = StopFlag::Clock;

bool Write(const std::string& text) { return text.empty() || StandardOutput().Write(text); }

}  // namespace

ChannelPoller::ChannelPoller(const Driver& driver, const PollOptions& options, std::string port)
    : PortPoller(driver, std::move(port), options.line, options.reopen_after), options_(options) {}

// The usual start is not news; anything else is told on standard error and
// as a JSON line of its own.
void ChannelPoller::TellOpen(const PortEvent& event, const std::string& device) {
    if (event.opened && event.after_failed_reads == 0) return;
    Tell(PortEventText(event, device, options_.reopen_after));
    if (options_.style.format == OutputFormat::kJsonl && !options_.quiet) Write(EventJson(event, options_.style));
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
    const ReadRow row = Read(address);
    const bool written = options_.quiet ? !StandardOutput().failed() : Write(RowText(row, options_.style));
    MaybeReopen();
    return written;
}

}  // namespace moxhost
