// The latest read outcome of every point. One writer per point (the thread
// of the point's channel) and any number of readers; a store never waits for
// readers and never allocates, and a reader always gets one whole outcome,
// never the numbers of one read with the time of another.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "host/plant/plant.h"
#include "host/plant/read_outcome.h"

namespace plant {

class ValueCache {
public:
    explicit ValueCache(size_t point_count);
    ~ValueCache();
    ValueCache(const ValueCache&) = delete;
    ValueCache& operator=(const ValueCache&) = delete;

    size_t size() const { return size_; }

    // `outcome.reads` is ignored: the cache counts the stores itself.
    void Store(PointId point, const ReadOutcome& outcome);
    ReadOutcome Load(PointId point) const;

private:
    struct Slot;
    std::unique_ptr<Slot[]> slots_;
    size_t size_;
};

enum class Freshness : uint8_t { kFresh, kStale, kFailed, kNeverRead };

// Whether an outcome may be served at `now`: read well, and no older than `max_age`.
Freshness Judge(const ReadOutcome& outcome, Clock::time_point now, std::chrono::milliseconds max_age);

}  // namespace plant
