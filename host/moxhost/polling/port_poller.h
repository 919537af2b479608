// What every poller does with its port, whatever its schedule: the open and
// the reopens (opcode 1, then opcode 15 by the channel's own name), each read
// counted in the port's totals and in the reopen rule, the mark a watchdog
// reads while a driver call lasts, and the run on a thread of its own that
// keeps an unexpected error and stops every poller. Plain poll (rounds of
// addresses, channel_poller.h) and a plant channel (points with their own
// due times, plant_poller.h) differ only in their schedule and in what they
// tell about the port.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

#include "host/moxhost/polling/poll_rules.h"
#include "host/moxhost/polling/poll_summary.h"
#include "host/moxhost/polling/session.h"
#include "host/moxhost/polling/stop_flag.h"

namespace moxhost {

// One read on `channel` as a row (its port, outcome, words, latency and the
// reports it raised); "closed" without reading when the channel has no port.
ReadRow ReadAddress(Channel& channel, const std::string& port, const Address& address);

// "moxhost: COM8: reopened after 3 failed reads", or why the port did not open.
std::string PortEventText(const PortEvent& event, const std::string& device, uint32_t retry_after);

class PortPoller {
public:
    PortPoller(const PortPoller&) = delete;
    PortPoller& operator=(const PortPoller&) = delete;
    virtual ~PortPoller() = default;

    // Opens the port (opcode 1) and tells how it went; false if it did not open.
    bool Open() { return OpenPort(0); }

    // Polls on the calling thread until the schedule is done or `stop`; an
    // unexpected error stops every poller and is kept.
    void Run(StopFlag& stop);

    bool done() const { return done_.load(); }
    const std::string& error() const { return error_; }
    const std::string& port() const { return port_; }
    PortTotals totals() const;  // a snapshot, safe while Run goes on
    // True while one call to the driver (a read, an open) has lasted longer
    // than `limit`: the poller is stuck, not merely failing.
    bool StuckLongerThan(std::chrono::microseconds limit) const;

protected:
    PortPoller(const Driver& driver, std::string port, const LineSettings& line, uint32_t reopen_after);

    // The schedule: reads until it is done or `stop`.
    virtual void Poll(StopFlag& stop) = 0;
    // After every open and reopen; `device` and `event.why` say why one failed.
    virtual void TellOpen(const PortEvent& event, const std::string& device) = 0;

    // One read, counted in the totals and the reopen rule.
    ReadRow Read(const Address& address);
    // After the reopen rule's count of failed reads in a row, the held
    // descriptor is taken for dead and the port opened again by name.
    void MaybeReopen();
    bool OpenPort(uint32_t after_failed_reads);

    Channel channel_;

private:
    template <typename Call>
    auto Timed(Call call);

    std::string port_;
    LineSettings line_;
    ReopenRule reopen_;
    mutable std::mutex totals_lock_;
    PortTotals totals_;
    std::atomic<int64_t> call_began_ns_{0};  // steady clock; 0 outside a driver call
    std::atomic<bool> done_{false};
    std::string error_;
};

}  // namespace moxhost
