// Latency summary with a fixed histogram: constant memory however long a
// poll runs.
#pragma once

#include <array>
#include <cstdint>

namespace moxhost {

class LatencyStats {
public:
    void Add(uint64_t micros);
    void Merge(const LatencyStats& other);

    uint64_t count() const { return count_; }
    double MinMs() const { return count_ ? min_us_ / 1000.0 : 0.0; }
    double MaxMs() const { return max_us_ / 1000.0; }
    double AvgMs() const { return count_ ? static_cast<double>(sum_us_) / count_ / 1000.0 : 0.0; }
    // Upper edge of the bucket holding the given quantile, capped at the maximum.
    double QuantileMs(double q) const;

private:
    // 4 sub-buckets per power of two from 1 µs to about 70 minutes.
    static constexpr int kBuckets = 4 * 32;
    static int Bucket(uint64_t micros);
    static uint64_t BucketUpperUs(int bucket);

    std::array<uint64_t, kBuckets> buckets_{};
    uint64_t count_ = 0, sum_us_ = 0, min_us_ = UINT64_MAX, max_us_ = 0;
};

}  // namespace moxhost
