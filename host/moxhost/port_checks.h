// What moxhost finds out about a port around the driver's open of it.
#pragma once

#include <string>

namespace moxhost {

// Why moxhost will not hand this port to the driver at all (it is moxhost's
// own terminal, which the driver would leave raw at the line's settings);
// empty when it may.
std::string RefuseBeforeOpen(const std::string& port);

}  // namespace moxhost
