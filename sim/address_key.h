// Addresses as the user writes them, turned into the frame key that the
// request frame carries ("123D", "005C", "012S").
#pragma once

#include <optional>
#include <string>

namespace moxsim {

// Accepts the host's notation (three digits, then 0, 1 or 2 for a D address,
// or C or S) and frame keys (three digits and C, D or S); letters in either
// case. "1230", "1231" and "123D" all name the frame key "123D".
std::optional<std::string> FrameKey(const std::string& address);

// One line that says what FrameKey accepts, for error messages.
inline constexpr char kAddressForms[] =
    "three digits, then 0, 1 or 2 (a D address) or C, S or D, like 1230, 005C, 012S or 123D";

}  // namespace moxsim
