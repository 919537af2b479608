#include "host/moxhost/platform/port_links.h"

#include "kenelec/mox.h"

// Windows names its ports itself (COM1, \\.\COM10): a name goes to the driver
// as it stands, and must fit the channel record.
namespace moxhost {

std::string PortNameProblem(const std::string& port) {
    if (port.empty()) return "empty port name";
    if (port.size() < MOX_PORT_NAME_SIZE) return "";
    return "port name '" + port + "' is too long (at most " + std::to_string(MOX_PORT_NAME_SIZE - 1) + " characters)";
}

bool PreparePortLinks(const std::vector<std::string>&, bool, std::string*) { return true; }

bool DriverPortName(const std::string& port, std::string* name, std::string* error) {
    *error = PortNameProblem(port);
    *name = port;
    return error->empty();
}

std::string PortLinkProblem(const std::string&) { return ""; }

std::string PortDevicePath(const std::string& port) { return port.rfind("\\\\.\\", 0) == 0 ? port : "\\\\.\\" + port; }

void RemovePortLinks() {}

}  // namespace moxhost
