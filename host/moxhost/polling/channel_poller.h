// One port of a plain poll: rounds of its addresses, every read a row.
#pragma once

#include <string>

#include "host/moxhost/commands/poll_command.h"
#include "host/moxhost/polling/port_poller.h"

namespace moxhost {

class ChannelPoller : public PortPoller {
public:
    // With reopens on, a port that does not open leaves the poll going on
    // without it: its reads are "closed" rows, and the reopen rule tries it
    // again as it does after a line loss.
    ChannelPoller(const Driver& driver, const PollOptions& options, std::string port);

private:
    void Poll(StopFlag& stop) override;
    void TellOpen(const PortEvent& event, const std::string& device) override;
    bool ReadOne(const Address& address);  // false when the row could not be written

    const PollOptions& options_;
};

}  // namespace moxhost
