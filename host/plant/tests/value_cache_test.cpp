// The value cache: what a reader gets back, when a value may be served, and
// that concurrent stores never hand a reader a mixed outcome.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "host/plant/value_cache.h"
#include "tests/support/alloc_counter.h"

namespace plant {
namespace {

using namespace std::chrono_literals;

// An untouched slot loads as never read with zero reads. Each store replaces the whole previous
// outcome, and reads counts stores: point 1 was stored twice, so 2.
TEST(ValueCache, KeepsTheLatestOutcomeOfEachPoint) {
    ValueCache cache(3);
    const Clock::time_point at = Clock::now();
    EXPECT_EQ(cache.Load(2).status, ReadStatus::kNeverRead);
    EXPECT_EQ(cache.Load(2).reads, 0u);
    cache.Store(1, ReadOutcome::Ok({10, 20, 30}, at));
    cache.Store(1, ReadOutcome::Failed(ReadFailure::kBadChecksum, at + 1s));
    cache.Store(2, ReadOutcome::Ok({65535, 0, 0}, at));

    const ReadOutcome failed = cache.Load(1);
    EXPECT_EQ(failed.status, ReadStatus::kFailed);
    EXPECT_EQ(failed.failure, ReadFailure::kBadChecksum);
    EXPECT_EQ(failed.read_at, at + 1s);
    EXPECT_EQ(failed.reads, 2u);
    const ReadOutcome good = cache.Load(2);
    EXPECT_EQ(good.status, ReadStatus::kOk);
    EXPECT_EQ(good.numbers, (std::array<uint32_t, 3>{65535, 0, 0}));
    EXPECT_EQ(good.read_at, at);
    EXPECT_EQ(cache.Load(0).status, ReadStatus::kNeverRead);
}

// An Ok outcome is stale only when strictly older than max_age: 3000 ms is fresh, 3001 ms stale. A
// stamp after now counts as fresh. Failed and never-read outcomes are judged as such whatever
// their age.
TEST(ValueCache, JudgesFreshnessByResultAndAge) {
    const Clock::time_point now = Clock::now();
    const struct {
        const char* what;
        ReadOutcome outcome;
        Freshness expected;
    } rows[] = {
        {"just read", ReadOutcome::Ok({1, 0, 0}, now), Freshness::kFresh},
        {"exactly at the limit", ReadOutcome::Ok({1, 0, 0}, now - 3000ms), Freshness::kFresh},
        {"past the limit", ReadOutcome::Ok({1, 0, 0}, now - 3001ms), Freshness::kStale},
        {"stamped after now", ReadOutcome::Ok({1, 0, 0}, now + 5ms), Freshness::kFresh},
        {"failed just now", ReadOutcome::Failed(ReadFailure::kNoAnswer, now), Freshness::kFailed},
        {"never read", ReadOutcome{}, Freshness::kNeverRead},
    };
    for (const auto& row : rows) EXPECT_EQ(Judge(row.outcome, now, 3000ms), row.expected) << row.what;
}

// Skipped when the counter cannot see allocations. Otherwise 1000 stores and 1000 loads over four
// slots must allocate nothing.
TEST(ValueCache, StoresWithoutAllocating) {
    if (!alloc_counter::Available()) GTEST_SKIP() << "the sanitizer runtime owns malloc";
    ValueCache cache(4);
    alloc_counter::Start();
    for (uint32_t i = 0; i < 1000; ++i) cache.Store(i % 4, ReadOutcome::Ok({i, i, i}, Clock::now()));
    for (uint32_t i = 0; i < 1000; ++i) (void)cache.Load(i % 4);
    EXPECT_EQ(alloc_counter::Stop(), 0u);
}

// One writer per point stores outcomes whose numbers and time all derive
// from one counter; readers check every copy belongs to a single store.
TEST(ValueCache, ReadersNeverSeeAMixOfTwoStores) {
    constexpr PointId kPoints = 2;
    constexpr uint32_t kStores = 200000;
    ValueCache cache(kPoints);
    std::atomic<bool> writing{true};
    std::atomic<uint64_t> torn{0}, checked{0};
    // A copy is whole when every field comes from the same n. For n = 5 that is {5, 6, ~5}, 5
    // microseconds, and 6 reads, since it was the sixth store.
    auto reader = [&] {
        while (writing.load()) {
            for (PointId point = 0; point < kPoints; ++point) {
                const ReadOutcome got = cache.Load(point);
                // Skips a point whose writer has not stored yet.
                if (got.status == ReadStatus::kNeverRead) continue;
                const uint32_t n = got.numbers[0];
                const bool whole = got.numbers[1] == n + 1 && got.numbers[2] == ~n &&
                                   got.read_at.time_since_epoch() == std::chrono::microseconds(n) &&
                                   got.reads == n + 1;
                if (!whole) ++torn;
                ++checked;
            }
        }
    };
    auto writer = [&](PointId point) {
        for (uint32_t n = 0; n < kStores; ++n) {
            cache.Store(point, ReadOutcome::Ok({n, n + 1, ~n}, Clock::time_point(std::chrono::microseconds(n))));
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) threads.emplace_back(reader);
    std::thread first(writer, 0), second(writer, 1);
    first.join();
    second.join();
    // Cleared only after both writers have joined, so readers check copies through every store.
    writing = false;
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(torn.load(), 0u) << "of " << checked.load() << " copies";
    // The last store for point 1 used n = kStores - 1.
    EXPECT_EQ(cache.Load(1).numbers[0], kStores - 1);
}

}  // namespace
}  // namespace plant
