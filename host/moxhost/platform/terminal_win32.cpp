/*
 * Tells whether standard error goes to a terminal, through the C runtime's _isatty.
 */
#include <io.h>

#include <cstdio>

#include "host/moxhost/platform/terminal.h"

namespace moxhost {

bool StandardErrorIsTerminal() { return _isatty(_fileno(stderr)) != 0; }

}  // namespace moxhost
