// Messages for the person at the terminal, on standard error: one whole line
// per call, never mixed with another thread's line, and a progress line
// that the next message or progress overwrites.
#pragma once

#include <string_view>

namespace moxhost {

// Writes `line` and a newline, over the progress line if one is shown.
void Tell(std::string_view line);

// Shows `text` on the progress line (no newline; the next call overwrites it).
void ShowProgress(std::string_view text);
// Blanks the progress line, if one is shown: before a row goes to a terminal.
void ClearProgress();

}  // namespace moxhost
