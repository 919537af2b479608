/*
 * Checks a channel's line settings: speeds against a fixed table, parity names through a shared
 * name table, stop-bit counts given as numbers, and whether the stop bits suit the data width.
 */
#include "host/plant/line_rules.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "host/support/text/parity_names.h"

namespace plant {
namespace {

// The termios speeds up to 65535 bits per second.
constexpr std::array<uint32_t, 16> kLineSpeeds = {50,   75,   110,  134,  150,   200,   300,   600,
                                                  1200, 1800, 2400, 4800, 9600, 19200, 38400, 57600};

}  // namespace

bool IsLineSpeed(uint32_t baud) {
    return std::find(kLineSpeeds.begin(), kLineSpeeds.end(), baud) != kLineSpeeds.end();
}

std::string LineSpeedList() { return fmt::format("{}", fmt::join(kLineSpeeds, ", ")); }

bool ParseParity(std::string_view text, Parity* parity) {
    const std::optional<uint16_t> code = kenelec::host::ParityCode(text);
    // `parity` is written only when the name is known; its code is cast straight to Parity.
    if (code) *parity = static_cast<Parity>(*code);
    return code.has_value();
}

bool ParseStopBits(double count, StopBits* stop_bits) {
    // Exact comparison works because 1, 1.5 and 2 are exact in binary floating point; 1.25 or 3
    // returns false and leaves `stop_bits` unchanged.
    if (count == 1.0) *stop_bits = StopBits::kOne;
    else if (count == 1.5) *stop_bits = StopBits::kOneAndHalf;
    else if (count == 2.0) *stop_bits = StopBits::kTwo;
    else return false;
    return true;
}

bool StopBitsFit(StopBits stop_bits, uint16_t data_bits) {
    // For example, 1.5 stop bits with 8 data bits returns false, while 1 stop bit fits any width.
    if (stop_bits == StopBits::kOneAndHalf) return data_bits == 5;
    if (stop_bits == StopBits::kTwo) return data_bits != 5;
    return true;
}

}  // namespace plant
