/*
 * Formats a tool's -V line from its name and KENELEC_TOOLS_VERSION.
 */
#include "host/support/text/tool_version.h"

#include <fmt/format.h>

namespace kenelec::host {

std::string ToolVersion(std::string_view tool) { return fmt::format("{} {} (kenelec_mox tools)", tool, KENELEC_TOOLS_VERSION); }

}  // namespace kenelec::host
