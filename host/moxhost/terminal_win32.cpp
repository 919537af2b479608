/*
 * The same answer on Windows, from the C runtime's _isatty on stderr's descriptor.
 */
#include <io.h>

#include <cstdio>

#include "host/moxhost/terminal.h"

namespace moxhost {

bool StandardErrorIsTerminal() { return _isatty(_fileno(stderr)) != 0; }

}  // namespace moxhost
