/*
 * Turns a channel's LineParams into the texts people read, and checks whether the character format
 * is possible. Parity and stop bits arrive as small codes that the helpers map to words and
 * letters. ReadDurationBounds converts the driver's time-out ticks to milliseconds, leaves the
 * timing rules to kenelec::line_timing and returns seconds.
 */
#include "host/moxhost/commands/line_settings.h"

#include <fmt/core.h>

#include "kenelec/line_timing.h"

namespace moxhost {
namespace {

// Codes 0 to 4 map to the five parity names; any other code gives "unknown" instead of failing.
const char* ParityName(uint16_t parity) {
    switch (parity) {
        case 0: return "no";
        case 1: return "odd";
        case 2: return "even";
        case 3: return "mark";
        case 4: return "space";
        default: return "unknown";
    }
}

// Code 0 is one stop bit and 1 is one and a half; every other code is shown as two.
const char* StopBitsText(uint16_t stop_bits) {
    switch (stop_bits) {
        case 0: return "1";
        case 1: return "1.5";
        default: return "2";
    }
}

}  // namespace

std::string DescribeLine(const LineSettings& line) {
    const LineParams& p = line.params;
    // Only code 0 takes the singular "stop bit"; 1.5 and 2 take "bits".
    return fmt::format("{} baud, {} data bits, {} parity, {} stop bit{}", p.baud, p.data_bits, ParityName(p.parity),
                       StopBitsText(p.stop_bits), p.stop_bits == 0 ? "" : "s");
}

std::string LineShortForm(const LineSettings& line) {
    const LineParams& p = line.params;
    // One letter per parity code, in the same 0 to 4 order as ParityName; codes of 5 or more fall
    // back to index 0. For example, 7 data bits, parity 2 and stop code 0 give 7E1.
    return fmt::format("{}{}{}", p.data_bits, "NOEMS"[p.parity < 5 ? p.parity : 0], StopBitsText(p.stop_bits));
}

ReadDuration ReadDurationBounds(const LineSettings& line) {
    // The driver counts its time-out in 10 ms ticks, as unsigned 32-bit milliseconds.
    const uint32_t timeout_ms = static_cast<uint32_t>(line.timeout_ticks) * 10u;
    // For example, 100 ticks give 1000 ms here; both bounds come back in milliseconds and are
    // divided by 1000 for seconds.
    const auto bounds = kenelec::line_timing::ReadBoundsFor(line.params, timeout_ms);
    return {bounds.silent_ms / 1000.0, bounds.worst_ms / 1000.0};
}

std::string FormatProblem(const LineSettings& line) {
    const LineParams& p = line.params;
    // Stop-bit codes follow StopBitsText: code 1 means 1.5 stop bits and code 2 means 2.
    if (p.stop_bits == 1 && p.data_bits != 5) return "1.5 stop bits go only with 5 data bits";
    if (p.stop_bits == 2 && p.data_bits == 5) return "2 stop bits do not go with 5 data bits (1.5 do)";
    return "";
}

}  // namespace moxhost
