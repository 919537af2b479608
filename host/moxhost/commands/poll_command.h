// moxhost poll: read addresses round after round on one channel per port,
// each on its own thread, print each read and a ping-style summary.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/moxhost/output/row_format.h"
#include "host/moxhost/polling/session.h"

namespace moxhost {

struct PollOptions {
    std::vector<std::string> ports;
    std::vector<Address> addresses;
    LineSettings line;
    uint32_t interval_ms = 1000;
    uint64_t count = 0;  // rounds; 0 runs until stopped
    RowStyle style;
    // Failed reads in a row before the port is closed and opened again; a
    // port that does not open is retried by the same rule. 0: never, and a
    // port that does not open at the start ends the run.
    uint32_t reopen_after = 3;
    bool quiet = false;  // summary only
};

// Runs the poll until its rounds are done or it is asked to stop; returns the
// exit code. `clean_up_now` runs before an immediate exit (a second Ctrl-C).
int RunPoll(const Driver& driver, const PollOptions& options, const std::function<void()>& clean_up_now);

}  // namespace moxhost
