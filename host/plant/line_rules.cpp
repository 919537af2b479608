#include "host/plant/line_rules.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace plant {
namespace {

// The termios speeds up to 65535 bits per second.
constexpr std::array<uint32_t, 16> kLineSpeeds = {50,   75,   110,  134,  150,   200,   300,   600,
                                                  1200, 1800, 2400, 4800, 9600, 19200, 38400, 57600};

struct ParityName {
    const char* name;
    Parity parity;
};

constexpr ParityName kParityNames[] = {
    {"none", Parity::kNone}, {"odd", Parity::kOdd}, {"even", Parity::kEven}, {"mark", Parity::kMark},
    {"space", Parity::kSpace}, {"n", Parity::kNone}, {"o", Parity::kOdd},   {"e", Parity::kEven},
    {"m", Parity::kMark},      {"s", Parity::kSpace},
};

bool SameIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x >= 'A' && x <= 'Z' ? x - 'A' + 'a' : x) == y;
           });
}

}  // namespace

bool IsLineSpeed(uint32_t baud) {
    return std::find(kLineSpeeds.begin(), kLineSpeeds.end(), baud) != kLineSpeeds.end();
}

std::string LineSpeedList() { return fmt::format("{}", fmt::join(kLineSpeeds, ", ")); }

bool ParseParity(std::string_view text, Parity* parity) {
    for (const ParityName& entry : kParityNames) {
        if (SameIgnoringCase(text, entry.name)) {
            *parity = entry.parity;
            return true;
        }
    }
    return false;
}

bool ParseStopBits(double count, StopBits* stop_bits) {
    if (count == 1.0) *stop_bits = StopBits::kOne;
    else if (count == 1.5) *stop_bits = StopBits::kOneAndHalf;
    else if (count == 2.0) *stop_bits = StopBits::kTwo;
    else return false;
    return true;
}

bool StopBitsFit(StopBits stop_bits, uint16_t data_bits) {
    if (stop_bits == StopBits::kOneAndHalf) return data_bits == 5;
    if (stop_bits == StopBits::kTwo) return data_bits != 5;
    return true;
}

}  // namespace plant
