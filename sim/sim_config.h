// moxsim's configuration: values, faults and line timing, from JSON.
#pragma once

#include <cstdint>
#include <string>

#include "sim/faults.h"
#include "sim/plc_memory.h"

namespace moxsim {

struct LineTiming {
    bool paced = false;
    uint32_t baud = 9600;
    uint32_t bits_per_char = 10;  // start + 7 data + parity + stop, or 8N1
    uint32_t turnaround_ms = 0;
};

struct SimConfig {
    PlcMemory memory;
    FaultPlan faults{1};
    LineTiming line;
    uint64_t seed = 1;
};

// Parses a configuration text; false with a one-line `error` when it is not
// valid. Example:
//   {"seed": 7,
//    "values": {"123D": [10, 20, 30], "005C": 5,
//               "012S": {"counter": {"start": 0, "step": 1}},
//               "200S": {"ramp": {"min": 0, "max": 100, "step": 5}}},
//    "faults": [{"kind": "checksum", "probability": 0.1},
//               {"kind": "er", "every": 7, "address": "005C"}],
//    "line": {"paced": true, "baud": 9600, "bits_per_char": 10, "turnaround_ms": 2}}
bool ParseSimConfig(const std::string& text, SimConfig* config, std::string* error);
bool LoadSimConfig(const std::string& path, SimConfig* config, std::string* error);

// A fault rule from the command line: "kind[:every=N|:p=0.2][:ms=N][:times=N][:addr=123D]".
bool ParseFaultSpec(const std::string& spec, FaultRule* rule, std::string* error);

}  // namespace moxsim
