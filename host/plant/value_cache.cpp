#include "host/plant/value_cache.h"

#include <thread>

namespace plant {

// A sequence lock: odd while a store is under way. Readers copy and retry
// when the sequence moved; the fields are atomics so that a copy racing a
// store is defined behaviour, merely discarded. Fields are stored with
// release and loaded with acquire (plain moves on x86): a reader that sees
// any field of a store that has begun then also sees the odd sequence.
struct alignas(64) ValueCache::Slot {
    std::atomic<uint32_t> sequence{0};
    std::atomic<uint32_t> status_and_failure{0};
    std::atomic<uint32_t> numbers[3] = {0, 0, 0};
    std::atomic<int64_t> read_at_ns{0};
};

namespace {

constexpr std::memory_order kRelaxed = std::memory_order_relaxed;
constexpr std::memory_order kRelease = std::memory_order_release;
constexpr std::memory_order kAcquire = std::memory_order_acquire;

// Takes the slot for one store; only a second writer of the same point
// (which the design does not have) would ever spin here.
uint32_t BeginStore(std::atomic<uint32_t>& sequence) {
    uint32_t seen = sequence.load(kRelaxed);
    while ((seen & 1) != 0 || !sequence.compare_exchange_weak(seen, seen + 1, kRelaxed)) {
        if ((seen & 1) != 0) {
            std::this_thread::yield();
            seen = sequence.load(kRelaxed);
        }
    }
    return seen + 2;
}

int64_t ToNanoseconds(Clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

Clock::time_point FromNanoseconds(int64_t ns) {
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
}

}  // namespace

ValueCache::ValueCache(size_t point_count) : slots_(new Slot[point_count]), size_(point_count) {}

ValueCache::~ValueCache() = default;

void ValueCache::Store(PointId point, const ReadOutcome& outcome) {
    Slot& slot = slots_[point];
    const uint32_t done = BeginStore(slot.sequence);
    slot.status_and_failure.store(static_cast<uint32_t>(outcome.status) | static_cast<uint32_t>(outcome.failure) << 8,
                                  kRelease);
    for (int i = 0; i < 3; ++i) slot.numbers[i].store(outcome.numbers[i], kRelease);
    slot.read_at_ns.store(ToNanoseconds(outcome.read_at), kRelease);
    slot.sequence.store(done, kRelease);
}

ReadOutcome ValueCache::Load(PointId point) const {
    const Slot& slot = slots_[point];
    ReadOutcome outcome;
    while (true) {
        const uint32_t before = slot.sequence.load(kAcquire);
        if ((before & 1) != 0) {
            std::this_thread::yield();
            continue;
        }
        const uint32_t state = slot.status_and_failure.load(kAcquire);
        for (int i = 0; i < 3; ++i) outcome.numbers[i] = slot.numbers[i].load(kAcquire);
        const int64_t read_at_ns = slot.read_at_ns.load(kAcquire);
        if (slot.sequence.load(kRelaxed) != before) continue;
        outcome.status = static_cast<ReadStatus>(state & 0xFF);
        outcome.failure = static_cast<ReadFailure>(state >> 8);
        outcome.read_at = FromNanoseconds(read_at_ns);
        outcome.reads = before / 2;
        return outcome;
    }
}

Freshness Judge(const ReadOutcome& outcome, Clock::time_point now, std::chrono::milliseconds max_age) {
    switch (outcome.status) {
        case ReadStatus::kNeverRead: return Freshness::kNeverRead;
        case ReadStatus::kFailed: return Freshness::kFailed;
        case ReadStatus::kOk: break;
    }
    return now - outcome.read_at > max_age ? Freshness::kStale : Freshness::kFresh;
}

}  // namespace plant
