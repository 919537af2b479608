// Point addresses in moxhost's notation: three digits, then 0, 1 or 2 for a
// D address, or C or S (lower case accepted).
#pragma once

#include <string_view>

#include "host/plant/plant.h"

namespace plant {

// False when `text` is not exactly four characters of that form.
bool ParsePointAddress(std::string_view text, PointAddress* address);

}  // namespace plant
