/*
 * Keeps latency as a log-linear histogram with a count, sum, minimum and maximum. Add files each
 * sample under Bucket, Merge adds another summary field by field, and QuantileMs walks the buckets
 * up to the requested rank.
 */
#include "host/moxhost/latency_stats.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace moxhost {

int LatencyStats::Bucket(uint64_t micros) {
    // Values 0 to 3 get a bucket each. From 4 on, each power of two splits into four by the two
    // bits under the leading one: 12 has power 3 and sub (12>>1)&3 = 2, so it lands in bucket
    // 3*4+2-4 = 10.
    if (micros < 4) return static_cast<int>(micros);
    const int power = std::bit_width(micros) - 1;  // micros in [2^power, 2^(power+1))
    const int sub = static_cast<int>((micros >> (power - 2)) & 3);
    return std::min(kBuckets - 1, power * 4 + sub - 4);
}

uint64_t LatencyStats::BucketUpperUs(int bucket) {
    if (bucket < 4) return static_cast<uint64_t>(bucket);
    const int power = (bucket + 4) / 4;
    const uint64_t sub = static_cast<uint64_t>((bucket + 4) % 4);
    // Bucket 10 gives (4+2+1)<<1 = 14, the first value past the 12 and 13 that it holds.
    return (uint64_t{4} + sub + 1) << (power - 2);
}

void LatencyStats::Add(uint64_t micros) {
    ++buckets_[Bucket(micros)];
    ++count_;
    sum_us_ += micros;
    min_us_ = std::min(min_us_, micros);
    max_us_ = std::max(max_us_, micros);
}

void LatencyStats::Merge(const LatencyStats& other) {
    for (int i = 0; i < kBuckets; ++i) buckets_[i] += other.buckets_[i];
    count_ += other.count_;
    sum_us_ += other.sum_us_;
    // An empty other keeps min_us_ at UINT64_MAX, so it leaves this minimum unchanged.
    min_us_ = std::min(min_us_, other.min_us_);
    max_us_ = std::max(max_us_, other.max_us_);
}

double LatencyStats::QuantileMs(double q) const {
    if (count_ == 0) return 0.0;
    // For q 0.95 over 10 samples the rank is ceil(9.5) = 10; q 0 still asks for the first sample.
    const auto rank = std::max<uint64_t>(1, static_cast<uint64_t>(std::ceil(q * static_cast<double>(count_))));
    uint64_t seen = 0;
    for (int i = 0; i < kBuckets; ++i) {
        seen += buckets_[i];
        if (seen >= rank) return std::min(BucketUpperUs(i), max_us_) / 1000.0;
    }
    return MaxMs();
}

}  // namespace moxhost
