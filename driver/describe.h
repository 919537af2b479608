// The driver's self-description: short name, version and banner.
#pragma once

#include <cstdint>

namespace kenelec {

inline constexpr int32_t kDriverVersion = 70;
inline constexpr char kDriverShortName[] = "KENELEC";

// The banner in code page 437, NUL-terminated; valid while the library is loaded.
const char* DriverBanner();

}  // namespace kenelec
