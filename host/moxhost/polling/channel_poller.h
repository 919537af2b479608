// One port of a poll: its channel, its rounds of reads on a thread of its
// own, its reopens, and its totals.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "host/moxhost/commands/poll_command.h"
#include "host/moxhost/polling/poll_rules.h"
#include "host/moxhost/polling/poll_summary.h"
#include "host/moxhost/polling/stop_flag.h"

namespace moxhost {

// One read on `channel` as a row (its port, outcome, words, latency and the
// reports it raised); "closed" without reading when the channel has no port.
ReadRow ReadAddress(Channel& channel, const std::string& port, const Address& address);

// "moxhost: COM8: reopened after 3 failed reads", or why the port did not open.
std::string PortEventText(const PortEvent& event, const std::string& device, uint32_t retry_after);

class ChannelPoller {
public:
    ChannelPoller(const Driver& driver, const PollOptions& options, std::string port);

    // Opens the port (opcode 1); false after saying why. With reopens on,
    // the poll goes on without the port and tries it again by their rule.
    bool Open();

    // Polls on the calling thread until the rounds are done or `stop`; an
    // unexpected error stops every poller and is kept.
    void Run(StopFlag& stop);

    bool done() const { return done_.load(); }
    const std::string& error() const { return error_; }
    const std::string& port() const { return port_; }
    PortTotals totals() const;  // a snapshot, safe while Run goes on

private:
    void Poll(StopFlag& stop);
    bool ReadOne(const Address& address);  // false when the row could not be written
    ReadRow Read(const Address& address);
    void Count(const ReadRow& row);
    void MaybeReopen();
    bool OpenPort(uint32_t after_failed_reads);
    void CountReopen(bool opened);
    // An open or reopen on standard error, and as a JSON line of its own.
    void Announce(const PortEvent& event, const std::string& device) const;

    Channel channel_;
    const PollOptions& options_;
    std::string port_;
    mutable std::mutex totals_lock_;
    PortTotals totals_;
    ReopenRule reopen_;
    std::atomic<bool> done_{false};
    std::string error_;
};

}  // namespace moxhost
