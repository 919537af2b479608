// The first line every tool prints for -V: its name and the tools' version.
#pragma once

#include <string>
#include <string_view>

namespace kenelec::host {

// "moxsim 7.0 (kenelec_mox tools)"
std::string ToolVersion(std::string_view tool);

}  // namespace kenelec::host
