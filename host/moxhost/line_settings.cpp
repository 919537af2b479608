/*
 * Turns a channel's LineParams into text and into time. Parity and stop-bit codes map to words,
 * BitsPerCharacter counts a character's bits on the wire, ReadDurationBounds prices one read from
 * those bits and the time-out, and FormatProblem names a character format that cannot be set.
 */
#include "host/moxhost/line_settings.h"

#include <fmt/core.h>

namespace moxhost {
namespace {

constexpr int kAttempts = 5;
constexpr int kFrameBytes = 8;
constexpr int kMaxReplyBytes = 40;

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

const char* StopBitsText(uint16_t stop_bits) {
    switch (stop_bits) {
        case 0: return "1";
        case 1: return "1.5";
        default: return "2";
    }
}

double BitsPerCharacter(const LineParams& params) {
    // A start bit, the data bits, a parity bit if any, and the stop bits: 7E1 gives 1+7+1+1 = 10.
    const double stop = params.stop_bits == 0 ? 1.0 : params.stop_bits == 1 ? 1.5 : 2.0;
    return 1.0 + params.data_bits + (params.parity != 0 ? 1.0 : 0.0) + stop;
}

}  // namespace

std::string DescribeLine(const LineSettings& line) {
    const LineParams& p = line.params;
    return fmt::format("{} baud, {} data bits, {} parity, {} stop bit{}", p.baud, p.data_bits, ParityName(p.parity),
                       StopBitsText(p.stop_bits), p.stop_bits == 0 ? "" : "s");
}

std::string LineShortForm(const LineSettings& line) {
    const LineParams& p = line.params;
    // Parity codes above 4 show as N.
    return fmt::format("{}{}{}", p.data_bits, "NOEMS"[p.parity < 5 ? p.parity : 0], StopBitsText(p.stop_bits));
}

ReadDuration ReadDurationBounds(const LineSettings& line) {
    const double timeout_s = line.timeout_ticks * 0.010;
    const double frame_s = kFrameBytes * BitsPerCharacter(line.params) / line.params.baud;
    // Time-out ticks are 10 ms each. At 9600 baud, 7E1 and 100 ticks, a frame takes 8*10/9600 =
    // 0.0083 s, so silent_s is 5*(0.0083+1)+1 = 6.04 s and worst_s is 5*(0.0083+40)+1 = 201 s.
    return {kAttempts * (frame_s + timeout_s) + timeout_s,
            kAttempts * (frame_s + kMaxReplyBytes * timeout_s) + timeout_s};
}

std::string FormatProblem(const LineSettings& line) {
    const LineParams& p = line.params;
    if (p.stop_bits == 1 && p.data_bits != 5) return "1.5 stop bits go only with 5 data bits";
    if (p.stop_bits == 2 && p.data_bits == 5) return "2 stop bits do not go with 5 data bits (1.5 do)";
    return "";
}

}  // namespace moxhost
