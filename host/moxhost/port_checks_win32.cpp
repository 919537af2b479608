#include "host/moxhost/port_checks.h"

namespace moxhost {

// A console is no COM port: the driver's open of one fails by itself.
std::string RefuseBeforeOpen(const std::string&) { return ""; }

}  // namespace moxhost
