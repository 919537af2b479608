// PLC address texts as the user types them: three digits, then the type in
// the fourth place, 0, 1 or 2 for a D address, C or S (either case).
#pragma once

#include <string>

namespace moxhost {

// The text as the driver reads it: letters in capitals, without the one
// trailing space it allows ("005c " reads as "005C").
std::string CanonicalAddress(const std::string& text);

// Why the driver refuses `text`, in words a user can act on; `bit` for a bit
// address (opcode 4).
std::string WhyAddressRefused(const std::string& text, bool bit);

}  // namespace moxhost
