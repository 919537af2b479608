// A scripted serial layer for unit tests: plays one scripted PLC answer per
// written frame and records every call in order.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "serial/com.h"

namespace kenelec::testing {

struct FakeExchange {
    std::string reply;          // bytes that arrive after the frame is written
    int32_t write_result = 0;   // what ComWrite answers
    int32_t write_count = -1;   // bytes it claims to move; -1: all of them
};

struct FakeCom {
    std::deque<int32_t> open_results;  // per ComOpen call; empty: success
    int32_t close_result = 0;
    int32_t flush_result = 0;
    std::deque<FakeExchange> exchanges;  // one per ComWrite; none left: silence
    std::string pending;                 // bytes waiting to be read
    std::vector<std::string> calls;
    std::map<ComHandle, uint32_t> timeout_ms;  // open handles and their read time-outs
    ComHandle next_handle = 0x100;
    int reads = 0;
    std::vector<int> reads_per_write;  // ComRead calls after each ComWrite
};

// The one fake every Com* call goes to; Reset before each test.
FakeCom& Fake();
void ResetFake();

}  // namespace kenelec::testing
