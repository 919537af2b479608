// The parity names an engineer may write, on moxhost's command line and in a
// plant file alike, with the driver's line parameter codes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kenelec::host {

struct ParityName {
    std::string_view name;
    uint16_t code;  // LineParams::parity
};

inline constexpr ParityName kParityNames[] = {
    {"none", 0}, {"odd", 1}, {"even", 2}, {"mark", 3}, {"space", 4},
    {"n", 0},    {"o", 1},   {"e", 2},    {"m", 3},    {"s", 4},
};

inline constexpr char kParityChoices[] = "none, odd, even, mark or space (or n, o, e, m, s), any case";

// The code of a name in any case ("Even", "E"); none for anything else.
inline std::optional<uint16_t> ParityCode(std::string_view text) {
    const auto same = [](char typed, char name) { return (typed >= 'A' && typed <= 'Z' ? typed - 'A' + 'a' : typed) == name; };
    for (const ParityName& entry : kParityNames) {
        if (std::equal(text.begin(), text.end(), entry.name.begin(), entry.name.end(), same)) return entry.code;
    }
    return std::nullopt;
}

}  // namespace kenelec::host
