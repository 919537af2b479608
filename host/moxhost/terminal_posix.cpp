/*
 * Answers whether standard error is a terminal, using isatty on its descriptor.
 */
#include <unistd.h>

#include "host/moxhost/terminal.h"

namespace moxhost {

bool StandardErrorIsTerminal() { return isatty(STDERR_FILENO) != 0; }

}  // namespace moxhost
