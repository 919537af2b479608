// Where a port name points on POSIX.
#pragma once

#include <cstddef>

namespace kenelec::posix {

// Environment variable naming the directory port names are looked up in.
inline constexpr char kPortDirVariable[] = "KENELEC_PORT_DIR";
inline constexpr char kDefaultPortDir[] = "/dev";
inline constexpr char kNullDevicePath[] = "/dev/null";

// "NUL" is the null device, a name beginning with "/" is a path as it
// stands, anything else is <dir>/<name>. False when the path does not fit.
bool PortPath(const char* name, char* path, std::size_t size);

}  // namespace kenelec::posix
