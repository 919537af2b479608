// The one-shot commands: version, describe, check and read.
#pragma once

#include <string>
#include <vector>

#include "host/moxhost/commands/cli.h"
#include "host/moxhost/polling/session.h"

namespace moxhost {

int PrintVersion(const Driver& driver, const std::string& driver_path);
int Describe(const Driver& driver, bool raw);
int Check(const Driver& driver, const std::vector<std::string>& texts, bool bit);
int ReadOnce(const Driver& driver, const Invocation& invocation);

// The exit code once the command's data is out: a failed standard output
// overrides it, with a message unless the reader simply went away.
int FinishOutput(int exit_code);

}  // namespace moxhost
