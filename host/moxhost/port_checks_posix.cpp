#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "host/moxhost/port_checks.h"
#include "kenelec/port_dir.h"

namespace moxhost {
namespace {

// The device the driver opens for a port name: "NUL" the null device, a name
// starting with "/" as it stands, any other under the port directory.
std::string PortPath(const std::string& port) {
    if (port == "NUL") return "/dev/null";
    if (!port.empty() && port[0] == '/') return port;
    const char* dir = std::getenv(KENELEC_PORT_DIR_VARIABLE);
    return std::string(dir != nullptr && dir[0] != '\0' ? dir : KENELEC_DEFAULT_PORT_DIR) + "/" + port;
}

bool SameDevice(const struct stat& device, int fd) {
    struct stat other {};
    return fd >= 0 && isatty(fd) && fstat(fd, &other) == 0 && S_ISCHR(other.st_mode) &&
           other.st_rdev == device.st_rdev;
}

// The controlling terminal, or a terminal on standard input, output or error.
bool IsOwnTerminal(const struct stat& device) {
    const int controlling = open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
    const bool own = SameDevice(device, controlling) || SameDevice(device, STDIN_FILENO) ||
                     SameDevice(device, STDOUT_FILENO) || SameDevice(device, STDERR_FILENO);
    if (controlling >= 0) close(controlling);
    return own;
}

}  // namespace

std::string RefuseBeforeOpen(const std::string& port) {
    struct stat device {};
    if (stat(PortPath(port).c_str(), &device) != 0 || !S_ISCHR(device.st_mode)) return "";
    if (!IsOwnTerminal(device)) return "";
    return "'" + port + "' is moxhost's own terminal; the driver would leave it in raw mode at the line's " +
           "settings. Run moxhost from another terminal, or name another port";
}

}  // namespace moxhost
