// One exchange's codec work: build the request, check the reply, extract
// its values. The line takes about 50 ms per exchange at 9600 baud; this
// must stay negligible and allocate nothing.
#include <benchmark/benchmark.h>

#include <cstring>

#include "protocol/ha_codec.h"
#include "tests/support/alloc_counter.h"

namespace {

using namespace kenelec;

void BM_CodecExchange(benchmark::State& state, int32_t type, int32_t address, const char* reply_text) {
    const auto* reply = reinterpret_cast<const uint8_t*>(reply_text);
    const auto length = static_cast<int32_t>(std::strlen(reply_text));
    uint8_t frame[kHaFrameLength];
    ReadResult words{};
    alloc_counter::Start();
    for (auto _ : state) {
        benchmark::DoNotOptimize(HaBuildRequest(type, address, frame));
        benchmark::DoNotOptimize(frame);
        const bool accepted = HaCheckReply(reply, length);
        benchmark::DoNotOptimize(accepted);
        benchmark::DoNotOptimize(HaExtractValues(type, reply, length, &words));
        benchmark::ClobberMemory();
    }
    const uint64_t allocations = alloc_counter::Stop();
    state.counters["heap_allocs"] = static_cast<double>(allocations);
    if (allocations != 0) state.SkipWithError("the codec allocated on the heap");
}

BENCHMARK_CAPTURE(BM_CodecExchange, D_three_numbers, MOX_TYPE_D, 1230, "10,20,30,AA\r");
BENCHMARK_CAPTURE(BM_CodecExchange, C_one_number, MOX_TYPE_C, 123, "1234,F6\r");
BENCHMARK_CAPTURE(BM_CodecExchange, D_longest_reply, MOX_TYPE_D, 9990,
                  "4294967295,4294967295,4294967295,123499\r");

}  // namespace

BENCHMARK_MAIN();
