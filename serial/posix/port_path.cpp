/*
 * Turns a port name into a device path written to the caller's buffer.
 */
#include "serial/posix/port_path.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "serial/com.h"

namespace kenelec::posix {

bool PortPath(const char* name, char* path, std::size_t size) {
    int written = 0;
    if (std::strcmp(name, kComNullDeviceName) == 0) {
        written = std::snprintf(path, size, "%s", kNullDevicePath);
    } else if (name[0] == '/') {
        written = std::snprintf(path, size, "%s", name);
    } else {
        const char* dir = std::getenv(kPortDirVariable);
        if (dir == nullptr || dir[0] == '\0') dir = kDefaultPortDir;
        written = std::snprintf(path, size, "%s/%s", dir, name);
    }
    // snprintf returns the full length it needed, so a result equal to size or larger means the
    // path was cut short.
    return written > 0 && static_cast<std::size_t>(written) < size;
}

}  // namespace kenelec::posix
