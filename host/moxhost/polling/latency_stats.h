// Latency summary in constant memory however long a poll runs: exact
// minimum, average and maximum, and quantiles from a histogram whose buckets
// are at most 1/128 of their value wide (exact below 128 µs), so a quantile
// is within 0.4 % of the sample it stands for.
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
    // The nearest-rank quantile: the sample at rank ceil(q * count), as the
    // middle of its bucket within [min, max].
    double QuantileMs(double q) const;

private:
    static constexpr int kSubBits = 7;  // 128 buckets per power of two
    static constexpr int kSub = 1 << kSubBits;
    static constexpr int kOctaves = 64 - kSubBits;
    static constexpr int kBuckets = kSub * (kOctaves + 1);
    static int Bucket(uint64_t micros);
    static double BucketMiddleUs(int bucket);

    std::array<uint64_t, kBuckets> buckets_{};
    uint64_t count_ = 0, sum_us_ = 0, min_us_ = UINT64_MAX, max_us_ = 0;
};

}  // namespace moxhost
