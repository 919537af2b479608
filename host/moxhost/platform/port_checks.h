// What moxhost finds out about a port around the driver's open of it. The
// driver keeps its one fixed report for a port that does not open; moxhost
// looks at the port itself to tell the user why.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/moxhost/polling/session.h"

namespace moxhost {

// Why moxhost will not hand this port to the driver at all (it is moxhost's
// own terminal, which the driver would leave raw at the line's settings);
// empty when it may.
std::string RefuseBeforeOpen(const std::string& port);

struct OpenDiagnosis {
    std::string device;  // what the name stands for: a path, or the Win32 device name
    std::string why;
};

// After the driver could not open `port`: no such device, permission
// denied, held by another process (with its PID where it can be found), not
// a serial device, line settings refused (which one), or as far as moxhost
// can tell nothing wrong.
OpenDiagnosis DiagnoseOpenFailure(const std::string& port, const LineSettings& line);

// The speeds the serial layer can set, lowest first; empty when any speed
// the channel record holds is worth trying.
const std::vector<uint32_t>& SupportedSpeeds();

}  // namespace moxhost
