// Where a port name points on POSIX.
#pragma once

#include <cstddef>

#include "kenelec/port_dir.h"

namespace kenelec::posix {

inline constexpr char kPortDirVariable[] = KENELEC_PORT_DIR_VARIABLE;
inline constexpr char kDefaultPortDir[] = KENELEC_DEFAULT_PORT_DIR;
inline constexpr char kNullDevicePath[] = "/dev/null";

// "NUL" is the null device, a name beginning with "/" is a path as it
// stands, anything else is <dir>/<name>. False when the path does not fit.
bool PortPath(const char* name, char* path, std::size_t size);

}  // namespace kenelec::posix
