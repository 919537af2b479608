#include <windows.h>

#include "host/moxhost/platform/port_checks.h"
#include "host/moxhost/platform/port_links.h"

namespace moxhost {
namespace {

std::string WhyNotOpened(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND: return "no such device";
        case ERROR_ACCESS_DENIED: return "held by another program, or access denied";
        default: return "error " + std::to_string(error);
    }
}

}  // namespace

// A console is no COM port: the driver's open of one fails by itself.
std::string RefuseBeforeOpen(const std::string&) { return ""; }

OpenDiagnosis DiagnoseOpenFailure(const std::string& port, const LineSettings&) {
    const std::string device = PortDevicePath(port);
    HANDLE handle = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return {device, WhyNotOpened(GetLastError())};
    CloseHandle(handle);
    return {device, "the driver could not open it, though moxhost finds nothing wrong with it"};
}

// The communications driver takes any speed the channel record can hold.
const std::vector<uint32_t>& SupportedSpeeds() {
    static const std::vector<uint32_t> any;
    return any;
}

}  // namespace moxhost
