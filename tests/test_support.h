// Helpers shared by the driver tests.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "host/korvex/korvex_reports.h"
#include "host/support/reports.h"
#include "kenelec/mox.h"

namespace kenelec::testing {

using host::TakeReports;

inline ResultCode Call(int32_t opcode, ChannelRecord* channel, void* params) {
    MoxRequest request{channel, opcode, 0, 0, params};
    return MoxMain(&request);
}

// Polls `done` until it holds or `seconds` pass; whether it held. For
// waiting on another thread or process without guessing how long it takes.
template <typename Condition>
bool WaitUntil(Condition done, int seconds = 10) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A reply as the PLC sends it: text, two-digit checksum, CR.
inline std::string Reply(const std::string& text) {
    unsigned sum = 0;
    for (char c : text) sum += static_cast<unsigned char>(c);
    static const char kHex[] = "0123456789ABCDEF";
    return text + kHex[(sum >> 4) & 0xF] + kHex[sum & 0xF] + "\r";
}

}  // namespace kenelec::testing
