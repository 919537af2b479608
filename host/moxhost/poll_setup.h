// moxhost poll from its command line to its first read: ports (or simulated
// PLCs), addresses, line checks, and the settings told.
#pragma once

#include "host/moxhost/cli.h"
#include "host/moxhost/session.h"

namespace moxhost {

int RunPollCommand(const Driver& driver, const Invocation& invocation);

}  // namespace moxhost
