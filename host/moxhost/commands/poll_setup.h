// moxhost poll from its command line to its first read: ports (or simulated
// PLCs), addresses, line checks, and the settings told.
#pragma once

#include "host/moxhost/commands/cli.h"
#include "host/moxhost/output/row_format.h"
#include "host/moxhost/polling/session.h"

namespace moxhost {

// The rows' format and column widths the poll options ask for.
RowStyle StyleOf(const PollChoice& choice, const std::vector<std::string>& ports);

int RunPollCommand(const Driver& driver, const Invocation& invocation);

}  // namespace moxhost
