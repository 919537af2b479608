// Messages for the person at the terminal, on standard error: one whole line
// per call, never mixed with another thread's line.
#pragma once

#include <string_view>

namespace moxhost {

// Writes `line` and a newline.
void Tell(std::string_view line);

}  // namespace moxhost
