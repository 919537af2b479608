/*
 * Records latency samples: each, in seconds, is counted in one bucket by upper bound and added to
 * a running sum.
 */
#include "host/moxhost/plant_figures.h"

#include <numeric>

namespace moxhost {

void LatencyHistogram::Add(uint64_t micros) {
    const double seconds = static_cast<double>(micros) / 1e6;
    size_t bucket = 0;
    while (bucket < kUpperBoundsS.size() && seconds > kUpperBoundsS[bucket]) ++bucket;
    ++counts[bucket];
    sum_s += seconds;
}

uint64_t LatencyHistogram::count() const { return std::accumulate(counts.begin(), counts.end(), uint64_t{0}); }

}  // namespace moxhost
