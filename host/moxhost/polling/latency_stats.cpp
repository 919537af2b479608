/*
 * Keeps a log-linear latency histogram. Add files each sample in one bucket and keeps the count,
 * sum, minimum and maximum exactly; Merge adds two histograms bucket by bucket, and QuantileMs
 * walks the buckets up to the wanted rank.
 */
#include "host/moxhost/polling/latency_stats.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace moxhost {

// Below 2^kSubBits one bucket per microsecond; above, each power of two
// [2^p, 2^(p+1)) splits into kSub equal buckets.
int LatencyStats::Bucket(uint64_t micros) {
    if (micros < kSub) return static_cast<int>(micros);
    const int power = std::bit_width(micros) - 1;
    const int shift = power - kSubBits;
    const auto sub = static_cast<int>((micros >> shift) & (kSub - 1));
    // E.g. 1000 us: bit_width 10 gives power 9 and shift 2, and sub is 250 & 127 = 122, so the
    // bucket is 128 * 3 + 122 = 506, which covers 1000 to 1003 us.
    return kSub * (shift + 1) + sub;
}

double LatencyStats::BucketMiddleUs(int bucket) {
    if (bucket < kSub) return bucket;
    const int shift = bucket / kSub - 1;
    const uint64_t low = (uint64_t{kSub} + static_cast<uint64_t>(bucket % kSub)) << shift;
    const double width = std::ldexp(1.0, shift);
    // For bucket 506: shift 2, low (128 + 122) << 2 = 1000 and width 4, so the middle is 1001.5
    // us.
    return static_cast<double>(low) + (width - 1.0) / 2.0;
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
    min_us_ = std::min(min_us_, other.min_us_);
    max_us_ = std::max(max_us_, other.max_us_);
}

double LatencyStats::QuantileMs(double q) const {
    if (count_ == 0) return 0.0;
    const double wanted = std::ceil(std::clamp(q, 0.0, 1.0) * static_cast<double>(count_));
    // E.g. q 0.99 with 250 samples gives rank ceil(247.5) = 248.
    const uint64_t rank = std::max<uint64_t>(1, static_cast<uint64_t>(wanted));
    if (rank == 1) return MinMs();  // the ends are kept exactly
    if (rank >= count_) return MaxMs();
    uint64_t seen = 0;
    for (int i = 0; i < kBuckets; ++i) {
        seen += buckets_[i];
        if (seen >= rank) {
            // Clamped, so a bucket's middle never goes past the exact ends of the data.
            const double middle = std::clamp(BucketMiddleUs(i), static_cast<double>(min_us_),
                                             static_cast<double>(max_us_));
            return middle / 1000.0;
        }
    }
    return MaxMs();
}

}  // namespace moxhost
