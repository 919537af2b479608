// The system call that writes standard output, one file per platform. No
// stdio: a write blocked on a stalled reader holds no lock that the end of
// the process needs (exit flushes stdio's streams).
#pragma once

#include <string_view>

namespace moxhost {

// Writes some of `bytes` to standard output, waiting as long as it takes:
// how many (at least 1), or an errno value negated.
long WriteSomeToStandardOutput(std::string_view bytes);

}  // namespace moxhost
