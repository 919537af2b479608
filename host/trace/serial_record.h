// One record of the serial layer's frame trace, read back by a tool. The
// records come from another component through a descriptor: every field is
// checked, and a line that is not exactly a record is refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kenelec/mox.h"

namespace kenelec::host {

enum class SerialEvent { kOpen, kClose, kWrite, kRead, kAvail, kFlush, kLate, kWriteoff };
enum class ByteWait { kOk, kTimedOut, kFailed };

struct SerialRecord {
    uint64_t sequence = 0;
    uint64_t time_us = 0;  // monotonic clock
    uint64_t thread = 0;
    uint32_t handle = 0;
    SerialEvent event = SerialEvent::kOpen;
    uint32_t result = 0;         // open, close, write: the layer's result (0 done)
    ByteWait status = ByteWait::kOk;  // read, avail, flush
    uint32_t wait_ms = 0;        // read, avail: the byte wait
    uint32_t asked = 0;          // write: bytes asked to go out
    uint32_t count = 0;          // bytes moved (open: the name's length)
    std::string bytes;           // the first of them, or the port name
    LineParams line{};           // open
    uint32_t late_ms = 0;        // late: its first byte after its request (0: not known)
    uint32_t need_ms = 0;        // late: the longest wait it needed
    uint32_t owed = 0;           // writeoff: answers given up
    uint32_t horizon_ms = 0;     // writeoff: after waiting this long
};

// One line without its newline; false, leaving `record` unspecified, when
// the line is not a well-formed record.
bool ParseSerialRecord(std::string_view line, SerialRecord* record);

}  // namespace kenelec::host
