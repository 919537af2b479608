// moxsim's configuration: values, faults and the line, from JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sim/faults.h"
#include "sim/plc_memory.h"

namespace moxsim {

// What a real serial line and PLC can have; pacing outside is refused.
inline constexpr uint32_t kMinBaud = 50;
inline constexpr uint32_t kMaxBaud = 115200;
inline constexpr uint32_t kMinBitsPerChar = 7;   // start, 5 data bits, stop
inline constexpr uint32_t kMaxBitsPerChar = 12;  // start, 8 data bits, parity, 2 stop
inline constexpr uint32_t kMaxTurnaroundMs = 10000;
inline constexpr uint32_t kMaxFaultMs = 3600000;  // one hour
// Values as the reply carries them: signed or unsigned 32-bit words.
inline constexpr int64_t kMinValue = -2147483648LL;
inline constexpr int64_t kMaxValue = 4294967295LL;
// A configuration is a page of text, never more than this.
inline constexpr size_t kMaxConfigBytes = 1 << 20;

// What the PLC does with bytes that arrive while it is busy with a request
// (from its CR until the last byte of its answer is out).
enum class WhileBusy {
    kQueue,  // reads them after the answer: their requests are answered in turn
    kDrop,   // throws them away, as many real PLCs do
};

// "queue" or "drop"; nothing for any other text.
std::optional<WhileBusy> ParseWhileBusy(const std::string& name);
// "'x' is not queue or drop", for the caller to put after the field's name.
std::string WhileBusyError(const std::string& name);

struct LineTiming {
    bool paced = false;
    uint32_t baud = 9600;
    uint32_t bits_per_char = 10;  // start + 7 data + parity + stop, or 8N1
    uint32_t turnaround_ms = 0;
    WhileBusy while_busy = WhileBusy::kQueue;
};

struct SimConfig {
    PlcMemory memory;
    FaultPlan faults{1};
    LineTiming line;
    uint64_t seed = 1;
};

// Parses a configuration text; false with a one-line `error` that names the
// offending field (or the line and column of a JSON syntax error). Example:
//   {"seed": 7,
//    "values": {"1230": [10, 20, 30], "005C": 5,
//               "012S": {"counter": {"start": 0, "step": 1}},
//               "200S": {"ramp": {"min": 0, "max": 100, "step": 5}}},
//    "faults": [{"kind": "checksum", "probability": 0.1},
//               {"kind": "er", "every": 7, "address": "005C"}],
//    "line": {"paced": true, "baud": 9600, "bits_per_char": 10, "turnaround_ms": 2,
//             "while_busy": "queue"}}
// Addresses are written as the host writes them ("1230", "005C") or as
// frame keys ("123D"). A fault with neither `every` nor `probability` fires
// on every reply it matches.
bool ParseSimConfig(const std::string& text, SimConfig* config, std::string* error);
bool LoadSimConfig(const std::string& path, SimConfig* config, std::string* error);

// A fault rule from the command line:
// "kind[:every=N|:p=0.2][:ms=N][:times=N][:addr=1230]".
bool ParseFaultRule(const std::string& text, FaultRule* rule, std::string* error);

}  // namespace moxsim
