// The PLC side of the HA exchange without I/O: request bytes in, a planned
// answer out.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "sim/faults.h"
#include "sim/plc_memory.h"

namespace moxsim {

// What goes on the line for one request, and when.
struct Answer {
    std::string bytes;         // what goes on the line
    uint32_t delay_ms = 0;     // before the first byte
    uint32_t gap_ms = 0;       // between bytes
    size_t pause_at = 0;       // bytes sent before the pause (with pause_ms)
    uint32_t pause_ms = 0;     // silence after the first pause_at bytes
    bool hangup = false;       // drop the line instead of answering
    uint32_t downtime_ms = 0;  // how long the line stays down
    std::optional<FaultKind> fault;
    std::string key;           // frame key the answer is for
    std::array<int64_t, 3> numbers{};  // values carried by a good reply
    int count = 0;
};

struct ResponderStats {
    uint64_t frames = 0;      // well-formed request frames
    uint64_t bad_frames = 0;  // answered with ER
    uint64_t answered = 0;    // good replies sent
    uint64_t faulted = 0;
    uint64_t by_fault[kFaultKinds] = {};
};

// Builds "text" + two-digit checksum + CR for the given numbers.
std::string BuildReply(const std::array<int64_t, 3>& numbers, int count);

// A request frame is ">", three digits, a type letter, their checksum and
// CR. Nothing is answered before the CR: a frame that never ends is never
// answered, and one of the wrong length or checksum is answered with ER.
class Responder {
public:
    Responder(PlcMemory& memory, FaultPlan& faults) : memory_(memory), faults_(faults) {}

    // Feeds one received byte; true when `answer` holds the reply to a
    // completed frame.
    bool Feed(uint8_t byte, Answer* answer);
    // Forgets a frame in progress, as a line that dropped would.
    void Reset() { in_frame_ = false; }

    const ResponderStats& stats() const { return stats_; }

private:
    Answer AnswerFrame();
    Answer ApplyFault(const FaultRule& rule, Answer good) const;

    PlcMemory& memory_;
    FaultPlan& faults_;
    std::string body_;  // the bytes after ">", up to the frame's own length
    bool in_frame_ = false;
    bool too_long_ = false;
    ResponderStats stats_;
};

}  // namespace moxsim
