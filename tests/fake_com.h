// A scripted serial layer for unit tests, in virtual time.
//
// Every port is its own: input, read time-out and the calls made on it are
// kept per handle, so an operation on the wrong handle fails a test. Each
// written frame plays the next scripted answer on that port: its bytes
// arrive at set moments after the write. Reads wait in virtual time, so a
// late answer, or the tail of one, lands exactly where a real line would
// put it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "serial/com.h"

namespace kenelec::testing {

// Bytes that arrive `at_ms` after the frame was written, `byte_ms` apart. As
// from a half-duplex PLC, an answer never starts before the previous one
// has ended: a frame that arrives while the PLC is busy is queued and its
// answer pushed back behind, or, on a port that drops, never answered.
struct Arrival {
    uint32_t at_ms = 0;
    std::string bytes;
    uint32_t byte_ms = 0;
};

struct FakeExchange {
    std::vector<Arrival> arrivals;     // what the PLC sends for this frame
    ComResult write_result = ComResult::kOk;  // what ComWrite answers
    int32_t write_count = -1;          // bytes it claims to move; -1: all of them
};

struct FakePort {
    uint32_t timeout_ms = kComDefaultReadTimeoutMs;
    std::multimap<uint64_t, uint8_t> input;  // arrival time -> byte, in order
    std::deque<FakeExchange> exchanges;      // one per write; none left: silence
    // When set, answers each frame instead (frame bytes, 0-based write count).
    std::function<FakeExchange(const std::string& frame, size_t index)> plc;
    std::vector<std::string> frames;         // frames written, as text
    uint64_t busy_until_ms = 0;              // the last scripted byte's arrival
    uint32_t wire_ms = 0;                    // a frame's time on the line: no answer starts sooner
    uint32_t held_after_write_ms = 0;        // the writer's thread held up this long as each write returns
    bool drops_when_busy = false;            // a PLC that ignores frames while it answers
    int dropped = 0;                         // frames it ignored
    int reads = 0;                           // ComRead calls
    std::vector<int> reads_per_write;        // ComRead calls after each write
    int flushes = 0;
};

struct FakeCom {
    std::deque<ComResult> open_results;  // per ComOpen call; empty: success
    ComResult close_result = ComResult::kOk;
    ComResult flush_result = ComResult::kOk;
    std::map<ComHandle, FakePort> ports;  // open handles
    std::vector<std::string> calls;       // every call, with its handle
    std::vector<std::string> notes;       // ComTraceNote lines: "EVENT FIRST SECOND"
    ComHandle next_handle = 0x100;
    uint64_t now_ms = 0;                  // the virtual clock

    // A port the test treats as already open.
    FakePort& Port(ComHandle handle) { return ports[handle]; }
    // Input that arrives `at_ms` from now, whatever was written.
    void Arrive(ComHandle handle, uint32_t at_ms, const std::string& bytes, uint32_t byte_ms = 0);
};

// The one fake every Com* call goes to; Reset before each test (it also
// forgets what the lines of its ports owed).
FakeCom& Fake();
void ResetFake();

}  // namespace kenelec::testing
