// Code page 437 text shown in a UTF-8 terminal.
#pragma once

#include <string>
#include <string_view>

namespace moxhost {

std::string Cp437ToUtf8(std::string_view text);

}  // namespace moxhost
